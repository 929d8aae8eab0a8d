// An issuer of ID tokens as the tests play it: RSA and P-256 keys made with
// OpenSSL, their key set (JWKS), tokens signed with them (or made wrong on
// purpose), and a small HTTPS server on loopback that serves the discovery
// document and the key set with a certificate of the test's own.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace testissuer {

using json = nlohmann::json;

std::string base64Url(const std::string& bytes);
std::string hmacSha256(const std::string& secret, const std::string& data);

class SigningKey {
 public:
  static SigningKey rsa(std::string kid);  // RS256, 2048 bits
  static SigningKey ec(std::string kid);   // ES256
  [[nodiscard]] const std::string& kid() const { return kid_; }
  [[nodiscard]] const std::string& alg() const { return alg_; }
  [[nodiscard]] json jwk() const;  // the public half, with kid, alg and use
  [[nodiscard]] std::string publicPem() const;
  // The JWS signature of `data` by the key's algorithm (ES256 as r || s).
  [[nodiscard]] std::string sign(const std::string& data) const;

 private:
  SigningKey(std::string kid, std::string alg, EVP_PKEY* key);
  std::string kid_, alg_;
  std::shared_ptr<EVP_PKEY> key_;
};

std::string keySet(const std::vector<const SigningKey*>& keys);

// HEADER.CLAIMS.SIGNATURE from the parts as given.
std::string assemble(const json& header, const json& claims, const std::string& signature);
// Signed by `key`, the header naming its algorithm and key ID; `header`'s
// members are added over those.
std::string signedToken(const SigningKey& key, const json& claims, const json& header = {});

// A self-signed certificate for 127.0.0.1 (CERT is its own CA), made with
// the openssl program: DIR/issuer-cert.pem and DIR/issuer-key.pem.
struct CertPair {
  std::string cert, key;
};
CertPair makeLoopbackCertificate(const std::string& dir);

// Serves fixed bodies by path over HTTPS on 127.0.0.1 (any free port), one
// request per connection, and counts the requests of each path.
class HttpsFiles {
 public:
  explicit HttpsFiles(const CertPair& cert);
  ~HttpsFiles();
  HttpsFiles(const HttpsFiles&) = delete;
  HttpsFiles& operator=(const HttpsFiles&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, const std::string& body);
  [[nodiscard]] int hits(const std::string& path) const;

 private:
  void serve();
  void answer(int fd);
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace testissuer
