#include "identity.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "state_files.h"

namespace meshnet {

namespace {

Result<std::shared_ptr<X509>> selfSignedCert(EVP_PKEY* key) {
  std::shared_ptr<X509> x(X509_new(), X509Free{});
  if (!x) return fail("certificate: out of memory");
  X509_set_version(x.get(), 2);
  std::string serial = randomBytes(8);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 8, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 365 * 20);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("meshnet node"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (X509_sign(x.get(), key, nullptr) <= 0) return fail("certificate: signing failed");
  return x;
}

}  // namespace

Result<Identity> Identity::fromKey(EVP_PKEY* key) {
  Identity id;
  id.key_ = std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
  if (!rawEd25519(key, id.pub_)) return fail("node key is not an Ed25519 key");
  auto cert = selfSignedCert(key);
  if (!cert) return std::unexpected(cert.error());
  id.cert_ = *cert;
  return id;
}

Result<Identity> Identity::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return fail("making the node key failed");
  return fromKey(key);
}

Result<Identity> Identity::loadOrCreate(const std::string& stateDir) {
  const std::string path = stateDir + "/node.key";
  // Anything at the key's place, a dangling link included, is a key that
  // must be read.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto text = readFile(path);
    if (!text) return fail("node key " + path + ": " + text.error().message);
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return fail("node key " + path + ": not a readable private key (left unchanged)");
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(key);
      return fail("node key " + path + ": not an Ed25519 key (left unchanged)");
    }
    return fromKey(key);
  }
  auto made = generate();
  if (!made) return made;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, made->pkey(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  if (auto w = writeFileNew(path, pem, 0600); !w) {
    return fail("node key " + path + ": " + w.error().message);
  }
  return made;
}

std::string Identity::publicKeyHex() const {
  return toHex(pub_);
}

Result<std::string> Identity::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  bool ok =
      ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) return fail("signing failed");
  return sig;
}

bool rawEd25519(EVP_PKEY* pkey, PublicKey& out) {
  if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return false;
  size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) == 1 && len == out.size();
}

std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string toHex(const PublicKey& key) {
  return toHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<std::string> fromHex(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return fail("odd length hex");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("not hex");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

Result<PublicKey> keyFromHex(std::string_view hex) {
  auto bytes = fromHex(hex);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return fail("a node key has 32 bytes");
  PublicKey k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

}  // namespace meshnet
