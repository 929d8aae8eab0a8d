/*
 * Gathers scattered text inputs into one value object for a decision. pickState parses the queue
 * lines through queueEntry and replaces unusable numbers by defaults, so it has no failing path.
 * redState reads the folder's files one after another and returns the first read error, so a
 * caller gets either a complete state or none.
 */
#include "brain/round_state.h"

#include <cmath>
#include <vector>

#include "brain/text_match.h"
#include "env/env.h"
#include "env/files.h"
#include "env/split.h"
#include "env/white_space.h"
#include "jsjson/number.h"

namespace trainhelper::brain {
namespace {

using jsjson::V;

bool firstIsOne(const std::vector<std::string>& list) {
  return !list.empty() && list[0] == "1";
}

V* queueEntry(std::string_view line) {
  // Missing words count as false: "12 1" gives id "12", fast true and after false.
  std::vector<std::string> words = splitSpaceRunsKeepEnds(trimSpace(line));
  if (!isID(words[0])) return nullptr;
  bool fast = words.size() > 1 && words[1] == "1";
  bool after = words.size() > 2 && words[2] == "1";
  return jsjson::Obj({{"id", jsjson::Str(words[0])},
                      {"fast", jsjson::Bool(fast)},
                      {"after", jsjson::Bool(after)}});
}

}  // namespace

bool isPlainFileName(std::string_view id) {
  // A path passed to the system ends at its first NUL, so an ID holding one would name a different
  // file.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

V* pickState(std::string_view queue, std::string_view maxBatch, bool maxBatchGiven,
             std::string_view gather, bool gatherGiven, std::int64_t now) {
  std::vector<V*> queued;
  for (const std::string& line : splitLinesDropEmptyStripCR(queue)) {
    if (V* entry = queueEntry(line)) queued.push_back(entry);
  }
  // NaN stands for "not given", so one test covers both cases. "0" and "abc" become 8, but a
  // negative number stays as it is.
  double batch = maxBatchGiven ? jsjson::jsToNumber(maxBatch) : std::nan("");
  if (batch == 0 || std::isnan(batch)) batch = 8;
  double secs = gatherGiven ? jsjson::jsToNumber(gather) : std::nan("");
  // Unlike the batch, 0 is kept here.
  if (!std::isfinite(secs)) secs = 180;
  return jsjson::Obj({{"queued", jsjson::Arr(std::move(queued))},
                      {"maxBatch", jsjson::Num(batch)},
                      {"gather", jsjson::Num(secs)},
                      {"now", jsjson::Num(static_cast<double>(now))}});
}

Result<V*> redState(const std::string& dir) {
  auto ids = readLines(inFolder(dir, "ids"));
  if (!ids) return fail(ids.error());

  V* touched = jsjson::Obj();
  const std::string touchedDir = inFolder(dir, "touched");
  for (const std::string& id : *ids) {
    std::vector<std::string> entries;
    // An ID that can't name a file still gets its member, with an empty list, so each listed ID
    // has a key in touched.
    if (isPlainFileName(id)) {
      auto read = readLines(inFolder(touchedDir, id));
      if (!read) return fail(read.error());
      entries = std::move(*read);
    }
    jsjson::Set(touched, id, jsjson::StrList(entries));
  }

  auto fails = readLines(inFolder(dir, "fails"));
  if (!fails) return fail(fails.error());
  auto base = readLines(inFolder(dir, "base"));
  if (!base) return fail(base.error());
  auto cut = readLines(inFolder(dir, "cut"));
  if (!cut) return fail(cut.error());

  V* state = jsjson::Obj({{"ids", jsjson::StrList(*ids)},
                          {"fails", jsjson::StrList(*fails)},
                          {"base", jsjson::StrList(*base)},
                          {"cut", jsjson::Bool(firstIsOne(*cut))},
                          {"touched", touched}});

  // An existing but empty file gives an empty list, which differs from the member being absent
  // when there is no file.
  if (const std::string named = inFolder(dir, "named"); exists(named)) {
    auto list = readLines(named);
    if (!list) return fail(list.error());
    jsjson::Set(state, "named", jsjson::StrList(*list));
  }
  if (exists(inFolder(dir, "rerun-off"))) jsjson::Set(state, "rerunOff", jsjson::Bool(true));
  // rerun-ran alone decides whether the member appears; its first line then only sets the ran
  // flag, so "0" gives a rerun with ran false.
  if (const std::string ran = inFolder(dir, "rerun-ran"); exists(ran)) {
    auto files = readLines(inFolder(dir, "rerun-files"));
    if (!files) return fail(files.error());
    auto ranLines = readLines(ran);
    if (!ranLines) return fail(ranLines.error());
    auto mainred = readLines(inFolder(dir, "rerun-mainred"));
    if (!mainred) return fail(mainred.error());
    jsjson::Set(state, "rerun",
                jsjson::Obj({{"files", jsjson::StrList(*files)},
                             {"ran", jsjson::Bool(firstIsOne(*ranLines))},
                             {"mainred", jsjson::StrList(*mainred)}}));
  }
  return state;
}

}  // namespace trainhelper::brain
