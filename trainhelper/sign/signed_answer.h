// Signed answers of the brain: the request's nonce, the signature check over
// the signed text, and the trust decision with its answer mark.
//
// The signed text of a reply is
//   "vesk-answer/1\n" PURPOSE "\n" NONCE "\n" jsNum(at) "\n" Canonical(reply
//   without its top-level "signed")
// and reply.signed = {"v": 1, "sig": Base64 of the Ed25519 signature, "at":
// an integer}. Unsigned and badly signed replies are trusted until the answer
// mark names the key; the first correctly signed reply writes the mark.
//
// Thread safety: one thread; the mark file has no lock (runs at the same time
// write the same content).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "env/env.h"
#include "jsjson/value.h"

namespace trainhelper {

// 32 lower-case hex digits from 16 bytes of the system's secure random
// source.
[[nodiscard]] std::string newNonce();

// VESK_ANSWER_MARK; else VESK_PLAN_CACHE + ".signed"; else the helper folder
// joined with ".answers-signed" (the bare name when the folder is empty).
[[nodiscard]] std::string signedMarkFile(const Env& env);

// The signed text over which reply.signed.sig is a signature.
[[nodiscard]] std::string signedText(std::string_view purpose, std::string_view nonce, double at,
                                     const jsjson::V* reply);

// "unsigned" (no truthy "signed"), "signed" (a valid signature by the key in
// keyText over the signed text) or "bad" (everything else). Never fails.
[[nodiscard]] std::string checkSigned(std::string_view purpose, std::string_view nonce,
                                      const jsjson::V* reply, std::string_view keyText);

// Whether the reply may be acted on: always when keyText names no usable
// key; otherwise unless the reply isn't correctly signed and the answer mark
// holds this key's identifier, which is the error: "the reply is unsigned
// while the answer mark MARK demands a signature" ("badly signed" for a
// "bad" reply). A correctly signed reply (re)writes a mark that doesn't hold
// the identifier; write failures are ignored.
[[nodiscard]] Result<> checkTrust(std::string_view purpose, std::string_view nonce,
                                  const jsjson::V* reply, const Env& env, std::string_view keyText);

// checkTrust as a yes or no.
[[nodiscard]] bool trustAnswer(std::string_view purpose, std::string_view nonce,
                               const jsjson::V* reply, const Env& env, std::string_view keyText);

}  // namespace trainhelper
