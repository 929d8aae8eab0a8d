/*
 * Makes a key and a self-signed certificate in a folder that has neither, and takes the
 * fingerprint of a certificate file. ensureSelfSigned() goes by which of the two files exist.
 * makePair() builds both as PEM text in memory, so the disk is not touched until the pair is
 * complete, and writeWhole() then puts each file in place by a rename. OpenSSL objects sit in
 * unique_ptrs, so the early returns free them.
 */
#include "control/server/self_signed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "control/base/crypto.h"

namespace control {

namespace {

// The free function is a template argument, so the deleter has no state and needs no value when a
// pointer is made.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

bool exists(const std::string& path) {
  struct stat st {};
  // lstat() does not follow links, so a dangling symlink counts as existing and is not replaced by
  // a new file.
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes the text to PATH.tmp with the mode, syncs it and renames it over PATH.
Result<void> writeWhole(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary file is in the same folder, as rename() replaces a file in one step only within
  // a filesystem.
  const std::string tmp = path + ".tmp";
  // The umask can cut this mode, and a leftover .tmp file keeps its old one, hence the fchmod()
  // that follows.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(tmp + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Synced before the rename, so that the final name does not point to unwritten data after a
  // crash.
  ok = ::fsync(fd) == 0 && ok;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // When the write and sync went well, it was the rename that failed, and errno is its own.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(path + ": " + std::strerror(err));
  }
  return {};
}

// The data pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<std::pair<std::string, std::string>> makePair(const std::string& hostName) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return fail("self-signed certificate: cannot make a key");
  // 16 bytes stay within the 20 that X.509 allows for a serial; bit 127, cleared below, is the
  // topmost of the 128.
  auto serial = randomBytes(16);
  if (!serial) return std::unexpected(serial.error());
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()),
                static_cast<int>(serial->size()), nullptr));
  if (!bn) return fail("self-signed certificate: cannot make a serial");
  BN_clear_bit(bn.get(), 127);  // a positive serial
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Valid from an hour ago, so that a node whose clock is up to an hour behind accepts it too.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 3650 days, or 315,360,000 seconds: leap days are not counted, so it ends a few days short of
  // ten calendar years.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = hostName.empty() ? std::string("vesk-mesh-control") : hostName;
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is copied from the subject, which makes the certificate self-signed in name, so the
  // CN must be in place first. The signature covers all fields and therefore comes last.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail("self-signed certificate: cannot sign");
  }
  BioPtr certPem(BIO_new(BIO_s_mem()));
  BioPtr keyPem(BIO_new(BIO_s_mem()));
  if (!certPem || !keyPem || PEM_write_bio_X509(certPem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return fail("self-signed certificate: cannot write PEM");
  }
  return std::pair{bioText(certPem.get()), bioText(keyPem.get())};
}

}  // namespace

CertFiles selfSignedFiles(const std::string& dir) {
  return {dir + "/tls-cert.pem", dir + "/tls-key.pem"};
}

Result<CertFiles> ensureSelfSigned(const std::string& dir, const std::string& hostName) {
  CertFiles f = selfSignedFiles(dir);
  bool haveCert = exists(f.cert);
  bool haveKey = exists(f.key);
  if (haveCert && haveKey) return f;
  // A run cut short between the two writes below also ends up here, with a key and no certificate.
  // The message names the file that is there, as removing it lets the next call make a new pair.
  if (haveCert || haveKey) {
    return fail("self-signed certificate: " + (haveCert ? f.key : f.cert) + " is missing; remove " +
                (haveCert ? f.cert : f.key) + " to make a new pair");
  }
  auto pair = makePair(hostName);
  if (!pair) return std::unexpected(pair.error());
  // The key first: a certificate is never there without its key.
  if (auto r = writeWhole(f.key, pair->second, 0600); !r) return std::unexpected(r.error());
  if (auto r = writeWhole(f.cert, pair->first, 0644); !r) return std::unexpected(r.error());
  return f;
}

Result<std::string> certFingerprint(const std::string& certFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(certFile.c_str(), "r"), &std::fclose);
  if (!in) return fail("TLS certificate " + certFile + ": " + std::strerror(errno));
  X509Ptr cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail("TLS certificate " + certFile + ": not a PEM certificate");
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) {
    return fail("TLS certificate " + certFile + ": cannot take its digest");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace control
