// Reading the public conformance data of tests/trainhelper/testdata (see its
// README for the sources) in the jsjson tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trainhelper::jsjson::testfiles {

inline std::filesystem::path dataFile(const std::string& relative) {
  return std::filesystem::path(VESK_SOURCE_DIR) / "tests/trainhelper/testdata" / relative;
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(std::filesystem::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The regular files of a folder, sorted by name.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trainhelper::jsjson::testfiles
