// The node's identity: an Ed25519 key pair kept in the state folder. Peer
// sessions present its public key raw (quic/rawpk_tls.h).
//
// The key file is made once, with mode 0600: a file that exists but does not
// hold a key stops the node with an error. A rotation replaces it: the new
// key is written whole as node.key.pending first, and renamed over node.key
// once the control server moved the node's record to it, so that a crash at
// any point leaves both keys or the new one.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meshproto/bytes.h"
#include "meshproto/result.h"

namespace meshnet {

using PublicKey = meshproto::PublicKey;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class Identity {
 public:
  // Loads STATE/node.key, or makes it when the file does not exist.
  static meshproto::Result<Identity> loadOrCreate(const std::string& stateDir);
  // A fresh key pair that lives in memory only (tests and tools).
  static meshproto::Result<Identity> generate();
  // STATE/node.key.pending, the new key of a rotation the control server
  // has not confirmed; none when there is no such file.
  static meshproto::Result<std::optional<Identity>> loadPending(const std::string& stateDir);
  // Makes a new key and writes it as STATE/node.key.pending.
  static meshproto::Result<Identity> createPending(const std::string& stateDir);
  // Renames STATE/node.key.pending over STATE/node.key.
  static meshproto::Result<> promotePending(const std::string& stateDir);

  const PublicKey& publicKey() const { return pub_; }
  std::string publicKeyHex() const;
  EVP_PKEY* pkey() const { return key_.get(); }
  // The Ed25519 signature of message, 64 bytes.
  meshproto::Result<std::string> sign(std::string_view message) const;

 private:
  static meshproto::Result<Identity> fromKey(EVP_PKEY* key);
  std::shared_ptr<EVP_PKEY> key_;
  PublicKey pub_{};
};

// The raw 32-byte Ed25519 key of pkey, or nothing when it is another kind.
bool rawEd25519(EVP_PKEY* pkey, PublicKey& out);

std::string toHex(std::string_view bytes);
std::string toHex(const PublicKey& key);
// Lower- or upper-case hex to bytes; fails on odd length or other characters.
meshproto::Result<std::string> fromHex(std::string_view hex);
meshproto::Result<PublicKey> keyFromHex(std::string_view hex);

}  // namespace meshnet
