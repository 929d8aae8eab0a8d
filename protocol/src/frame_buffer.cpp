/*
 * Collects incoming bytes, dropping those before pos_ at the next feed and not on every read;
 * after fail() the buffer is empty and later bytes are ignored.
 */
#include "meshproto/frame_buffer.h"

namespace meshproto {

void FrameBuffer::feed(std::span<const std::uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void FrameBuffer::feed(std::string_view bytes) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void FrameBuffer::fail() {
  failed_ = true;
  buf_.clear();
  pos_ = 0;
}

}  // namespace meshproto
