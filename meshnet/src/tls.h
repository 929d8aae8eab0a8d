// TLS settings of the node: peer streams (TLS 1.3, both sides present the
// self-signed certificate of their node key, each accepts exactly the keys it
// expects) and the client side of https control connections.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

#include "identity.h"
#include "meshnet/result.h"

namespace meshnet {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::shared_ptr<SSL_CTX>;

// Decides whether a peer's raw Ed25519 key is acceptable.
using KeyCheck = std::function<bool(const PublicKey&)>;

// A context for peer streams on the given side. No session tickets, no
// session cache, TLS 1.3 only; the peer's certificate is required and judged
// only by the KeyCheck attached to each session (setKeyCheck).
Result<CtxPtr> peerContext(const Identity& id, bool server);
// A context for https control connections: the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR honoured).
Result<CtxPtr> controlContext();

// A new session on ctx with the key check attached; the check object must
// live until the handshake ends. Returns null on failure.
SSL* newPeerSession(SSL_CTX* ctx, const KeyCheck* check);
// Detaches the key check after the handshake.
void clearKeyCheck(SSL* ssl);
// A BIO on the socket fd (not owned) that never raises SIGPIPE: writes to a
// connection the peer has closed fail with an error instead.
BIO* socketBio(int fd);
// Attaches the socket to ssl through socketBio; false on failure.
bool attachSocket(SSL* ssl, int fd);
// Runs ssl inside `outer` (a TLS session on the socket, not owned), or on
// the socket itself when outer is null; false on failure.
bool attachTransport(SSL* ssl, int fd, SSL* outer);

// The raw key the peer presented, after a handshake.
bool peerKey(SSL* ssl, PublicKey& out);

}  // namespace meshnet
