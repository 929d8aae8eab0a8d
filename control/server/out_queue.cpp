/*
 * Queues spans of shared buffers and writes them in order, keeping `bytes_` equal to what is still
 * unwritten.
 */
#include "control/server/out_queue.h"

namespace control {

void OutQueue::push(SharedText text, std::size_t begin, std::size_t end) {
  if (end <= begin) return;
  bytes_ += end - begin;
  pieces_.push_back(Piece{std::move(text), begin, end});
}

void OutQueue::push(std::string text) {
  // Taken before the move below empties `text`.
  std::size_t size = text.size();
  push(std::make_shared<const std::string>(std::move(text)), 0, size);
}

Io OutQueue::flush(Stream& stream) {
  while (!pieces_.empty()) {
    Piece& p = pieces_.front();
    IoResult r = stream.write(p.text->data() + p.begin, p.end - p.begin);
    if (r.status != Io::Done) return r.status;
    // After 100 of 300 bytes, the piece stays in front and resumes at offset 100.
    p.begin += r.bytes;
    bytes_ -= r.bytes;
    if (p.begin == p.end) {
      pieces_.pop_front();
    } else {
      return Io::WouldBlock;  // a short write: the socket is full
    }
  }
  return Io::Done;
}

}  // namespace control
