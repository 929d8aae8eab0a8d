/*
 * Decides whether a reply may be acted on, using a mark file as memory between runs. Until the
 * mark names the current key, unsigned and badly signed replies pass; the first correctly signed
 * one writes the key's identifier, and from then on they fail.
 */
#include "env/files.h"
#include "env/white_space.h"
#include "sign/answer_key.h"
#include "sign/signed_answer.h"

namespace trainhelper {

std::string signedMarkFile(const Env& env) {
  std::string mark = env.get("VESK_ANSWER_MARK");
  // A variable set to the empty string falls through like an unset one.
  if (!mark.empty()) return mark;
  std::string cache = env.get("VESK_PLAN_CACHE");
  if (!cache.empty()) return cache + ".signed";
  return inFolder(env.here, ".answers-signed");
}

Result<> checkTrust(std::string_view purpose, std::string_view nonce, const jsjson::V* reply,
                    const Env& env, std::string_view keyText) {
  if (keyText.empty()) return {};
  auto id = answerKeyID(keyText);
  if (!id) return {};
  const std::string mark = signedMarkFile(env);
  const std::string verdict = checkSigned(purpose, nonce, reply, keyText);
  auto content = readFile(mark);
  // An unreadable mark counts as not naming the key. Trimming is needed because the mark is
  // written with a final newline.
  const bool markNamesKey = content && trimSpace(*content) == *id;
  if (verdict != "signed") {
    if (!markNamesKey) return {};
    return fail(std::string("the reply is ") + (verdict == "bad" ? "badly signed" : "unsigned") +
                " while the answer mark " + mark + " demands a signature");
  }
  // Another key's identifier is overwritten here, so a changed key starts lenient again until its
  // first signed reply.
  if (!markNamesKey) {
    std::string folder = folderOf(mark);
    if (!folder.empty()) (void)makeFolders(folder, 0777);
    (void)replaceFile(mark, *id + "\n", 0666);
  }
  return {};
}

bool trustAnswer(std::string_view purpose, std::string_view nonce, const jsjson::V* reply,
                 const Env& env, std::string_view keyText) {
  return checkTrust(purpose, nonce, reply, env, keyText).has_value();
}

}  // namespace trainhelper
