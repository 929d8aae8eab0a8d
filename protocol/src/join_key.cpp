#include "meshproto/join_key.h"

#include "meshproto/bytes.h"

namespace meshproto {

namespace {
constexpr std::size_t kFingerprintHex = 64;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string normalJoinKey(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

JoinKeyText splitJoinKey(std::string_view given) {
  const std::string text = normalJoinKey(given);
  if (text.size() > kFingerprintHex + 1) {
    std::string_view fp = std::string_view(text).substr(text.size() - kFingerprintHex);
    std::string_view secret = std::string_view(text).substr(0, text.size() - kFingerprintHex - 1);
    if (text[secret.size()] == '-' && hexDecode(fp, kFingerprintHex / 2)) {
      return {std::string(secret), std::string(fp)};
    }
  }
  return {text, ""};
}

std::string joinKeyText(std::string_view secret, std::string_view fingerprint) {
  if (fingerprint.empty()) return std::string(secret);
  return std::string(secret) + "-" + std::string(fingerprint);
}

}  // namespace meshproto
