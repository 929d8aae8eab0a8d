// A non-blocking byte stream over one socket: plain TCP, or TLS when made
// with a TLS context (server side for accepted sockets, client side for the
// links this server dials). The stream owns the socket and
// closes it when destroyed. Used from the event loop's thread only.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "control/base/net.h"
#include "control/base/result.h"

namespace control {

enum class Io { Done, WouldBlock, End, Failed };

struct IoResult {
  Io status;
  std::size_t bytes = 0;
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS server context of the certificate chain and key in PEM files.
[[nodiscard]] Result<SslCtxPtr> serverTlsContext(const std::string& certFile,
                                                 const std::string& keyFile);

// A TLS client context for links to the network's other servers: it takes
// any certificate, as the link's own sign-in proves the peer, bound to the
// TLS channel by exportChannel().
[[nodiscard]] Result<SslCtxPtr> linkTlsContext();

class Stream {
 public:
  // `tls` may be null (plain TCP).
  [[nodiscard]] static Result<std::unique_ptr<Stream>> make(Fd fd, SSL_CTX* tls);
  // The same for a socket this server dialled (TLS client side).
  [[nodiscard]] static Result<std::unique_ptr<Stream>> makeDialled(Fd fd, SSL_CTX* tls);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads what is available (at most n bytes). End: the other side ended its
  // sending direction (FIN, or close_notify under TLS).
  [[nodiscard]] IoResult read(char* buf, std::size_t n);
  // Writes as much as fits now.
  [[nodiscard]] IoResult write(const char* buf, std::size_t n);
  // Ends the sending direction (close_notify under TLS, then FIN). WouldBlock:
  // call again when writable.
  [[nodiscard]] Io shutdownWrite();
  // True when TLS must write before a read can go on (wait for writable).
  [[nodiscard]] bool needsWritable() const { return needsWritable_; }
  // True when TLS must read before a write can go on (the handshake of a
  // dialled stream): waiting for writable would only spin.
  [[nodiscard]] bool writeNeedsReadable() const { return writeNeedsReadable_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // `n` bytes of the TLS connection's keying material under the label
  // (RFC 5705), the same at both ends; empty for plain TCP or before the
  // handshake finished.
  [[nodiscard]] std::string exportChannel(std::string_view label, std::size_t n) const;
  // The last failure's text, for the log.
  [[nodiscard]] const std::string& lastError() const { return lastError_; }

 private:
  Stream(Fd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  Io sslStatus(int rc, bool reading);

  Fd fd_;
  SSL* ssl_;
  bool needsWritable_ = false;
  bool writeNeedsReadable_ = false;
  bool sentShutdown_ = false;
  std::string lastError_;
};

}  // namespace control
