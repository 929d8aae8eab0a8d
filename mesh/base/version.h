// The version of vesk-mesh, shown by `version`, the start-up log line and the
// status document.
#pragma once

namespace mesh {

inline constexpr const char* kVersion = "0.2.0";

}  // namespace mesh
