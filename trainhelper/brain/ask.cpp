/*
 * Turns one step and its state into a single post and hands back the reply's "answer" member.
 * question() is a chain of checks that stops at the first failure with an askMiss reason, and
 * nothing is posted without a token. ask() wraps it so that a failure at any of them is reported
 * to the debug output in one place.
 */
#include "brain/ask.h"

#include "brain/timeout.h"
#include "env/debug.h"
#include "env/runner_config.h"
#include "jsjson/writer.h"
#include "sign/answer_key.h"
#include "sign/signed_answer.h"

namespace trainhelper {

using namespace jsjson;

namespace {

std::unexpected<askFailure> without(askMiss reason, std::string message) {
  return std::unexpected(askFailure{reason, std::move(message)});
}

Result<V*, askFailure> question(const Env& env, std::string_view step, V* state,
                                std::string_view path, poster& via) {
  auto found = findRunnerConfig(env.home);
  if (!found) {
    const bool tokenless = found.error().miss == configMiss::noToken;
    return without(tokenless ? askMiss::noToken : askMiss::noConfiguration,
                   std::move(found.error().message));
  }
  V* token = Get(found->config, "token");
  // Goes into both the request and the trust check, which ties the reply to this question.
  const std::string nonce = newNonce();
  const std::string base = serverOf(env.here, env.home, found->config);
  const auto limit = requestTimeout(env.get("VESK_TRAIN_BRAIN_TIMEOUT_MS"));
  debugLine(env, "configuration " + found->path + ", server " + base);

  V* request = Obj();
  Set(request, "token", token);
  Set(request, "protocol", Num(1));
  Set(request, "step", Str(std::string(step)));
  Set(request, "state", state);  // an absent state is written null
  Set(request, "nonce", Str(nonce));

  auto sent = via.send(base + std::string(path), Stringify(request), limit);
  if (!sent) return without(askMiss::postFailed, "post failed: " + sent.error());
  // Checked before err, so a 500 whose body broke off counts as status, not as postFailed.
  if (sent->status != 200)
    return without(askMiss::status, "status " + std::to_string(sent->status));
  if (sent->err) return without(askMiss::postFailed, "post failed: " + *sent->err);
  V* answer = json(*sent);
  if (answer == nullptr) return without(askMiss::notJSON, "the reply is not JSON");
  // A bare 5 parses as JSON, yet it is refused here as notJSON.
  if (!IsObj(answer) && !IsArr(answer)) {
    return without(askMiss::notJSON, "the reply is not a JSON object or array");
  }
  // kPlanPath gives "deploy/plan"; a path with another ending is checked as "train/round".
  const std::string_view purpose = path.ends_with("/deploy/plan") ? "deploy/plan" : "train/round";
  if (auto trusted = checkTrust(purpose, nonce, answer, env, answerKeyText()); !trusted) {
    return without(askMiss::notTrusted, std::move(trusted.error()));
  }
  V* result = Get(answer, "answer");
  // Only null or a missing member ends here; false, 0 and an empty text are returned as answers.
  if (Nullish(result)) return without(askMiss::noAnswer, "the reply has no answer");
  return result;
}

}  // namespace

Result<V*, askFailure> ask(const Env& env, std::string_view step, V* state, std::string_view path,
                           poster& via) {
  auto answer = question(env, step, state, path, via);
  if (!answer) debugLine(env, "brain not used: " + answer.error().message);
  return answer;
}

}  // namespace trainhelper
