#include "mesh/doorways/socks/buf_reader.h"

#include <algorithm>

namespace mesh::socks {

bufReader::bufReader(meshnet::Conn& c, std::size_t size) : conn_(c), buf_(size) {}

meshproto::Result<std::string> bufReader::readFull(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      auto got = conn_.read(buf_);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return meshproto::fail(out.empty() ? "EOF" : "unexpected EOF");
      end_ = *got;
    }
    std::size_t k = std::min(n - out.size(), end_ - begin_);
    const char* from = reinterpret_cast<const char*>(buf_.data() + begin_);
    out.append(from, k);
    begin_ += k;
  }
  return out;
}

std::string bufReader::take() {
  const char* from = reinterpret_cast<const char*>(buf_.data() + begin_);
  std::string out(from, end_ - begin_);
  begin_ = end_ = 0;
  std::vector<std::byte>().swap(buf_);
  return out;
}

}  // namespace mesh::socks
