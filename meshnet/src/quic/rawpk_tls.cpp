/*
 * Turns a node's Ed25519 key pair into GnuTLS credentials and makes the TLS 1.3 sessions that use
 * them, for either side of a connection. fromIdentity extracts the private seed and hands it to
 * make, and newRawKeySession attaches the resulting credentials to a session. During the handshake
 * the given verify function can call peerRawKey to learn which key the other end presented. A
 * session only refers to the credentials, so they must outlive it.
 */
#include "rawpk_tls.h"

#include <gnutls/abstract.h>
#include <openssl/evp.h>

#include <cstring>

namespace meshnet::quic {

namespace {

// SubjectPublicKeyInfo of an Ed25519 key: this prefix, then the 32 bytes.
constexpr std::uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Each -ALL empties a group that NORMAL filled, so the entries after it are the whole choice: raw
// keys are the one certificate type left. The compatibility mode is off because QUIC does not
// allow it.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The datum only points at p, so the buffer must live until the GnuTLS call that reads it returns.
gnutls_datum_t datum(const void* p, std::size_t n) {
  return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(p)),
                        static_cast<unsigned>(n)};
}

}  // namespace

RawKeyCredentials::~RawKeyCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

meshproto::Result<std::shared_ptr<RawKeyCredentials>> RawKeyCredentials::make(const PublicKey& pub,
                                                                              const KeySeed& seed) {
  // From here each early return frees the credentials through the destructor, so the failure paths
  // release only the key handles.
  std::shared_ptr<RawKeyCredentials> c(new RawKeyCredentials());
  if (gnutls_certificate_allocate_credentials(&c->cred_) != 0)
    return meshproto::fail("tls: out of memory");
  // The halves are not matched here: the handshake's signature proves the
  // private half to the peer, and a test builds a pair that does not match.
  gnutls_certificate_set_flags(c->cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pubkey = nullptr;
  gnutls_datum_t x = datum(pub.data(), pub.size()), k = datum(seed.data(), seed.size());
  if (gnutls_privkey_init(&priv) != 0 ||
      gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0) {
    if (priv) gnutls_privkey_deinit(priv);
    return meshproto::fail("tls: the node key does not load as a raw key");
  }
  if (gnutls_pubkey_init(&pubkey) != 0 ||
      gnutls_pubkey_import_ecc_raw(pubkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) != 0) {
    if (pubkey) gnutls_pubkey_deinit(pubkey);
    gnutls_privkey_deinit(priv);
    return meshproto::fail("tls: the node's public key does not load");
  }
  // The credentials own the certificate entry and the key from here on.
  auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
  if (!pcert || gnutls_pcert_import_rawpk(pcert, pubkey, 0) != 0) {
    gnutls_free(pcert);
    gnutls_pubkey_deinit(pubkey);
    gnutls_privkey_deinit(priv);
    return meshproto::fail("tls: the node's raw key entry cannot be made");
  }
  // On success the credentials take over priv, which must then not be freed here; on failure it is
  // still this function's to free.
  int r = gnutls_certificate_set_key(c->cred_, nullptr, 0, pcert, 1, priv);
  gnutls_free(pcert);  // the credentials copied the entry
  if (r != 0) {
    gnutls_privkey_deinit(priv);
    return meshproto::fail(std::string("tls: ") + gnutls_strerror(r));
  }
  return c;
}

meshproto::Result<std::shared_ptr<RawKeyCredentials>> RawKeyCredentials::fromIdentity(
    const Identity& id) {
  KeySeed seed{};
  std::size_t n = seed.size();
  if (EVP_PKEY_get_raw_private_key(id.pkey(), seed.data(), &n) != 1 || n != seed.size()) {
    return meshproto::fail("tls: the node key has no raw private half");
  }
  auto c = make(id.publicKey(), seed);
  std::memset(seed.data(), 0, seed.size());
  return c;
}

gnutls_session_t newRawKeySession(const RawKeyCredentials& creds, bool server,
                                  gnutls_certificate_verify_function* verify) {
  gnutls_session_t s = nullptr;
  // QUIC has no EndOfEarlyData message, and the client sends a key share for its first group
  // alone, X25519.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS | GNUTLS_KEY_SHARE_TOP;
  if (gnutls_init(&s, flags) != 0) return nullptr;
  // sizeof counts the closing zero byte, which is not part of the protocol name: 12 - 1 = 11
  // bytes.
  gnutls_datum_t alpn = datum(kAlpn, sizeof kAlpn - 1);
  if (gnutls_priority_set_direct(s, kPriority, nullptr) != 0 ||
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.get()) != 0 ||
      gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    gnutls_deinit(s);
    return nullptr;
  }
  // Without the demand the server never sees (or checks) the client's key.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s, verify);
  return s;
}

bool peerRawKey(gnutls_session_t session, PublicKey& out) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return false;
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
  if (!peers || n != 1) return false;
  const gnutls_datum_t& d = peers[0];
  // The whole encoding must be 12 + 32 = 44 bytes, so that the copy below stays within d and fills
  // out exactly.
  if (d.size != sizeof kEd25519SpkiPrefix + out.size() ||
      std::memcmp(d.data, kEd25519SpkiPrefix, sizeof kEd25519SpkiPrefix) != 0) {
    return false;
  }
  std::memcpy(out.data(), d.data + sizeof kEd25519SpkiPrefix, out.size());
  return true;
}

}  // namespace meshnet::quic
