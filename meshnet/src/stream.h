// A byte stream over TCP (nonblocking) and, for https control connections,
// a TLS session on it: the node's connection to its control server.
//
// Reads and writes may run on two threads at once: the TLS session is only
// touched under a per-stream lock that is never held while waiting, and the
// waits are polls on the socket and on a wake descriptor that close() and the
// deadline setters signal. Only the TLS buffers that OpenSSL needs while data
// flows are held (SSL_MODE_RELEASE_BUFFERS), so an idle stream is small.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "meshnet/conn.h"
#include "meshnet/limit.h"
#include "net.h"

namespace meshnet {

class Stream final : public Conn {
 public:
  // Takes the socket and the TLS session (null for a plain stream).
  Stream(net::Fd fd, SSL* ssl);
  ~Stream() override;

  meshproto::Result<std::size_t> read(std::span<std::byte> buf) override;
  meshproto::Result<> write(std::span<const std::byte> buf) override;
  meshproto::Result<> closeWrite() override;
  void close() override;
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  void setReadDeadline(std::chrono::steady_clock::time_point t) override;
  void setWriteDeadline(std::chrono::steady_clock::time_point t) override;

  // Before the stream is handed out: the TLS handshake, and line exchanges,
  // each bounded by the limit.
  meshproto::Result<> handshake(const Limit& limit);
  meshproto::Result<std::string> readLine(const Limit& limit, std::size_t maxLen);
  meshproto::Result<> writeText(std::string_view text, const Limit& limit);
  // Reads what is there (at least one byte) under the limit; 0 at the end.
  meshproto::Result<std::size_t> readSome(std::span<std::byte> buf, const Limit& limit);

  void setAddrs(std::string local, std::string remote) {
    local_ = std::move(local);
    remote_ = std::move(remote);
  }
  // Gives up the socket and the TLS session (to carry another protocol on
  // them); the stream is closed afterwards.
  std::pair<net::Fd, SSL*> detach();
  int fd() const { return fd_.get(); }

 private:
  enum Dir { kRead = 0, kWrite = 1 };
  meshproto::Result<std::size_t> readLocked(std::span<std::byte> buf, const Limit* limit);
  meshproto::Result<> writeLocked(std::span<const std::byte> buf, const Limit* limit);
  meshproto::Result<> waitFor(short events, Dir dir, const Limit* limit);
  void takeWake(Dir dir);
  void setDeadline(Dir dir, std::chrono::steady_clock::time_point t);
  meshproto::Error brokenError(int sslErr, int sysErrno, unsigned long tlsErr, const char* what);

  net::Fd fd_;
  net::Fd wake_;
  SSL* ssl_;
  std::string local_, remote_;

  std::mutex readMu_, writeMu_;  // one reader, one writer at a time
  std::mutex sslMu_;             // the TLS session; never held while waiting
  std::mutex wakeMu_;
  bool waiting_[2] = {false, false};
  bool pending_[2] = {false, false};
  std::atomic<std::int64_t> deadlineNs_[2];
  std::atomic<bool> closed_{false};
  bool eof_ = false;       // under readMu_
  bool wrClosed_ = false;  // under writeMu_
  bool freed_ = false;     // under all three locks
  std::string broken_;     // under readMu_: the error a broken stream gave
};

}  // namespace meshnet
