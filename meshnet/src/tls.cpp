/*
 * Builds the client TLS context and ties an SSL session to a socket. OpenSSL's own socket BIO
 * supplies everything but the write, which goes through send() with MSG_NOSIGNAL. The context
 * comes as a shared pointer; each attached session gets its own BIO.
 */
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

namespace meshnet {

namespace {

int sendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  // Cleared so that a send() returning 0 is not taken for a retry because of an old EAGAIN.
  errno = 0;
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

const BIO_METHOD* noSignalMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, sendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

}  // namespace

BIO* socketBio(int fd) {
  BIO* b = BIO_new(noSignalMethod());
  if (b) BIO_set_fd(b, fd, BIO_NOCLOSE);
  return b;
}

bool attachSocket(SSL* ssl, int fd) {
  BIO* b = socketBio(fd);
  if (!b) return false;
  // One BIO serves both directions; ssl now owns it and frees it, but BIO_NOCLOSE leaves fd open.
  SSL_set_bio(ssl, b, b);
  return true;
}

meshproto::Result<CtxPtr> controlContext() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), CtxFree{});
  if (!ctx) return meshproto::fail("tls: cannot make a context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // With partial writes SSL_write may return after some of the data, so a caller must send the
  // rest; a retry may pass another buffer address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return meshproto::fail("tls: cannot load the system's trust store");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace meshnet
