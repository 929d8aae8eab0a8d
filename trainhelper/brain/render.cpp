/*
 * Checks an answer object and turns it into decision lines, appending to one text that starts with
 * "do" and the answer's word. render sends the step "pick" to renderPick and any other step to
 * renderRed, while renderAuto handles automatic deploys by itself. A broken rule ends in fail(),
 * and the half-built text is dropped with the local string that holds it. Red answers also put
 * their string lists into files of dir, and the outcome of those writes doesn't affect the result.
 */
#include "brain/render.h"

#include <cmath>
#include <vector>

#include "brain/text_match.h"
#include "env/files.h"
#include "jsjson/number.h"

namespace trainhelper::brain {
namespace {

using jsjson::V;

// The answer's "do" text, or nullptr when the answer is no object with a
// string "do".
const std::string* doWord(const V* answer) {
  if (!jsjson::IsObj(answer)) return nullptr;
  const V* word = jsjson::Get(answer, "do");
  return jsjson::IsStr(word) ? &word->s : nullptr;
}

// Writes a string list (or, for nullptr, the empty list) as file name of dir:
// each string followed by one line feed. A failed write is ignored.
void writeList(const std::string& dir, std::string_view name, const V* list) {
  // A null or empty list still replaces the file with an empty one, so strings from an earlier
  // answer don't linger.
  std::string text;
  if (list != nullptr) {
    for (const V* item : list->arr) {
      text += item->s;
      text += '\n';
    }
  }
  (void)replaceFile(inFolder(dir, name), text, 0666);
}

bool isOneOf(const V* value, std::initializer_list<std::string_view> words) {
  if (!jsjson::IsStr(value)) return false;
  for (std::string_view word : words) {
    if (value->s == word) return true;
  }
  return false;
}

bool isWholeNotNegative(const V* value) {
  return jsjson::isInteger(value) && !(value->n < 0);
}

void addLine(std::string& text, std::string_view key, std::string_view value) {
  // The line feed goes in front, so text must already hold its "do" line and no final line feed is
  // left: "do fast" plus the IDs 12 and 15 becomes "do fast", then "ids 12 15".
  text.push_back('\n');
  text.append(key);
  text.push_back(' ');
  text.append(value);
}

rendered fail() {
  return {};
}

rendered renderPick(const V* answer, std::string_view word, std::string text) {
  if (word == "idle") return {std::move(text), true};
  if (word != "fast" && word != "batch") return fail();
  const V* ids = jsjson::Get(answer, "ids");
  if (!isIDList(ids) || ids->arr.empty()) return fail();
  addLine(text, "ids", joinList(ids, " "));
  if (word == "batch") {
    const V* secs = jsjson::Get(answer, "gatherSecs");
    // isfinite rules out NaN and the infinities, which have no usable whole number; 90.7 passes
    // and is written as "gather 90".
    if (!jsjson::IsNum(secs) || !std::isfinite(secs->n) || secs->n < 0) return fail();
    addLine(text, "gather", jsjson::jsNum(std::floor(secs->n)));
  }
  return {std::move(text), true};
}

// The row of a red answer: its lines (after "do") and its file.
bool renderRedRow(const V* answer, std::string_view word, const std::string& dir,
                  std::string& text) {
  // The two member names serve as the line keys too. Both lists are checked before either line is
  // added; empty ones are accepted here, unlike the ids of a pick.
  auto pair = [&](std::string_view a, std::string_view b) {
    const V* first = jsjson::Get(answer, a);
    const V* second = jsjson::Get(answer, b);
    if (!isIDList(first) || !isIDList(second)) return false;
    addLine(text, a, joinList(first, " "));
    addLine(text, b, joinList(second, " "));
    return true;
  };
  if (word == "pass") {
    const V* note = jsjson::Get(answer, "note");
    if (!isOneOf(note, {"main_already_red", "main_red_rerun"})) return false;
    addLine(text, "note", note->s);
    return true;
  }
  if (word == "halve") return pair("first", "second");
  if (word == "point") return pair("suspects", "others");
  if (word == "rerun") {
    const V* files = jsjson::Get(answer, "files");
    if (!isList(files) || files->arr.empty()) return false;
    writeList(dir, "rerun-files-ask", files);
    return true;
  }
  if (word == "fail_one") {
    const V* kind = jsjson::Get(answer, "kind");
    if (!isOneOf(kind, {"alone", "adds"})) return false;
    addLine(text, "kind", kind->s);
    const V* added = jsjson::Get(answer, "added");
    // A missing or null list empties the file "added" instead of leaving the previous one in
    // place.
    if (jsjson::Nullish(added)) {
      writeList(dir, "added", nullptr);
    } else if (isList(added)) {
      writeList(dir, "added", added);
    }
    return true;
  }
  return word == "regate_full";
}

rendered renderRed(const V* answer, std::string_view word, const std::string& dir,
                   std::string text) {
  if (!renderRedRow(answer, word, dir, text)) return fail();
  // addBase is optional with every red word; without it the file "add-base" isn't touched.
  if (const V* addBase = jsjson::Get(answer, "addBase"); addBase != nullptr) {
    if (!isList(addBase)) return fail();
    writeList(dir, "add-base", addBase);
  }
  return {std::move(text), true};
}

}  // namespace

bool isList(const V* value) {
  if (!jsjson::IsArr(value)) return false;
  for (const V* item : value->arr) {
    if (!jsjson::IsStr(item)) return false;
  }
  return true;
}

// An ID holds no space or line feed, so joined IDs stay on one line and can be split apart again
// at the spaces.
bool isIDList(const V* value) {
  if (!isList(value)) return false;
  for (const V* item : value->arr) {
    if (!isID(item->s)) return false;
  }
  return true;
}

std::string joinList(const V* list, std::string_view sep) {
  std::string out;
  if (list == nullptr) return out;
  for (std::size_t i = 0; i < list->arr.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(list->arr[i]->s);
  }
  return out;
}

rendered render(std::string_view step, const V* answer, const std::string& dir) {
  const std::string* word = doWord(answer);
  if (word == nullptr) return fail();
  std::string text = "do " + *word;
  if (step == "pick") return renderPick(answer, *word, std::move(text));
  return renderRed(answer, *word, dir, std::move(text));
}

rendered renderAuto(const V* answer) {
  const std::string* word = doWord(answer);
  if (word == nullptr) return fail();
  std::string text = "do " + *word;
  if (*word == "none" || *word == "deploy" || *word == "ride_along") return {std::move(text), true};
  std::string_view key;
  if (*word == "wait" || *word == "gate_wait") {
    key = "until";
  } else if (*word == "retry_died" || *word == "give_up_died") {
    key = "n";
  } else {
    return fail();
  }
  // Both kinds of answer share this check: "wait" with until 1700 gives "until 1700", while -1 or
  // 2.5 fails.
  const V* number = jsjson::Get(answer, key);
  if (!isWholeNotNegative(number)) return fail();
  addLine(text, key, jsjson::jsNum(number->n));
  return {std::move(text), true};
}

}  // namespace trainhelper::brain
