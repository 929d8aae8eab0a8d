// The console's files, served by the admin listener from the program itself:
// plain HTML, CSS and JavaScript, no third-party code.
#pragma once

#include <string_view>

namespace control {

struct ConsoleAsset {
  std::string_view contentType;
  std::string_view body;
};

// The file at this path ("/" is the page); null for any other path.
[[nodiscard]] const ConsoleAsset* consoleAsset(std::string_view path);

}  // namespace control
