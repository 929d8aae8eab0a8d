/*
 * Binds six libcrypto functions at run time and runs a one-shot signature check through them.
 * library() fills the table once per process and ed25519Verify tests its ok flag before using a
 * pointer, so a failed load is remembered, not retried.
 */
#include "sign/ed25519.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include "env/library_symbol.h"

namespace trainhelper {

namespace {

// The few libcrypto entry points used here, looked up once.
struct crypto {
  decltype(&EVP_PKEY_new_raw_public_key) newRawPublicKey = nullptr;
  decltype(&EVP_PKEY_free) freeKey = nullptr;
  decltype(&EVP_MD_CTX_new) newContext = nullptr;
  decltype(&EVP_MD_CTX_free) freeContext = nullptr;
  decltype(&EVP_DigestVerifyInit) verifyInit = nullptr;
  decltype(&EVP_DigestVerify) verify = nullptr;
  bool ok = false;
};

const crypto& library() {
  static const crypto lib = [] {
    crypto c;
    void* h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return c;
    // The chain stops at the first symbol not found, leaving later pointers null; ok is true only
    // when all six lookups succeeded.
    c.ok = lookUp(h, "EVP_PKEY_new_raw_public_key", c.newRawPublicKey) &&
           lookUp(h, "EVP_PKEY_free", c.freeKey) && lookUp(h, "EVP_MD_CTX_new", c.newContext) &&
           lookUp(h, "EVP_MD_CTX_free", c.freeContext) &&
           lookUp(h, "EVP_DigestVerifyInit", c.verifyInit) &&
           lookUp(h, "EVP_DigestVerify", c.verify);
    return c;  // the library stays loaded until the process ends
  }();
  return lib;
}

}  // namespace

bool ed25519Verify(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                   std::string_view sig) {
  if (sig.size() != 64) return false;
  const crypto& c = library();
  if (!c.ok) return false;
  EVP_PKEY* key = c.newRawPublicKey(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = c.newContext();
  bool good = false;
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it.
  if (ctx != nullptr && c.verifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    // Compared with 1 because OpenSSL may also report errors as negative values, which would count
    // as true.
    good = c.verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                    reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  // EVP_MD_CTX_free accepts null, so a failed newContext needs no branch of its own.
  c.freeContext(ctx);
  c.freeKey(key);
  return good;
}

}  // namespace trainhelper
