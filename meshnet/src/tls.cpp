#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <openssl/x509_vfy.h>
#include <cerrno>

namespace meshnet {

namespace {

int checkIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces the certificate chain check: the peer must send exactly one
// certificate, of an Ed25519 key that the session's check accepts. Dates,
// issuer and the certificate's own signature play no part (the handshake's
// CertificateVerify proves that the peer holds the private key); skipping
// the chain machinery also keeps handshakes cheap.
int verifyPinned(X509_STORE_CTX* store, void* /*arg*/) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* cert = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  const auto* check =
      ssl ? static_cast<const KeyCheck*>(SSL_get_ex_data(ssl, checkIndex())) : nullptr;
  PublicKey key{};
  bool ok = check && cert && (!chain || sk_X509_num(chain) <= 1) &&
            rawEd25519(X509_get0_pubkey(cert), key) && (*check)(key);
  X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
  return ok ? 1 : 0;
}

void commonSettings(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

int sendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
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
  SSL_set_bio(ssl, b, b);
  return true;
}

bool attachTransport(SSL* ssl, int fd, SSL* outer) {
  if (!outer) return attachSocket(ssl, fd);
  BIO* b = BIO_new(BIO_f_ssl());
  if (!b) return false;
  BIO_ctrl(b, BIO_C_SET_SSL, BIO_NOCLOSE, outer);
  SSL_set_bio(ssl, b, b);
  return true;
}

Result<CtxPtr> peerContext(const Identity& id, bool server) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), CtxFree{});
  if (!ctx) return fail("tls: cannot make a context");
  commonSettings(ctx.get());
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // Read what the socket has in one go (up to 64 KiB) instead of a record
  // header and body at a time; the buffer is released while a stream idles.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
  SSL_CTX_set_ciphersuites(ctx.get(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  if (SSL_CTX_use_certificate(ctx.get(), id.cert()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), id.pkey()) != 1) {
    return fail("tls: the node key does not fit its certificate");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyPinned, nullptr);
  return ctx;
}

Result<CtxPtr> controlContext() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), CtxFree{});
  if (!ctx) return fail("tls: cannot make a context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail("tls: cannot load the system's trust store");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

SSL* newPeerSession(SSL_CTX* ctx, const KeyCheck* check) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return nullptr;
  SSL_set_ex_data(ssl, checkIndex(), const_cast<KeyCheck*>(check));
  return ssl;
}

void clearKeyCheck(SSL* ssl) {
  SSL_set_ex_data(ssl, checkIndex(), nullptr);
}

bool peerKey(SSL* ssl, PublicKey& out) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  return cert && rawEd25519(X509_get0_pubkey(cert), out);
}

}  // namespace meshnet
