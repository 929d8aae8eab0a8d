// An Ed25519 key pair for signing test messages, made with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "meshproto/bytes.h"

namespace prototest {

// Each object generates a new key, so tests can verify its signatures but not compare them with
// fixed bytes. It owns the key, and a copy would free it twice.
class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  [[nodiscard]] meshproto::PublicKey pub() const {
    meshproto::PublicKey k{};
    // Holds the buffer's size going in and the written length coming out.
    std::size_t len = k.size();
    EVP_PKEY_get_raw_public_key(key_, k.data(), &len);
    return k;
  }
  [[nodiscard]] meshproto::Signature sign(const std::string& message) const {
    meshproto::Signature sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in
    // one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace prototest
