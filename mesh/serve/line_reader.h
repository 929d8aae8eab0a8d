// A buffered reader over a connection for line-based requests and replies.
//
// Not thread-safe: one reader per connection, used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meshnet/conn.h"
#include "meshproto/result.h"

namespace mesh {

class LineReader {
 public:
  // Reads from c (not owned) in chunks of up to `size` bytes.
  explicit LineReader(meshnet::Conn& c, std::size_t size = 4096);

  // The text up to and including the first newline, however long. Errors:
  // "EOF" when the stream ends first (even with bytes read), or the
  // connection's read error.
  [[nodiscard]] meshproto::Result<std::string> readLine();

  // The bytes read from the connection but not yet given out; empties the
  // buffer.
  [[nodiscard]] std::string take();

 private:
  meshnet::Conn& conn_;
  std::vector<std::byte> chunk_;
  std::string held_;
};

}  // namespace mesh
