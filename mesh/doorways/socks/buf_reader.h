// A buffered reader over a connection, for the doorway's handshake: reads
// exact byte counts and hands over the bytes it holds beyond them.
//
// Not thread-safe: one reader per connection, used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meshnet/conn.h"
#include "meshproto/result.h"

namespace mesh::socks {

class bufReader {
 public:
  // Reads from c (not owned) in chunks of up to `size` bytes.
  explicit bufReader(meshnet::Conn& c, std::size_t size = 4096);

  // Exactly n bytes, waiting for them. Errors: "EOF" when the stream ends
  // before the first of them, "unexpected EOF" when it ends in between, or
  // the connection's read error.
  [[nodiscard]] meshproto::Result<std::string> readFull(std::size_t n);

  // Ends the reader: gives the bytes read from the connection but not yet
  // given out, and frees the buffer (a carried connection keeps nothing of
  // it). The reader is not read from afterwards.
  [[nodiscard]] std::string take();

 private:
  meshnet::Conn& conn_;
  std::vector<std::byte> buf_;
  std::size_t begin_ = 0;  // first held byte
  std::size_t end_ = 0;    // one past the last held byte
};

}  // namespace mesh::socks
