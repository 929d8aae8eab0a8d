// Feeds bytes to the ID token checks as a token: the compact form's parser
// and the whole check against one issuer with a fixed P-256 key. Whatever
// the bytes, a parsed token's signature encodes back to its third part (one
// text per value), and every token is refused with a message that says so:
// the fuzzer cannot sign with the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "control/identity/claim_pattern.h"
#include "control/identity/id_token_check.h"
#include "control/identity/jwk.h"
#include "control/identity/jwt.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The P-256 example key of the JWS standard's appendix (its public half).
constexpr const char* kKeySet = R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1","alg":"ES256",)"
                                R"("x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
                                R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  if (auto jwt = control::parseJwt(token)) {
    check(control::base64UrlEncode(jwt->signature) == token.substr(token.rfind('.') + 1));
    check(jwt->header.is_object() && jwt->claims.is_object());
  }
  static const auto keys = std::make_shared<const control::KeySet>(*control::parseKeySet(kKeySet));
  check(keys->keys.size() == 1);
  control::IssuerRule rule;
  rule.name = "ci";
  rule.url = "https://ci.example.test";
  rule.audience = "vesk";
  rule.claims = {{"repository", "acme/*"}};
  auto source = [](const control::IssuerRule&, const std::string&) {
    return control::Result<std::shared_ptr<const control::KeySet>>(keys);
  };
  auto grant = control::checkIdToken(token, {rule}, source, 1'800'000'000);
  check(!grant);
  check(grant.error().message.starts_with("ID token refused: "));
  // A pattern without a star is the text itself.
  auto nul = token.find('\0');
  if (nul != std::string_view::npos) {
    std::string_view pattern = token.substr(0, nul), value = token.substr(nul + 1);
    if (pattern.find('*') == std::string_view::npos) {
      check(control::claimMatches(pattern, value) == (pattern == value));
    }
    check(control::claimMatches("*", value));
  }
  return 0;
}
