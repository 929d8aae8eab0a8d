/*
 * Holds the built-in key's text and derives the key and its identifier from PEM text. parseKey
 * unwraps PEM, then DER, then checks the algorithm; answerKeyID hashes the DER bytes it kept, not
 * the raw 32.
 */
#include "sign/answer_key.h"

#include <cstring>

#include "sign/answer_key_text.h"
#include "sign/base64.h"
#include "sign/hex.h"
#include "sign/sha256.h"
#include "sign/spki.h"

namespace trainhelper {

namespace {

constexpr std::string_view kEd25519 = "\x2b\x65\x70";  // 1.3.101.112

}  // namespace

const std::string& answerKeyText() {
  // Decoded on the first call only; later calls return the same string, so the reference stays
  // good while the program runs.
  static const std::string text = decodeBase64(kAnswerKeyBase64).value_or("");
  return text;
}

Result<parsedKey> parseKey(std::string_view text) {
  auto body = firstPEMBlock(text);
  if (!body) return fail("no PEM");
  auto info = readPublicKeyInfo(*body);
  if (!info) return fail(info.error());
  // The algorithm is checked before the parameters, so an RSA key, which carries parameters, is
  // reported as "not Ed25519".
  if (info->algorithm != kEd25519) return fail("not Ed25519");
  if (info->hasParameters) return fail("x509: Ed25519 key encoded with illegal parameters");
  // The length test also guards the fixed 32-byte copy below.
  if (info->unusedBits != 0 || info->key.size() != 32)
    return fail("x509: invalid Ed25519 public key");
  parsedKey key;
  std::memcpy(key.raw.data(), info->key.data(), 32);
  key.der = std::move(*body);
  return key;
}

Result<std::string> answerKeyID(std::string_view text) {
  auto key = parseKey(text);
  if (!key) return fail(key.error());
  auto digest = sha256(key->der);
  return lowerHex(std::span(digest).first(8));
}

}  // namespace trainhelper
