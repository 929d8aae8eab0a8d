// The bytes of a framed stream that no frame has taken yet, held for the
// decoders of relay frames and of the links between servers: fed in pieces,
// read and taken at the front. Once a decoder finds the stream malformed the
// buffer is failed for good: empty, and it keeps nothing fed after. A frame
// read from held() stays valid until the next feed(). Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace meshproto {

class FrameBuffer {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);
  // The bytes held, from the front.
  [[nodiscard]] std::span<const std::uint8_t> held() const { return std::span(buf_).subspan(pos_); }
  [[nodiscard]] std::size_t size() const { return buf_.size() - pos_; }
  // Drops the first n held bytes, once a frame has been read from them.
  void take(std::size_t n) { pos_ += n; }
  void fail();
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace meshproto
