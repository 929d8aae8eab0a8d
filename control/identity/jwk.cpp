/*
 * Builds OpenSSL public keys from JWKS text and checks token signatures with them. `parseKeySet`
 * sends each entry by its `kty` to `rsaKey` or `p256Key`, both of which end in `fromParams`; an
 * entry that yields no key is left out, so the sets it returns hold no null `key`. `KeySet::find`
 * picks one by ID or by algorithm, and `verifyJwtSignature` runs OpenSSL on it after turning an
 * ES256 signature into DER.
 */
#include "control/identity/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "control/identity/jwt.h"

namespace control {

namespace {

using json = nlohmann::json;

constexpr int kMinRsaBits = 2048;
constexpr std::size_t kP256Coordinate = 32;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

std::string member(const json& jwk, const char* name) {
  auto it = jwk.find(name);
  return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> decodedMember(const json& jwk, const char* name) {
  std::string text = member(jwk, name);
  if (text.empty()) return std::nullopt;
  return base64UrlDecode(text);
}

// Takes a filled builder, which stays the caller's to free. The result is null when a step fails;
// the free calls below accept null, so success and failure both run through them.
PkeyPtr fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return PkeyPtr(key, PkeyFree{});
}

PkeyPtr rsaKey(const json& jwk) {
  auto n = decodedMember(jwk, "n");
  auto e = decodedMember(jwk, "e");
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  BnPtr nb(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()),
                     nullptr));
  BnPtr eb(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()),
                     nullptr));
  // The length counts from the highest set bit, so leading zero bytes do not lift a 2047-bit
  // modulus over the limit.
  if (!nb || !eb || BN_num_bits(nb.get()) < kMinRsaBits) return nullptr;
  // The builder keeps pointers to `nb` and `eb`, so both must live until `fromParams` has made the
  // parameters.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  PkeyPtr key;
  if (bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, nb.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, eb.get()) == 1) {
    key = fromParams("RSA", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  return key;
}

PkeyPtr p256Key(const json& jwk) {
  if (member(jwk, "crv") != "P-256") return nullptr;
  auto x = decodedMember(jwk, "x");
  auto y = decodedMember(jwk, "y");
  if (!x || !y || x->size() != kP256Coordinate || y->size() != kP256Coordinate) return nullptr;
  // The uncompressed form of a point: the byte 4, then X and Y, 1 + 32 + 32 = 65 bytes. Hence the
  // exact sizes asked for above; a shorter coordinate would shift the border between the two.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  PkeyPtr key;
  if (bld != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ==
          1) {
    key = fromParams("EC", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// ES256's r || s as the DER that OpenSSL verifies; empty when malformed.
std::string derSignature(std::string_view raw) {
  if (raw.size() != 2 * kP256Coordinate) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, kP256Coordinate, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + kP256Coordinate, kP256Coordinate, nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  std::string der;
  if (r != nullptr && s != nullptr && sig != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    // `ECDSA_SIG_set0` takes ownership only on success; clearing the pointers keeps `BN_free`
    // below from freeing the numbers a second time.
    r = s = nullptr;  // the signature owns them
    unsigned char* out = nullptr;
    int len = i2d_ECDSA_SIG(sig, &out);
    if (len > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

// With an ID the first key that has it wins and `alg` is not looked at. Without one, two RS256
// keys give null rather than a guess.
const Jwk* KeySet::find(const std::string& kid, const std::string& alg) const {
  const Jwk* only = nullptr;
  for (const Jwk& k : keys) {
    if (!kid.empty()) {
      if (k.kid == kid) return &k;
      continue;
    }
    if (k.fits != alg) continue;
    if (only != nullptr) return nullptr;  // several: which one is not said
    only = &k;
  }
  return only;
}

Result<KeySet> parseKeySet(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    return fail("not a JWKS document (an object with a \"keys\" array)");
  }
  KeySet set;
  for (const json& jwk : doc["keys"]) {
    if (!jwk.is_object()) continue;
    std::string use = member(jwk, "use");
    if (!use.empty() && use != "sig") continue;
    Jwk k;
    k.kid = member(jwk, "kid");
    k.alg = member(jwk, "alg");
    std::string kty = member(jwk, "kty");
    if (kty == "RSA") {
      k.fits = "RS256";
      k.key = rsaKey(jwk);
    } else if (kty == "EC") {
      k.fits = "ES256";
      k.key = p256Key(jwk);
    }
    // `key` is still null for another `kty` or a refused key. A document in which none is usable
    // gives an empty set, not a failure.
    if (k.key) set.keys.push_back(std::move(k));
  }
  return set;
}

bool verifyJwtSignature(const Jwk& key, const std::string& alg, std::string_view data,
                        std::string_view signature) {
  if (alg != key.fits || (!key.alg.empty() && key.alg != alg)) return false;
  // `signature` may come to view `der`, so `der` has to outlive the block that fills it.
  std::string der;
  if (alg == "ES256") {
    der = derSignature(signature);
    if (der.empty()) return false;
    signature = der;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL answers 1 for a valid signature, 0 for a wrong one and may answer a negative number on
  // errors, so only `== 1` will do.
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace control
