// Where an HTTP/1.1 message body ends, as its bytes pass by unchanged: no
// body, a Content-Length, the chunked coding (its chunks and trailer), or the
// end of the connection. A pure state machine: the doorway feeds it what it
// copies and learns how much of that belongs to the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "meshproto/result.h"

namespace mesh::http {

class bodyFrame {
 public:
  static bodyFrame none() { return bodyFrame(kind::none, 0); }
  static bodyFrame length(std::uint64_t n) { return bodyFrame(kind::length, n); }
  static bodyFrame chunked() { return bodyFrame(kind::chunked, 0); }
  static bodyFrame untilClose() { return bodyFrame(kind::close, 0); }

  // How many of the leading bytes belong to the body (all of them until it
  // is done). Errors: "malformed chunk size", "chunk line too long",
  // "malformed chunk end", "trailer too long".
  [[nodiscard]] meshproto::Result<std::size_t> feed(std::string_view bytes);
  [[nodiscard]] bool done() const { return state_ == state::done; }
  // The body ends only with the connection.
  [[nodiscard]] bool endsWithClose() const { return kind_ == kind::close; }

 private:
  enum class kind { none, length, chunked, close };
  enum class state { sizeLine, data, dataEnd, trailer, done, raw };
  bodyFrame(kind k, std::uint64_t n);
  meshproto::Result<bool> endOfSizeLine();

  kind kind_;
  state state_;
  std::uint64_t left_ = 0;  // bytes of the length or of the chunk still to come
  std::string line_;        // the chunk-size or trailer line read so far
  std::size_t trailerBytes_ = 0;
};

}  // namespace mesh::http
