// Exhaustive small inputs for checking a hand-written matcher against the
// regular expression it stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trainhelper::testing {

// Every text of up to maxLen characters over the alphabet, the empty text
// first, shorter texts before longer ones.
inline std::vector<std::string> sampleTexts(std::string_view alphabet, std::size_t maxLen) {
  std::vector<std::string> out{""};
  std::vector<std::string> layer{""};
  for (std::size_t len = 1; len <= maxLen; ++len) {
    std::vector<std::string> next;
    for (const std::string& t : layer) {
      for (char c : alphabet) next.push_back(t + c);
    }
    out.insert(out.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  return out;
}

}  // namespace trainhelper::testing
