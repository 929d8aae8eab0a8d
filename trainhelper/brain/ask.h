// One question to the brain: a signed HTTPS post and its trusted answer.
#pragma once

#include <string_view>

#include "env/env.h"
#include "jsjson/value.h"

namespace trainhelper {

// The brain's two paths: train rounds (steps "pick" and "red") and deploy
// plans (steps "auto" and "stages").
inline constexpr std::string_view kRoundPath = "/api/veskpod/train/round";
inline constexpr std::string_view kPlanPath = "/api/veskpod/deploy/plan";

// Posts {token, protocol 1, step, state, nonce} to the server base followed
// by path and gives the reply's "answer" when the reply is trusted; nullptr
// (nothing) on every failure. Prints nothing, makes at most one post.
[[nodiscard]] jsjson::V* ask(const Env& env, std::string_view step, jsjson::V* state,
                             std::string_view path);

}  // namespace trainhelper
