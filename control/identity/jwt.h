// A JSON Web Token in its compact form, taken apart but not yet trusted:
// the header and the claims as JSON objects, the text that the signature
// covers, and the signature's bytes. Checking it is id_token_check's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "control/base/result.h"

namespace control {

struct Jwt {
  nlohmann::json header;   // an object with a string "alg"
  nlohmann::json claims;   // an object
  std::string signedPart;  // HEADER.PAYLOAD as it came
  std::string signature;   // raw bytes
};

// Base64url without padding (RFC 7515's form); none for any other byte or
// a length that no encoding has.
[[nodiscard]] std::optional<std::string> base64UrlDecode(std::string_view text);
[[nodiscard]] std::string base64UrlEncode(std::string_view bytes);

// Three base64url parts, the first two JSON objects, the header naming its
// algorithm. The failure says what is wrong, without any of the token.
[[nodiscard]] Result<Jwt> parseJwt(std::string_view token);

}  // namespace control
