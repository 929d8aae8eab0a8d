// TLS of the node's connection to its control server (https): the client
// side, checked against the system's trust store. (Peer sessions use QUIC's
// own TLS: quic/rawpk_tls.h.)
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "identity.h"
#include "meshproto/result.h"

namespace meshnet {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::shared_ptr<SSL_CTX>;

// A context for https control connections: the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR honoured).
meshproto::Result<CtxPtr> controlContext();

// A BIO on the socket fd (not owned) that never raises SIGPIPE: writes to a
// connection the peer has closed fail with an error instead.
BIO* socketBio(int fd);
// Attaches the socket to ssl through socketBio; false on failure.
bool attachSocket(SSL* ssl, int fd);

}  // namespace meshnet
