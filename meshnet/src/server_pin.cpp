/*
 * Decides which SHA-256 fingerprint the control server must show, builds a TLS client context that
 * enforces it, and words the error when another certificate turns up. serverPinFor yields the
 * ServerPin and pinnedControlContext attaches a copy of it to an SSL_CTX. During a handshake
 * verifyPin compares the leaf with that copy and, on a mismatch, leaves the fingerprint it saw on
 * the SSL. pinRefusal later reads both back through the two ex-data indexes. Fingerprints are
 * compared as plain strings, so both sides must be in the same lower-case hex form.
 */
#include "server_pin.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "identity.h"
#include "meshproto/join_key.h"
#include "net.h"
#include "state_files.h"

namespace meshnet {

namespace {

// SHA-256 gives 32 bytes, written as two hex digits each.
constexpr std::size_t kFingerprintHex = 64;
// What every refusal of another certificate says (pinRefusal).
constexpr std::string_view kPinRefusalMark =
    " presents a certificate with the SHA-256 fingerprint ";

// True for empty text as well, so parseFingerprint checks the length first.
bool isHex(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Only A to F need moving, because the caller has already passed the text through isHex.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pin of a context, and the fingerprint a session was shown instead.
int pinIndex() {
  // The static registers the slot once, on first use, and every later call gets the same index. It
  // has no free callback because the context's deleter owns the pin.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs when an SSL is freed. The pointer is null for a session that verifyPin did not refuse, and
// deleting null does nothing.
void freePresented(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int presentedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePresented);
  return index;
}

std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A missing certificate or a failed digest gives an empty string, which verifyPin counts as a
  // mismatch.
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Replaces the chain check: the leaf must be the pinned certificate.
int verifyPin(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const ServerPin*>(arg);
  std::string shown = fingerprintOf(X509_STORE_CTX_get0_cert(store));
  // The emptiness check keeps a certificate that could not be hashed from matching a pin whose
  // fingerprint is empty.
  bool ok = pin != nullptr && !shown.empty() && shown == pin->fingerprint;
  if (!ok) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
      // Setting ex-data only overwrites the slot, so a string from an earlier check on this SSL
      // has to be deleted here.
      delete static_cast<std::string*>(SSL_get_ex_data(ssl, presentedIndex()));
      // Stored even when it is empty: a non-null pointer is what tells pinRefusal that the pin
      // caused the failure.
      SSL_set_ex_data(ssl, presentedIndex(), new std::string(shown));
    }
  }
  X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
  return ok ? 1 : 0;
}

}  // namespace

std::optional<std::string> joinKeyFingerprint(std::string_view joinKey) {
  auto key = meshproto::splitJoinKey(joinKey);
  if (key.fingerprint.empty()) return std::nullopt;
  return key.fingerprint;
}

std::optional<std::string> parseFingerprint(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // Only bare digits pass. A fingerprint with colons between its byte pairs is 95 characters long
  // and is refused.
  if (text.size() != kFingerprintHex || !isHex(text)) return std::nullopt;
  return lower(text);
}

meshproto::Result<std::optional<ServerPin>> serverPinFor(const std::string& stateDir,
                                                         std::string_view joinKey,
                                                         std::string_view given) {
  ServerPin pin;
  pin.file = stateDir + "/server.pin";
  // The join key's fingerprint wins without a look at the kept file, so a node can join anew
  // although server.pin is stale or damaged.
  if (auto fp = joinKeyFingerprint(joinKey)) {
    pin.fingerprint = *fp;
    pin.source = PinSource::JoinKey;
    return pin;
  }
  if (!given.empty()) {
    auto fp = parseFingerprint(given);
    if (!fp) {
      return meshproto::fail(
          "VESK_MESH_CONTROL_PIN: want the control server's SHA-256 fingerprint (64 hex "
          "digits, as the server logs it at start), not \"" +
          std::string(given) + "\"");
    }
    pin.fingerprint = *fp;
    pin.source = PinSource::Given;
    return pin;
  }
  struct stat st {};
  // lstat does not follow links, so a dangling link at server.pin does not count as "no pin". That
  // case, like any lstat error but ENOENT, goes on to readFile, whose failure is reported.
  if (::lstat(pin.file.c_str(), &st) != 0 && errno == ENOENT) return std::optional<ServerPin>();
  auto text = readFile(pin.file);
  if (!text) return meshproto::fail("server pin " + pin.file + ": " + text.error().message);
  auto fp = parseFingerprint(*text);
  if (!fp) return meshproto::fail("server pin " + pin.file + ": not a SHA-256 fingerprint in hex");
  // The source stays at its default, PinSource::File.
  pin.fingerprint = *fp;
  return pin;
}

