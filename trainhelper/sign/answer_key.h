// The answer-verification key: the Ed25519 public key, built into the
// program, with which the brain's signed answers are checked, and its short
// identifier (which `version` prints and the answer mark records).
//
// Thread safety: answerKeyText() is made once on first use (run() makes it
// before any command starts) and only read afterwards; the rest are pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trainhelper {

// The key's PEM text, decoded from the build's standard Base64 form
// (kAnswerKeyBase64); empty when that form doesn't decode.
const std::string& answerKeyText();

struct parsedKey {
  std::array<std::uint8_t, 32> raw{};  // the Ed25519 public key
  std::string der;                     // the SubjectPublicKeyInfo it came in
};

// The first PEM block of text, whatever its label, read as a DER
// SubjectPublicKeyInfo holding an Ed25519 key. Errors: "no PEM", the DER
// reader's message for a body that is no SubjectPublicKeyInfo, "not Ed25519"
// for a key of another algorithm.
[[nodiscard]] Result<parsedKey> parseKey(std::string_view text);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the key's DER
// SubjectPublicKeyInfo. Fails with parseKey's error.
[[nodiscard]] Result<std::string> answerKeyID(std::string_view text);

}  // namespace trainhelper
