/*
 * Splits a compact token and converts base64url both ways. `parseJwt` cuts the token at its two
 * dots, decodes the three parts with `base64UrlDecode` and returns a `Jwt` only when all of them
 * hold. Encoder and decoder both shift bits through a small accumulator and share one alphabet.
 */
#include "control/identity/jwt.h"

#include <array>

namespace control {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> v{};
  v.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return v;
}();

// A part decoded into a JSON object; none otherwise.
std::optional<nlohmann::json> objectPart(std::string_view part) {
  auto bytes = base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = kValues[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top unharmed, as only the low `bits` count. "QUI" brings 16, 20, 8: at
    // 12 bits 65 goes out, at 10 bits 66, giving "AB" with two zero bits over. "QUJ" leaves 01 and
    // is refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over must be zero, so that each text has one meaning.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // One byte leaves 2 bits, two bytes leave 4; they are filled up with zeros on the right, as the
  // decoder demands.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

Result<Jwt> parseJwt(std::string_view token) {
  const auto first = token.find('.');
  // Passing `npos` on avoids `first + 1` wrapping to 0 and searching from the start.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return fail("not a JWT (three base64url parts joined by dots)");
  }
  Jwt jwt;
  auto header = objectPart(token.substr(0, first));
  if (!header) return fail("its header is not a base64url JSON object");
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return fail("its header names no algorithm");
  auto claims = objectPart(token.substr(first + 1, second - first - 1));
  if (!claims) return fail("its claims are not a base64url JSON object");
  auto signature = base64UrlDecode(token.substr(second + 1));
  if (!signature) return fail("its signature is not base64url");
  jwt.header = std::move(*header);
  jwt.claims = std::move(*claims);
  // Kept as received, since the signature covers these exact bytes and a fresh dump of the JSON
  // could differ.
  jwt.signedPart = std::string(token.substr(0, second));
  jwt.signature = std::move(*signature);
  return jwt;
}

}  // namespace control
