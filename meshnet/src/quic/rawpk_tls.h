// TLS 1.3 for peer sessions (GnuTLS): both sides present their node's raw
// Ed25519 public key (RFC 7250) and nothing else; no certificates, no
// resumption, no early data. Each side judges the peer's key itself, in the
// handshake's verify hook, through the session's owner (see quic_conn.h).
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>

#include "identity.h"
#include "meshproto/result.h"

namespace meshnet::quic {

// The private seed of an Ed25519 key (RFC 8032's 32-byte secret).
using KeySeed = std::array<std::uint8_t, 32>;

// A node's raw-key credentials. The public half is given separately from the
// private seed so that a test can build a key pair that does not match.
class RawKeyCredentials {
 public:
  static meshproto::Result<std::shared_ptr<RawKeyCredentials>> make(const PublicKey& pub,
                                                                    const KeySeed& seed);
  static meshproto::Result<std::shared_ptr<RawKeyCredentials>> fromIdentity(const Identity& id);
  ~RawKeyCredentials();
  RawKeyCredentials(const RawKeyCredentials&) = delete;
  RawKeyCredentials& operator=(const RawKeyCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  RawKeyCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The ALPN of the mesh protocol and its version.
inline constexpr char kAlpn[] = "vesk-mesh/2";

// A GnuTLS session for one side of a peer session, with the raw-key settings,
// the ALPN and, on the server, the demand for the client's key. verify runs
// in the handshake; it returns 0 to accept the peer. Null on failure.
gnutls_session_t newRawKeySession(const RawKeyCredentials& creds, bool server,
                                  gnutls_certificate_verify_function* verify);

// The peer's raw Ed25519 key, from inside the verify hook; false when the
// peer presented anything else.
bool peerRawKey(gnutls_session_t session, PublicKey& out);

}  // namespace meshnet::quic
