// Public keys of an issuer's key set (a JWKS document: {"keys":[JWK,...]}),
// made OpenSSL keys, and the two signatures ID tokens are accepted with:
// RS256 (RSA PKCS #1 v1.5 with SHA-256, keys of 2048 bits or more) and
// ES256 (ECDSA on P-256 with SHA-256, the signature as r || s).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/base/result.h"

namespace control {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

struct Jwk {
  std::string kid;   // may be empty
  std::string alg;   // the one algorithm the key names ("RS256", "ES256"); empty: none named
  std::string fits;  // the algorithm its type fits: "RS256" (RSA) or "ES256" (EC P-256)
  PkeyPtr key;
};

struct KeySet {
  std::vector<Jwk> keys;  // the usable ones; others (other types, curves, uses) are left out
  // The key with this ID; without an ID, the only key that fits `alg`.
  [[nodiscard]] const Jwk* find(const std::string& kid, const std::string& alg) const;
};

// Fails when the text is not a JWKS document; keys this server cannot use
// are skipped.
[[nodiscard]] Result<KeySet> parseKeySet(std::string_view text);

// True when `signature` is the key's valid signature of `data` by `alg`
// ("RS256" or "ES256").
[[nodiscard]] bool verifyJwtSignature(const Jwk& key, const std::string& alg, std::string_view data,
                                      std::string_view signature);

}  // namespace control
