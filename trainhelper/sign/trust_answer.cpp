#include <cstdint>

#include "env/files.h"
#include "sign/answer_key.h"
#include "sign/signed_answer.h"

namespace trainhelper {

namespace {

// The length of the Unicode white space character that starts (forward) or
// ends (backward) s, or 0.
std::size_t spaceAt(std::string_view s, bool forward) {
  static constexpr std::string_view kMultiByte[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  if (s.empty()) return 0;
  char c = forward ? s.front() : s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByte) {
    if (forward ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (std::size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string signedMarkFile(const Env& env) {
  std::string mark = env.get("VESK_ANSWER_MARK");
  if (!mark.empty()) return mark;
  std::string cache = env.get("VESK_PLAN_CACHE");
  if (!cache.empty()) return cache + ".signed";
  return inFolder(env.here, ".answers-signed");
}

bool trustAnswer(std::string_view purpose, std::string_view nonce, const jsjson::V* reply,
                 const Env& env, std::string_view keyText) {
  if (keyText.empty()) return true;
  auto id = answerKeyID(keyText);
  if (!id) return true;
  const std::string mark = signedMarkFile(env);
  const std::string verdict = checkSigned(purpose, nonce, reply, keyText);
  auto content = readFile(mark);
  const bool markNamesKey = content && trimSpace(*content) == *id;
  if (verdict != "signed") return !markNamesKey;
  if (!markNamesKey) {
    std::string folder = folderOf(mark);
    if (!folder.empty()) (void)makeFolders(folder, 0777);
    (void)replaceFile(mark, *id + "\n", 0666);
  }
  return true;
}

}  // namespace trainhelper
