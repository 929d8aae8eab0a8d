// The signed-answer check on any key text and reply: reading the key, its
// identifier, both Base64 readers and the signature check must end without a
// crash and keep their contracts.
//
// Input: the key text, a NUL byte, then the reply's body (without a NUL the
// whole input is both).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsjson/value.h"
#include "sign/answer_key.h"
#include "sign/base64.h"
#include "sign/signed_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trainhelper;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view keyText = input.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? input : input.substr(cut + 1);

  // The identifier exists exactly when the key reads, as 16 lower-case hex digits.
  auto id = answerKeyID(keyText);
  if (id.has_value() != parseKey(keyText).has_value()) std::abort();
  if (id && (id->size() != 16 || id->find_first_not_of("0123456789abcdef") != std::string::npos))
    std::abort();

  // Six bits per digit at most; the lenient reader agrees with the strict one
  // wherever the strict one accepts.
  const std::string lenient = nodeBase64(body);
  if (lenient.size() > body.size() * 3 / 4) std::abort();
  if (auto strict = decodeBase64(body); strict && *strict != lenient) std::abort();

  auto reply = jsjson::Parse(body);
  const std::string verdict =
      checkSigned("train/round", std::string(32, '0'), reply ? *reply : nullptr, keyText);
  if (verdict != "unsigned" && verdict != "signed" && verdict != "bad") std::abort();
  jsjson::resetValues();
  return 0;
}
