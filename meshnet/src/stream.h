// One byte stream of the mesh: a TCP connection (nonblocking) and, for peer
// streams and https control connections, a TLS session on it.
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
#include <unordered_set>

#include "meshnet/conn.h"
#include "meshnet/limit.h"
#include "net.h"

namespace meshnet {

// What a node knows about its streams to one peer, shared by those streams.
struct PeerStats {
  std::atomic<std::int64_t> lastWriteNs{0};  // system_clock nanoseconds; 0 = never
  std::mutex mu;
  std::string curAddr;  // direct endpoint of the last dialled stream
  std::string relay;    // relay name when the last dialled stream went through it
  std::chrono::steady_clock::time_point directRetryAt{};  // skip direct paths until then
};

class Stream;

// The open streams of a node, so that closing the node ends them all.
struct StreamRegistry {
  std::mutex mu;
  std::unordered_set<Stream*> open;
  bool closed = false;
};

class Stream final : public Conn {
 public:
  // Takes the socket and the TLS session (may be null for a plain stream);
  // outer is a TLS session that ssl runs inside (relayed streams over an
  // https control server), also owned, may be null.
  Stream(net::Fd fd, SSL* ssl, SSL* outer = nullptr);
  ~Stream() override;

  Result<std::size_t> read(std::span<std::byte> buf) override;
  Result<> write(std::span<const std::byte> buf) override;
  Result<> closeWrite() override;
  void close() override;
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  void setReadDeadline(std::chrono::steady_clock::time_point t) override;
  void setWriteDeadline(std::chrono::steady_clock::time_point t) override;

  // Before the stream is handed out: the TLS handshake, and line exchanges,
  // each bounded by the limit.
  Result<> handshake(const Limit& limit);
  Result<std::string> readLine(const Limit& limit, std::size_t maxLen);
  Result<> writeText(std::string_view text, const Limit& limit);
  // Reads what is there (at least one byte) under the limit; 0 at the end.
  Result<std::size_t> readSome(std::span<std::byte> buf, const Limit& limit);

  void setAddrs(std::string local, std::string remote) {
    local_ = std::move(local);
    remote_ = std::move(remote);
  }
  void setStats(std::shared_ptr<PeerStats> stats) { stats_ = std::move(stats); }
  // Joins the registry; false (and nothing joined) once the registry is closed.
  bool enroll(std::shared_ptr<StreamRegistry> reg);
  // Gives up the socket and the TLS session (to run another session inside
  // them); the stream is closed afterwards.
  std::pair<net::Fd, SSL*> detach();
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_.get(); }

 private:
  enum Dir { kRead = 0, kWrite = 1 };
  Result<std::size_t> readLocked(std::span<std::byte> buf, const Limit* limit);
  Result<> writeLocked(std::span<const std::byte> buf, const Limit* limit);
  Result<> waitFor(short events, Dir dir, const Limit* limit);
  void takeWake(Dir dir);
  void setDeadline(Dir dir, std::chrono::steady_clock::time_point t);
  Error brokenError(int sslErr, int sysErrno, unsigned long tlsErr, const char* what);

  net::Fd fd_;
  net::Fd wake_;
  SSL* ssl_;
  SSL* outer_;
  std::string local_, remote_;
  std::shared_ptr<PeerStats> stats_;
  std::shared_ptr<StreamRegistry> registry_;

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
