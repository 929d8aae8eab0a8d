// A full-duplex byte stream with half-close. Mesh streams implement it, and so
// may a program's own sockets, so that both can be piped the same way.
//
// Thread safety: one thread may read while another writes; read, write,
// closeWrite and close may each be called from any thread. close() may be
// called at any time and makes blocked reads and writes return.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "meshproto/result.h"

namespace meshnet {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte, or gives 0 at the end of the stream (the other
  // side closed its sending direction). A broken stream is an error.
  virtual meshproto::Result<std::size_t> read(std::span<std::byte> buf) = 0;
  // Writes all of buf or fails.
  virtual meshproto::Result<> write(std::span<const std::byte> buf) = 0;
  // Ends the sending direction; the other side reads end of stream while this
  // side can still read.
  virtual meshproto::Result<> closeWrite() = 0;
  // Ends both directions and frees the stream. Idempotent.
  virtual void close() = 0;
  // "IP:PORT", IPv6 in square brackets.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
  // A deadline after which blocked and later reads (writes) fail with an
  // error saying "i/o timeout"; time_point::max() clears it.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point t) = 0;
  virtual void setWriteDeadline(std::chrono::steady_clock::time_point t) = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// Accepts streams on one port of a node's mesh addresses.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next stream; fails once the listener or its node is closed.
  virtual meshproto::Result<ConnPtr> accept() = 0;
  virtual void close() = 0;
  // ":PORT" form of the listened address, e.g. "100.64.0.7:22".
  virtual std::string addr() const = 0;
};

using ListenerPtr = std::unique_ptr<Listener>;

}  // namespace meshnet
