/*
 * Creates, loads, stores and uses the node's Ed25519 key. Keys from a file or from the generator
 * both pass through fromKey, which takes ownership and caches the raw public half. A rotation runs
 * createPending, then promotePending; loadPending picks up one that was interrupted between the
 * two. The hex helpers at the end convert keys to and from text.
 */
#include "identity.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "state_files.h"

namespace meshnet {

// Takes ownership of key at once, so it is freed on the failing path too, and callers must not
// free it afterwards. Copies of an Identity share the one EVP_PKEY.
meshproto::Result<Identity> Identity::fromKey(EVP_PKEY* key) {
  Identity id;
  id.key_ = std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
  if (!rawEd25519(key, id.pub_)) return meshproto::fail("node key is not an Ed25519 key");
  return id;
}

meshproto::Result<Identity> Identity::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return meshproto::fail("making the node key failed");
  return fromKey(key);
}

namespace {

// The caller owns the returned pointer and hands it to fromKey. Errors leave the file as it was.
meshproto::Result<EVP_PKEY*> readKeyFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return meshproto::fail("node key " + path + ": " + text.error().message);
  // The BIO reads straight from text's memory without a copy, so text must outlive it.
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key)
    return meshproto::fail("node key " + path + ": not a readable private key (left unchanged)");
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return meshproto::fail("node key " + path + ": not an Ed25519 key (left unchanged)");
  }
  return key;
}

// Writes the private key as PEM without a passphrase; only the file mode, 0600 at both callers,
// keeps other users from reading it.
std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// Anything at the path, a dangling link included, is a key that must be read.
bool present(const std::string& path) {
  struct stat st {};
  // An error other than ENOENT, such as a folder that may not be searched, also counts as present.
  // Otherwise an unreachable key would look like a missing one and a new identity would be made.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

meshproto::Result<Identity> Identity::loadOrCreate(const std::string& stateDir) {
  const std::string path = stateDir + "/node.key";
  if (present(path)) {
    auto key = readKeyFile(path);
    if (!key) return std::unexpected(key.error());
    return fromKey(*key);
  }
  auto made = generate();
  if (!made) return made;
  // The new identity is returned only once its key is stored; one that could not be saved would be
  // gone at the next start.
  if (auto w = writeFileNew(path, keyPem(made->pkey()), 0600); !w) {
    return meshproto::fail("node key " + path + ": " + w.error().message);
  }
  return made;
}

// Has three outcomes: an empty optional when there is no file, an error when the file holds no
// usable key, and otherwise the key.
meshproto::Result<std::optional<Identity>> Identity::loadPending(const std::string& stateDir) {
  const std::string path = stateDir + "/node.key.pending";
  if (!present(path)) return std::optional<Identity>();
  auto key = readKeyFile(path);
  if (!key) return std::unexpected(key.error());
  auto id = fromKey(*key);
  if (!id) return std::unexpected(id.error());
  return std::optional<Identity>(std::move(*id));
}

meshproto::Result<Identity> Identity::createPending(const std::string& stateDir) {
  const std::string path = stateDir + "/node.key.pending";
  auto made = generate();
  if (!made) return made;
  if (auto w = writeFileAtomic(path, keyPem(made->pkey()), 0600); !w) {
    return meshproto::fail("node key " + path + ": " + w.error().message);
  }
  return made;
}

// The rename swaps the file in one step, so a reader of node.key finds the old key or the new one.
// Identity objects in memory are not touched: a caller that goes on running must itself switch to
// the one createPending returned. With no pending file the call fails and node.key stays.
meshproto::Result<> Identity::promotePending(const std::string& stateDir) {
  const std::string from = stateDir + "/node.key.pending", to = stateDir + "/node.key";
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return meshproto::fail("node key " + to + ": " + std::strerror(errno));
  }
  return {};
}

std::string Identity::publicKeyHex() const {
  return toHex(pub_);
}

// Ed25519 does its own hashing, so no digest is named and the message is signed in one call, not
// fed in pieces.
meshproto::Result<std::string> Identity::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  // Holds the room in sig on the way in and the bytes written on the way out.
  size_t len = sig.size();
  bool ok =
      ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) return meshproto::fail("signing failed");
  return sig;
}

bool rawEd25519(EVP_PKEY* pkey, PublicKey& out) {
  // The kind is tested first because the length cannot tell: an X25519 key also has 32 raw bytes.
  if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return false;
  size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) == 1 && len == out.size();
}

std::string toHex(std::string_view bytes) {
  return meshproto::hexEncode(bytes);
}

std::string toHex(const PublicKey& key) {
  return toHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Two digits make one byte, so "0a1" is refused before decoding.
meshproto::Result<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2) return meshproto::fail("odd length hex");
  auto bytes = meshproto::hexDecode(hex, hex.size() / 2);
  if (!bytes) return meshproto::fail("not hex");
  return std::move(*bytes);
}

// A valid key is 64 hex digits; shorter or longer hex may decode but is refused for its size.
meshproto::Result<PublicKey> keyFromHex(std::string_view hex) {
  auto bytes = fromHex(hex);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = meshproto::keyOfBytes(*bytes);
  if (!key) return meshproto::fail("a node key has 32 bytes");
  return *key;
}

}  // namespace meshnet
