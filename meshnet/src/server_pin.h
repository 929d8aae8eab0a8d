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

#include "meshproto/result.h"
#include "tls.h"

namespace meshnet {

// Where a pin came from. One from a join key or given to the node is saved
// in the state folder once the server answered.
enum class PinSource { File, JoinKey, Given };

struct ServerPin {
  std::string fingerprint;  // lower-case hex SHA-256 of the certificate's DER form
  std::string file;         // STATE/server.pin
  PinSource source = PinSource::File;
};

// The fingerprint a join key carries; nothing for a key without one.
std::optional<std::string> joinKeyFingerprint(std::string_view joinKey);
// A fingerprint as people copy it (the 64 hex digits that the server logs,
// any case, white space around them) in the form pins keep; nothing when the
// text is not one.
std::optional<std::string> parseFingerprint(std::string_view text);
// The pin to use: the join key's fingerprint, else the given one
// (VESK_MESH_CONTROL_PIN; may be empty), else the one kept in the state
// folder, else nothing. Fails when the given one is not a fingerprint, or
// the kept file can't be read or is damaged.
meshproto::Result<std::optional<ServerPin>> serverPinFor(const std::string& stateDir,
                                                         std::string_view joinKey,
                                                         std::string_view given = {});
// Keeps the pin in its file (written whole, mode 0600).
meshproto::Result<> saveServerPin(const ServerPin& pin);
// A context for https control connections that accepts only the pinned
// certificate.
meshproto::Result<CtxPtr> pinnedControlContext(const ServerPin& pin);
// After a failed handshake on a session of a pinned context: the message
// that says the server presented another certificate and what to do; empty
// when the pin was not the cause.
std::string pinRefusal(SSL* ssl, const std::string& url);
// Whether a failure's message is one of pinRefusal's.
bool isPinRefusal(std::string_view message);
// The advice that follows "certificate not trusted: REASON" for a server
// checked against the trust store, after its verification result.
std::string untrustedHint(long verifyResult);

}  // namespace meshnet
