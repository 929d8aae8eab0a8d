// Bytes waiting to be written to one connection, as a queue of pieces of
// shared, immutable buffers: a peer list sent to many nodes is built once and
// queued to each by reference. Not thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "control/base/stream.h"

namespace control {

using SharedText = std::shared_ptr<const std::string>;

class OutQueue {
 public:
  // Queues text[begin, end).
  void push(SharedText text, std::size_t begin, std::size_t end);
  void push(std::string text);
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  [[nodiscard]] bool empty() const { return bytes_ == 0; }
  // Writes until the stream would block or the queue is empty. Failed when
  // the stream fails.
  [[nodiscard]] Io flush(Stream& stream);

 private:
  struct Piece {
    SharedText text;
    std::size_t begin;
    std::size_t end;
  };
  std::deque<Piece> pieces_;
  std::size_t bytes_ = 0;
};

}  // namespace control
