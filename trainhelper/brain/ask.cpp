#include "brain/ask.h"

#include "brain/timeout.h"
#include "env/post.h"
#include "jsjson/writer.h"
#include "sign/answer_key.h"
#include "sign/signed_answer.h"

namespace trainhelper {

using namespace jsjson;

jsjson::V* ask(const Env& env, std::string_view step, jsjson::V* state, std::string_view path) {
  V* config = runnerConfig(env.here, env.home);
  if (config == nullptr) return nullptr;
  V* token = Get(config, "token");
  if (!Truthy(token)) return nullptr;
  const std::string nonce = newNonce();
  const std::string base = serverOf(env.here, env.home, config);
  const auto limit = requestTimeout(env.get("VESK_TRAIN_BRAIN_TIMEOUT_MS"));

  V* request = Obj();
  Set(request, "token", token);
  Set(request, "protocol", Num(1));
  Set(request, "step", Str(std::string(step)));
  Set(request, "state", state);  // an absent state is written null
  Set(request, "nonce", Str(nonce));

  auto sent = post(base + std::string(path), Stringify(request), limit);
  if (!sent || sent->status != 200) return nullptr;
  V* answer = json(*sent);
  if (!IsObj(answer) && !IsArr(answer)) return nullptr;
  const std::string_view purpose = path.ends_with("/deploy/plan") ? "deploy/plan" : "train/round";
  if (!trustAnswer(purpose, nonce, answer, env, answerKeyText())) return nullptr;
  V* result = Get(answer, "answer");
  return Nullish(result) ? nullptr : result;
}

}  // namespace trainhelper
