// One question to the brain: a signed HTTPS post and its trusted answer.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "env/env.h"
#include "env/post.h"
#include "jsjson/value.h"

namespace trainhelper {

// The brain's two paths: train rounds (steps "pick" and "red") and deploy
// plans (steps "auto" and "stages").
inline constexpr std::string_view kRoundPath = "/api/veskpod/train/round";
inline constexpr std::string_view kPlanPath = "/api/veskpod/deploy/plan";

// The ways a question ends without an answer, in the order they are met.
enum class askMiss {
  noConfiguration,  // no runner configuration file holds a JSON object
  noToken,          // the configuration objects found have no truthy token
  postFailed,       // the post couldn't be made, or reading its reply failed
  status,           // a status other than 200
  notJSON,          // the body is no JSON object or array
  notTrusted,       // not correctly signed while the answer mark demands it
  noAnswer,         // the reply's "answer" is null or missing
};

struct askFailure {
  askMiss reason;
  // For a person, never holding the token: "status 500", "post failed: post
  // https://host/api/veskpod/train/round: Connection refused", ...
  std::string message;
};

// Posts {token, protocol 1, step, state, nonce} to the server base followed
// by path through via and gives the reply's "answer" when the reply is
// trusted; otherwise the failure. Makes at most one post. Prints nothing,
// unless VESK_TRAIN_DEBUG is "1" (env/debug.h): then one line names the
// configuration file and the server, and one line says why there is no
// answer ("brain not used: MESSAGE").
[[nodiscard]] Result<jsjson::V*, askFailure> ask(const Env& env, std::string_view step,
                                                 jsjson::V* state, std::string_view path,
                                                 poster& via = httpsPoster());

}  // namespace trainhelper