meshproto::Result<> saveServerPin(const ServerPin& pin) {
  // parseFingerprint trims the newline again on reading.
  return writeFileAtomic(pin.file, pin.fingerprint + "\n", 0600);
}

meshproto::Result<CtxPtr> pinnedControlContext(const ServerPin& pin) {
  // The context works on its own copy, so the caller's pin may go away or change afterwards.
  auto owned = std::make_shared<const ServerPin>(pin);
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return meshproto::fail("tls: cannot make a context");
  // The context keeps its pin alive for as long as it lives.
  CtxPtr ctx(raw, [owned](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // A resumed handshake carries no certificate for verifyPin to compare; this context caches no
  // sessions.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  // With partial writes on, one SSL_write_ex may take less than it was given, so the writer must
  // advance by the count it reports, as Stream::writeLocked does.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Without SSL_VERIFY_PEER a client would carry on with the handshake although verifyPin returned
  // 0.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_ex_data(raw, pinIndex(), const_cast<ServerPin*>(owned.get()));
  // This callback takes the place of OpenSSL's whole chain verification, so CA, expiry and host
  // name play no part. The const_cast only suits the void* parameter; verifyPin reads the pin as
  // const.
  SSL_CTX_set_cert_verify_callback(raw, verifyPin, const_cast<ServerPin*>(owned.get()));
  return ctx;
}

std::string pinRefusal(SSL* ssl, const std::string& url) {
  const auto* pin =
      static_cast<const ServerPin*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinIndex()));
  const auto* shown = static_cast<const std::string*>(SSL_get_ex_data(ssl, presentedIndex()));
  // Either the context has no pin or verifyPin refused nothing on this session, so the failure had
  // another cause.
  if (pin == nullptr || shown == nullptr) return {};
  // A pin from the join key or the environment is in the file once the
  // server answered: a running node's later connections go by the file.
  auto kept = readFile(pin->file);
  // Names the place where the pin can be found now. For example, a pin that came with a join key
  // is reported as the file's once server.pin holds the same fingerprint.
  bool inFile = pin->source == PinSource::File ||
                (kept && parseFingerprint(*kept) == std::optional<std::string>(pin->fingerprint));
  std::string from = inFile                              ? " (" + pin->file + ")"
                     : pin->source == PinSource::JoinKey ? " of the join key"
                                                         : " (VESK_MESH_CONTROL_PIN)";
  return "control server " + url + std::string(kPinRefusalMark) +
         (shown->empty() ? std::string("(none)") : *shown) + ", not the pinned " +
         pin->fingerprint + from +
         "; if the server's certificate was replaced on purpose, start this node once with a " +
         "join key made after the change (it carries the new fingerprint), else the server is " +
         "not the one this node joined";
}

bool isPinRefusal(std::string_view message) {
  // Both fragments must stay in step with the text that pinRefusal builds. The first is shared as
  // a constant, the second is repeated here.
  return message.find(kPinRefusalMark) != std::string_view::npos &&
         message.find(", not the pinned ") != std::string_view::npos;
}

std::string untrustedHint(long verifyResult) {
  if (verifyResult == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
    return "; a server's own self-signed certificate is pinned: start this node with a join key "
           "that the server made (it carries the fingerprint), or set VESK_MESH_CONTROL_PIN to "
           "the SHA-256 fingerprint that the server logs at start (a certificate given to the "
           "server with --tls-cert goes in SSL_CERT_FILE instead)";
  }
  return "; a certificate from a CA that this computer does not trust needs the CA's "
         "certificate in SSL_CERT_FILE (a file) or SSL_CERT_DIR (a folder)";
}

}  // namespace meshnet
