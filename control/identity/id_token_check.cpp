/*
 * Turns a raw token into a `TokenGrant` or a reason against it. `checkIdToken` splits the token
 * with `parseJwt`, limits the algorithm and uses the still unproven `iss` only to pick rules;
 * `checkWith` then runs one rule: key, signature, audience, times, claims, `jti`. Claims other
 * than `iss` are read after the signature has verified, so that order must stay. No state is kept
 * here: the clock and the key source come from the caller, and the grant carries what is needed to
 * record the token's use.
 */
#include "control/identity/id_token_check.h"

#include <cmath>
#include <optional>

#include "control/base/crypto.h"
#include "control/base/timestamp.h"
#include "control/identity/claim_pattern.h"
#include "control/identity/jwt.h"

namespace control {

namespace {

using json = nlohmann::json;

std::unexpected<TokenRefusal> refused(TokenCheck check, const std::string& why) {
  return std::unexpected(TokenRefusal{check, "ID token refused: " + why});
}

// A JSON string as the messages quote it (escaped, and cut when long).
std::string shown(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

std::string shown(const std::string& text) {
  return shown(json(text));
}

// A NumericDate claim: none when absent; a refusal when not a number.
std::expected<std::optional<std::int64_t>, TokenRefusal> timeClaim(const json& claims,
                                                                   const char* name) {
  // The result has two layers: an error is a refusal, and an empty optional means the claim is
  // absent. Callers therefore test `!exp`, then `!*exp`, and read the time as `**exp`.
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<std::int64_t>();
  // The bound keeps the cast to 64 bits and the later addition of the skew from overflowing.
  if (!it->is_number() || !std::isfinite(it->get<double>()) || std::abs(it->get<double>()) > 1e15) {
    return refused(TokenCheck::Malformed, std::string("its \"") + name + "\" is not a time");
  }
  // Fractions round down: 1000.9 becomes 1000.
  return std::optional<std::int64_t>(static_cast<std::int64_t>(std::floor(it->get<double>())));
}

// `aud` may be one string or an array; entries that are not strings are passed over, and an empty
// array names nobody.
bool audienceNames(const json& aud, const std::string& audience) {
  if (aud.is_string()) return aud.get<std::string>() == audience;
  if (!aud.is_array()) return false;
  for (const json& a : aud) {
    if (a.is_string() && a.get<std::string>() == audience) return true;
  }
  return false;
}

// What one issuer's rules say of a token whose algorithm and issuer fit.
std::expected<TokenGrant, TokenRefusal> checkWith(const Jwt& jwt, const std::string& alg,
                                                  const IssuerRule& rule,
                                                  const IssuerKeySource& keys, std::int64_t now) {
  std::string kid;
  if (auto it = jwt.header.find("kid"); it != jwt.header.end()) {
    if (!it->is_string()) return refused(TokenCheck::Malformed, "its \"kid\" is not a string");
    kid = it->get<std::string>();
  }
  auto set = keys(rule, kid);
  if (!set) {
    return refused(TokenCheck::KeysUnavailable, "the keys of issuer " + shown(rule.name) +
                                                    " are not at hand: " + set.error().message);
  }
  const Jwk* key = (*set)->find(kid, alg);
  if (key == nullptr) {
    if (kid.empty()) {
      return refused(TokenCheck::UnknownKey, "it names no key ID, and issuer " + shown(rule.name) +
                                                 " has not one " + alg + " key");
    }
    return refused(TokenCheck::UnknownKey,
                   "no key of issuer " + shown(rule.name) + " has the key ID " + shown(kid));
  }
  // `find` ignores `alg` when a key ID is given, so an ES256 token may have named an RSA key. A
  // key that itself names another algorithm is refused as well, even if its type fits.
  if (alg != key->fits || (!key->alg.empty() && key->alg != alg)) {
    return refused(TokenCheck::Algorithm, "algorithm " + shown(alg) + " is not the one of key " +
                                              shown(kid) + " (" +
                                              (key->alg.empty() ? key->fits : key->alg) + ")");
  }
  if (!verifyJwtSignature(*key, alg, jwt.signedPart, jwt.signature)) {
    return refused(TokenCheck::Signature, "the signature does not verify with key " + shown(kid) +
                                              " of issuer " + shown(rule.name));
  }
  const json& c = jwt.claims;
  auto aud = c.find("aud");
  if (aud == c.end()) return refused(TokenCheck::Audience, "it names no audience (aud)");
  if (!audienceNames(*aud, rule.audience)) {
    return refused(TokenCheck::Audience, std::string("audience ") + shown(*aud) +
                                             (aud->is_array() ? " does not name " : " is not ") +
                                             shown(rule.audience));
  }
  auto exp = timeClaim(c, "exp");
  if (!exp) return std::unexpected(exp.error());
  if (!*exp) return refused(TokenCheck::Expired, "it has no expiry (exp)");
  // With a skew of 60 and `exp` 1000, the token passes at 1059 and is refused from 1060 on.
  if (**exp + kTokenClockSkew <= now) {
    return refused(TokenCheck::Expired, "it expired at " + rfc3339(**exp));
  }
  auto nbf = timeClaim(c, "nbf");
  if (!nbf) return std::unexpected(nbf.error());
  // `nbf` and `iat` may be absent. With `nbf` 1000 this test passes from 940 on.
  if (*nbf && **nbf > now + kTokenClockSkew) {
    return refused(TokenCheck::NotYetValid, "it is not valid before " + rfc3339(**nbf));
  }
  auto iat = timeClaim(c, "iat");
  if (!iat) return std::unexpected(iat.error());
  if (*iat && **iat > now + kTokenClockSkew) {
    return refused(TokenCheck::NotYetValid, "it was issued in the future, at " + rfc3339(**iat));
  }
  for (const auto& [name, pattern] : rule.claims) {
    auto it = c.find(name);
    if (it == c.end()) return refused(TokenCheck::Claim, "claim " + shown(name) + " is missing");
    // A number or boolean is refused even when its text would match the pattern.
    if (!it->is_string()) {
      return refused(TokenCheck::Claim, "claim " + shown(name) + " is not a string");
    }
    if (!claimMatches(pattern, it->get<std::string>())) {
      return refused(TokenCheck::Claim, "claim " + shown(name) + " is " + shown(*it) +
                                            ", which does not match " + shown(pattern));
    }
  }
  auto jti = c.find("jti");
  if (jti == c.end() || !jti->is_string() || jti->get<std::string>().empty()) {
    return refused(TokenCheck::Replayed, "it has no jti, so its reuse could not be told");
  }
  TokenGrant grant;
  grant.issuer = rule.name;
  // Hashing the URL rather than the rule's name gives a token the same key under all rules of one
  // issuer URL. The hash also has a fixed length however long the `jti` is.
  grant.useKey = sha256Hex(rule.url + "\n" + jti->get<std::string>());
  // The second from which the expiry test above refuses the token anyway: 1060 for `exp` 1000.
  grant.usableUntil = **exp + kTokenClockSkew;
  grant.tags = rule.tags;
  grant.ephemeral = rule.ephemeral;
  return grant;
}

}  // namespace

std::expected<TokenGrant, TokenRefusal> checkIdToken(std::string_view token,
                                                     const std::vector<IssuerRule>& issuers,
                                                     const IssuerKeySource& keys,
                                                     std::int64_t now) {
  auto jwt = parseJwt(token);
  if (!jwt) return refused(TokenCheck::Malformed, jwt.error().message);
  // `parseJwt` has made sure that `alg` is there and a string.
  const std::string alg = jwt->header["alg"].get<std::string>();
  if (alg != "RS256" && alg != "ES256") {
    return refused(TokenCheck::Algorithm,
                   "algorithm " + shown(alg) + " is not accepted (only RS256 and ES256 are)");
  }
  if (jwt->header.contains("crit")) {
    return refused(TokenCheck::Malformed,
                   "its header names extensions that must be understood (crit); none are");
  }
  const json& issClaim = jwt->claims.value("iss", json());
  if (!issClaim.is_string()) return refused(TokenCheck::Issuer, "it names no issuer (iss)");
  const std::string iss = issClaim.get<std::string>();
  std::optional<TokenRefusal> first;
  for (const IssuerRule& rule : issuers) {
    if (rule.url != iss) continue;
    auto grant = checkWith(*jwt, alg, rule, keys, now);
    if (grant) return grant;
    // Several rules may share a URL, for instance with different claims; a refusal by one does not
    // end the search, and only the first refusal is kept.
    if (!first) first = std::move(grant.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return refused(TokenCheck::Issuer, "issuer " + shown(iss) + " is not trusted by this network");
}

}  // namespace control
