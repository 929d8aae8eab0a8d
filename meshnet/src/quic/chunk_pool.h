// Buffers for the bytes that streams hold (received and not yet read, or
// to send until acknowledged). Those of the common sizes go back to a small
// shared pool when dropped, so that a busy stream reuses the same few pages
// rather than having fresh ones faulted in for every chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace meshnet::quic {

// The two common sizes: chunks of bytes to send, and of received packets
// (smaller, so that a stream holding a short unread message holds little).
inline constexpr std::size_t kChunkSize = 64u << 10;
inline constexpr std::size_t kRxChunkSize = 16u << 10;

struct ChunkFree {
  std::size_t cap = 0;
  void operator()(std::uint8_t* p) const noexcept;
};

// Bytes in a buffer of their own, filled up to size of cap; the buffer
// never moves, so that pointers into it stay valid while it lives.
struct Chunk {
  std::unique_ptr<std::uint8_t[], ChunkFree> data;
  std::size_t size = 0;
  std::size_t cap = 0;
  std::size_t room() const { return cap - size; }
};

// A chunk of cap bytes, not cleared.
Chunk newChunk(std::size_t cap);

}  // namespace meshnet::quic
