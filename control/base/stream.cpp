/*
 * Gives plain TCP and TLS connections one non-blocking interface. The two context functions
 * prepare the TLS settings, make() or makeDialled() binds a socket to them, and read(), write()
 * and shutdownWrite() then report progress as Io values. There is no separate handshake call:
 * OpenSSL carries it out inside the first reads and writes. Since TLS may need to send in order to
 * read, or the reverse, sslStatus() records the direction awaited in two flags.
 */
#include "control/base/stream.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace control {

namespace {

std::string sslErrorText() {
  // Takes the oldest queued error and empties the rest, because leftovers in the thread's queue
  // would mislead SSL_get_error() on a later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<SslCtxPtr> serverTlsContext(const std::string& certFile, const std::string& keyFile) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail("TLS: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer that closes without the TLS goodbye is reported as a normal end instead of an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let write() return after some of the bytes. The moving buffer mode allows a
  // blocked write to be retried from another address, as when the caller's buffer has been
  // reallocated; the bytes must still be the same.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return fail("TLS certificate " + certFile + ": " + sslErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("TLS key " + keyFile + ": " + sslErrorText());
  }
  // Catches a mismatched pair at start-up rather than at each client's handshake.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail("TLS key " + keyFile + " does not match the certificate " + certFile);
  }
  return ctx;
}

Result<SslCtxPtr> linkTlsContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail("TLS: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

Result<std::unique_ptr<Stream>> Stream::makeDialled(Fd fd, SSL_CTX* tls) {
  auto s = make(std::move(fd), tls);
  // make() sets up the accepting side, so a dialled stream is switched to the client role here,
  // before any read or write starts the handshake.
  if (s && (*s)->ssl_ != nullptr) SSL_set_connect_state((*s)->ssl_);
  return s;
}

std::string Stream::exportChannel(std::string_view label, std::size_t n) const {
  // The exported bytes derive from the session's secrets, which exist once the handshake is done.
  // An empty result covers a plain stream, an unfinished handshake and a failed export alike, so
  // callers must check for it before using the value.
  if (ssl_ == nullptr || SSL_is_init_finished(ssl_) != 1) return std::string();
  std::string out(n, '\0');
  if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), n,
                                 std::string(label).c_str(), label.size(), nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return std::string();
  }
  return out;
}

Result<std::unique_ptr<Stream>> Stream::make(Fd fd, SSL_CTX* tls) {
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    ssl = SSL_new(tls);
    if (ssl == nullptr || SSL_set_fd(ssl, fd.get()) != 1) {
      // SSL_free() accepts null, so this serves both failures. The descriptor stays owned by `fd`,
      // which closes it on return.
      SSL_free(ssl);
      return fail("TLS: " + sslErrorText());
    }
    SSL_set_accept_state(ssl);
  }
  return std::unique_ptr<Stream>(new Stream(std::move(fd), ssl));
}

Stream::~Stream() {
  // Runs before the members are destroyed, so the TLS object goes before its socket closes. For a
  // plain stream the pointer is null and nothing happens.
  SSL_free(ssl_);
}

// Must follow the failed OpenSSL call directly, as it reads that call's return code, the error
// queue and errno.
Io Stream::sslStatus(int rc, bool reading) {
  int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      if (reading) needsWritable_ = false;
      // The write waits for incoming bytes, so polling for writability alone would not move it on.
      if (!reading) writeNeedsReadable_ = true;
      return Io::WouldBlock;
    case SSL_ERROR_WANT_WRITE:
      // The read can't go on until TLS has sent something of its own, so the socket must be
      // watched for writing.
      if (reading) needsWritable_ = true;
      return Io::WouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      return Io::End;
    case SSL_ERROR_SYSCALL:
      // read(), write() and shutdownWrite() zero errno beforehand, so a value here comes from this
      // call and not from an older failure.
      lastError_ = errno != 0 ? std::strerror(errno) : "connection ended";
      ERR_clear_error();
      return Io::Failed;
    default:
      lastError_ = sslErrorText();
      return Io::Failed;
  }
}

IoResult Stream::read(char* buf, std::size_t n) {
  if (ssl_ == nullptr) {
    ssize_t got = ::recv(fd_.get(), buf, n, 0);
    if (got > 0) return {Io::Done, static_cast<std::size_t>(got)};
    if (got == 0) return {Io::End};
    // An interrupted call is reported like an empty socket; the caller just tries again later.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::WouldBlock};
    lastError_ = std::strerror(errno);
    return {Io::Failed};
  }
  std::size_t got = 0;
  errno = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) {
    needsWritable_ = false;
    writeNeedsReadable_ = false;
    return {Io::Done, got};
  }
  return {sslStatus(rc, true)};
}

IoResult Stream::write(const char* buf, std::size_t n) {
  // Spares OpenSSL and the kernel a zero-length write.
  if (n == 0) return {Io::Done, 0};
  if (ssl_ == nullptr) {
    ssize_t put = ::send(fd_.get(), buf, n, MSG_NOSIGNAL);
    if (put >= 0) return {Io::Done, static_cast<std::size_t>(put)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::WouldBlock};
    lastError_ = std::strerror(errno);
    return {Io::Failed};
  }
  std::size_t put = 0;
  errno = 0;
  int rc = SSL_write_ex(ssl_, buf, n, &put);
  if (rc == 1) {
    writeNeedsReadable_ = false;
    return {Io::Done, put};
  }
  return {sslStatus(rc, false)};
}

Io Stream::shutdownWrite() {
  if (ssl_ != nullptr && !sentShutdown_) {
    errno = 0;
    int rc = SSL_shutdown(ssl_);
    // A result of 0 is no failure: our goodbye has gone out and the peer's has not come yet, which
    // is enough to close the sending side. On WouldBlock the flag stays unset and the socket open,
    // so the caller must call again; once set, the flag keeps the goodbye from being sent twice.
    if (rc < 0) {
      Io status = sslStatus(rc, false);
      if (status != Io::WouldBlock) return status;
      return Io::WouldBlock;
    }
    sentShutdown_ = true;
  }
  ::shutdown(fd_.get(), SHUT_WR);
  return Io::Done;
}

}  // namespace control
