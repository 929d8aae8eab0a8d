#include "mesh/doorways/http/body_frame.h"

#include <algorithm>

namespace mesh::http {

namespace {

constexpr std::size_t kMaxLine = 4096;      // a chunk-size line with its extensions
constexpr std::size_t kMaxTrailer = 16384;  // the whole trailer section

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bodyFrame::bodyFrame(kind k, std::uint64_t n) : kind_(k), left_(n) {
  switch (k) {
    case kind::none:
      state_ = state::done;
      break;
    case kind::length:
      state_ = n == 0 ? state::done : state::data;
      break;
    case kind::chunked:
      state_ = state::sizeLine;
      break;
    case kind::close:
      state_ = state::raw;
      break;
  }
}

// The chunk-size line in line_ (without its CRLF): true for the last chunk.
meshproto::Result<bool> bodyFrame::endOfSizeLine() {
  std::string_view l = line_;
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < l.size() && hexValue(l[digits]) >= 0) {
    if (size >> 60 != 0) return meshproto::fail("malformed chunk size");
    size = size << 4 | static_cast<std::uint64_t>(hexValue(l[digits]));
    ++digits;
  }
  if (digits == 0) return meshproto::fail("malformed chunk size");
  std::string_view rest = l.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return meshproto::fail("malformed chunk size");
  line_.clear();
  left_ = size;
  return size == 0;
}

meshproto::Result<std::size_t> bodyFrame::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && state_ != state::done) {
    std::string_view rest = bytes.substr(used);
    switch (state_) {
      case state::raw:
        return bytes.size();
      case state::data: {
        auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        used += k;
        left_ -= k;
        if (left_ == 0) state_ = kind_ == kind::length ? state::done : state::dataEnd;
        break;
      }
      case state::dataEnd:
        // CRLF after a chunk's data; line_ holds what of it came.
        line_ += rest.front();
        ++used;
        if (line_.size() == 2) {
          if (line_ != "\r\n") return meshproto::fail("malformed chunk end");
          line_.clear();
          state_ = state::sizeLine;
        }
        break;
      case state::sizeLine:
      case state::trailer: {
        char c = rest.front();
        ++used;
        if (state_ == state::trailer && ++trailerBytes_ > kMaxTrailer)
          return meshproto::fail("trailer too long");
        if (c != '\n') {
          line_ += c;
          if (line_.size() > kMaxLine) return meshproto::fail("chunk line too long");
          break;
        }
        if (line_.empty() || line_.back() != '\r') return meshproto::fail("malformed chunk size");
        line_.pop_back();
        if (state_ == state::trailer) {
          if (line_.empty()) state_ = state::done;
          line_.clear();
          break;
        }
        auto last = endOfSizeLine();
        if (!last) return std::unexpected(last.error());
        state_ = *last ? state::trailer : state::data;
        break;
      }
      case state::done:
        break;
    }
  }
  return used;
}

}  // namespace mesh::http
