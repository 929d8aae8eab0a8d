// Reading a DER SubjectPublicKeyInfo (RFC 5280) and its PEM wrapping
// (RFC 7468), as far as the answer-verification key needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trainhelper {

// The decoded body of the first well-formed PEM block ("-----BEGIN L-----"
// at a line start, Base64 lines, "-----END L-----"), whatever its label L;
// nothing when the text has none.
[[nodiscard]] std::optional<std::string> firstPEMBlock(std::string_view text);

struct publicKeyInfo {
  std::string algorithm;  // the algorithm's OBJECT IDENTIFIER, content bytes
  bool hasParameters = false;
  std::string key;  // the subjectPublicKey BIT STRING's bytes
  int unusedBits = 0;
};

// Strict DER: definite minimal lengths, nothing after the outer SEQUENCE.
// The error says what is wrong, e.g. "asn1: trailing data after
// SubjectPublicKeyInfo".
[[nodiscard]] Result<publicKeyInfo> readPublicKeyInfo(std::string_view der);

}  // namespace trainhelper
