#include "mesh/serve/line_reader.h"

namespace mesh {

LineReader::LineReader(meshnet::Conn& c, std::size_t size) : conn_(c), chunk_(size) {}

meshproto::Result<std::string> LineReader::readLine() {
  std::size_t searched = 0;
  for (;;) {
    std::size_t nl = held_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = held_.substr(0, nl + 1);
      held_.erase(0, nl + 1);
      return line;
    }
    searched = held_.size();
    auto n = conn_.read(chunk_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return meshproto::fail("EOF");
    held_.append(reinterpret_cast<const char*>(chunk_.data()), *n);
  }
}

std::string LineReader::take() {
  return std::exchange(held_, {});
}

}  // namespace mesh
