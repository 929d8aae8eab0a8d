// The text of a join key: "vmk-" and 40 hex digits of secret, and, when the
// server uses its own self-signed certificate, "-" and the 64 hex digits of
// that certificate's SHA-256 fingerprint, which a node pins on its first
// join. The server's store keeps the digest of the key without the fingerprint, so a
// key still works when the certificate changes. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "meshproto/result.h"

namespace meshproto {

struct JoinKeyText {
  std::string secret;       // the key without a fingerprint
  std::string fingerprint;  // lower-case hex; empty when there is none
};

// A key as a person, a shell or a file handed it over, in the form it was
// issued in: the white space around it (a line end, blanks of a copy) taken
// away and its letters in lower case, as "vmk-" and the hex are written.
// Every reader of a join key, node and server, goes through this.
[[nodiscard]] std::string normalJoinKey(std::string_view text);
// Splits a key as a node presents it, normalised first; a text of another
// form is all secret.
[[nodiscard]] JoinKeyText splitJoinKey(std::string_view text);
// Whether a key, normalised first, has the form of an issued key, so that a
// key cut short or mistyped is told apart from a refused one and from a
// certificate that its missing fingerprint would have pinned. Errors begin
// "malformed join key: " and say which part is wrong, never the key itself.
[[nodiscard]] Result<> checkJoinKey(std::string_view text);
// The key text for a secret and a fingerprint (may be empty).
[[nodiscard]] std::string joinKeyText(std::string_view secret, std::string_view fingerprint);

}  // namespace meshproto
