// Whether an ID token joins a node: its signature by a key of an issuer the
// network trusts (RS256 or ES256 only), its issuer and audience, its times
// (60 s of clock skew either way) and the issuer's claim rules. A refusal
// names the check that failed. Whether its jti was used before is the
// store's to say when the node is registered.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/base/result.h"
#include "control/identity/jwk.h"
#include "control/store/store.h"

namespace control {

// The checks, as the metrics name their refusals.
enum class TokenCheck {
  Malformed,
  Algorithm,
  Issuer,
  UnknownKey,
  Signature,
  Audience,
  Expired,
  NotYetValid,
  Claim,
  Replayed,
  KeysUnavailable,
  Count_,
};
inline constexpr std::array<std::string_view, 11> kTokenCheckNames = {
    "malformed", "algorithm",     "issuer", "unknown_key", "signature",       "audience",
    "expired",   "not_yet_valid", "claim",  "replayed",    "keys_unavailable"};
static_assert(kTokenCheckNames.size() == static_cast<std::size_t>(TokenCheck::Count_));

inline constexpr std::int64_t kTokenClockSkew = 60;

struct TokenRefusal {
  TokenCheck check = TokenCheck::Malformed;
  std::string message;  // "ID token refused: ..."; never any of the token
};

// The key set of an issuer that holds `kid` if any it has does (the kept
// one, fetched again as the issuer's keys allow); may block.
using IssuerKeySource =
    std::function<Result<std::shared_ptr<const KeySet>>(const IssuerRule&, const std::string& kid)>;

// Among the issuers whose URL is the token's `iss`, the first whose key,
// audience and claims it passes gives the grant; else the first one's
// refusal.
[[nodiscard]] std::expected<TokenGrant, TokenRefusal> checkIdToken(
    std::string_view token, const std::vector<IssuerRule>& issuers, const IssuerKeySource& keys,
    std::int64_t now);

}  // namespace control
