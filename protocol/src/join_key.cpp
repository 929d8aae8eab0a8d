/*
 * Splits a join key text into its secret and an optional trailing fingerprint of 64 hex digits,
 * and joins the two again.
 */
#include "meshproto/join_key.h"

#include "meshproto/bytes.h"

namespace meshproto {

namespace {
constexpr std::size_t kFingerprintHex = 64;
}

JoinKeyText splitJoinKey(std::string_view text) {
  // A split needs 66 characters or more: one of secret, the dash and 64 digits. Counting from the
  // end keeps dashes inside the secret.
  if (text.size() > kFingerprintHex + 1) {
    std::string_view fp = text.substr(text.size() - kFingerprintHex);
    std::string_view secret = text.substr(0, text.size() - kFingerprintHex - 1);
    if (text[secret.size()] == '-' && hexDecode(fp, kFingerprintHex / 2)) {
      std::string lower;
      for (char c : fp)
        lower.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
      return {std::string(secret), lower};
    }
  }
  return {std::string(text), ""};
}

std::string joinKeyText(std::string_view secret, std::string_view fingerprint) {
  if (fingerprint.empty()) return std::string(secret);
  return std::string(secret) + "-" + std::string(fingerprint);
}

}  // namespace meshproto
