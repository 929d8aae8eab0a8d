// Pinning the control server's certificate: a server without a certificate
// from a CA serves its own self-signed one, and the join keys it prints end
// in "-" and the 64 hex digits of that certificate's SHA-256 fingerprint. A
// node that joins with such a key trusts exactly that certificate (no CA,
// no host name check) and keeps the fingerprint in STATE/server.pin for its
// later connections. Thread-safe: contexts are read-only once made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshnet/result.h"
#include "tls.h"

namespace meshnet {

struct ServerPin {
  std::string fingerprint;   // lower-case hex SHA-256 of the certificate's DER form
  std::string file;          // STATE/server.pin
  bool fromJoinKey = false;  // taken from the join key: saved after the first join
};

// The fingerprint a join key carries; nothing for a key without one.
std::optional<std::string> joinKeyFingerprint(std::string_view joinKey);
// The pin to use: the join key's fingerprint, else the one kept in the state
// folder, else nothing. Fails when the kept file can't be read or is damaged.
Result<std::optional<ServerPin>> serverPinFor(const std::string& stateDir,
                                              std::string_view joinKey);
// Keeps the pin in its file (written whole, mode 0600).
Result<> saveServerPin(const ServerPin& pin);
// A context for https control connections that accepts only the pinned
// certificate.
Result<CtxPtr> pinnedControlContext(const ServerPin& pin);
// After a failed handshake on a session of a pinned context: the message
// that says the server presented another certificate and what to do; empty
// when the pin was not the cause.
std::string pinRefusal(SSL* ssl, const std::string& url);

}  // namespace meshnet
