// A session's endpoints as the stores keep them: one text column holding a
// JSON array of "IP:PORT" strings. Both stores write and read it the same
// way, so a database moved between them reads the same.
#pragma once

#include <string>
#include <vector>

namespace control {

[[nodiscard]] std::string endpointsText(const std::vector<std::string>& endpoints);
// The endpoints in a column's text; anything but an array of strings reads
// as none (the strings of a partly odd array are kept).
[[nodiscard]] std::vector<std::string> endpointsOf(const std::string& text);

}  // namespace control
