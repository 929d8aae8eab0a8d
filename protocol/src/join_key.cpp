/*
 * Normalizes, checks, splits and joins the text of a join key: vmk-, 40 hex digits and,
 * optionally, a dash and a 64-digit fingerprint. Checking and splitting both normalize first, so
 * case and surrounding white space never matter. Splitting is lenient and reports nothing; only
 * the check gives a reason for refusal.
 */
#include "meshproto/join_key.h"

#include "meshproto/bytes.h"

namespace meshproto {

namespace {
constexpr std::size_t kFingerprintHex = 64;
constexpr std::size_t kSecretHex = 40;
constexpr std::string_view kPrefix = "vmk-";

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

// Works from the end: in a full key of 109 characters the last 64 are the fingerprint and the
// first 44, vmk- included, the secret. Text of another shape comes back whole as the secret, with
// an empty fingerprint.
JoinKeyText splitJoinKey(std::string_view given) {
  const std::string text = normalJoinKey(given);
  // More than 65 characters leave at least one for the secret and keep the subtractions below from
  // wrapping.
  if (text.size() > kFingerprintHex + 1) {
    std::string_view fp = std::string_view(text).substr(text.size() - kFingerprintHex);
    std::string_view secret = std::string_view(text).substr(0, text.size() - kFingerprintHex - 1);
    if (text[secret.size()] == '-' && hexDecode(fp, kFingerprintHex / 2)) {
      return {std::string(secret), std::string(fp)};
    }
  }
  return {text, ""};
}

Result<> checkJoinKey(std::string_view given) {
  const std::string text = normalJoinKey(given);
  std::string_view rest(text);
  auto hexRun = [](std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  if (!rest.starts_with(kPrefix)) return fail("malformed join key: it does not begin with vmk-");
  rest.remove_prefix(kPrefix.size());
  // Without a dash, find() gives npos and substr() takes all that is left.
  std::string_view secret = rest.substr(0, rest.find('-'));
  if (secret.size() != kSecretHex || !hexRun(secret)) {
    return fail("malformed join key: vmk- wants " + std::to_string(kSecretHex) +
                " hex digits behind it, not " + std::to_string(secret.size()) +
                (hexRun(secret) ? "" : " characters"));
  }
  rest.remove_prefix(secret.size());
  if (rest.empty()) return {};
  // What is left starts with the dash, so a key that ends in a bare dash is refused for having 0
  // digits.
  std::string_view fingerprint = rest.substr(1);
  if (fingerprint.size() != kFingerprintHex || !hexRun(fingerprint)) {
    return fail("malformed join key: the server certificate's fingerprint at its end wants " +
                std::to_string(kFingerprintHex) + " hex digits, not " +
                std::to_string(fingerprint.size()) + (hexRun(fingerprint) ? "" : " characters") +
                (fingerprint.size() < kFingerprintHex ? " (was the key cut short?)" : ""));
  }
  return {};
}

std::string joinKeyText(std::string_view secret, std::string_view fingerprint) {
  if (fingerprint.empty()) return std::string(secret);
  return std::string(secret) + "-" + std::string(fingerprint);
}

}  // namespace meshproto
