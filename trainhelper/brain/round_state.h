// The two state values that the brain decides a train round from: the pick
// state (from the queue text of waiting changes) and the red state (from the
// files of a round folder). Both are built and returned; nothing here talks to
// the network or writes anything.
//
// Member order is insertion order; the canonical writer orders them on the
// wire. The helper runs on one thread; values come from the jsjson arena.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "jsjson/value.h"

namespace trainhelper::brain {

// {"queued": [{"id","fast","after"}...], "maxBatch", "gather", "now"}.
// A max batch that converts to 0 or NaN (or is not given) becomes 8; a gather
// that converts to NaN or an infinity (or is not given) becomes 180. Queue
// lines whose first word is no change ID are skipped. Never fails.
[[nodiscard]] jsjson::V* pickState(std::string_view queue, std::string_view maxBatch,
                                   bool maxBatchGiven, std::string_view gather, bool gatherGiven,
                                   std::int64_t now);

// {"ids", "fails", "base", "cut", "touched"[, "named"][, "rerunOff"][, "rerun"]}
// from the round folder dir. Missing entries read as empty lists, false flags
// or absent members; an entry that exists but can't be read (a folder where a
// file was expected) is the error, and no value is given.
//
// An ID names a file in dir/touched only when it is one plain file name: an
// ID holding "/" or a NUL byte, or being "." or "..", reads as an ID without a
// file (an empty array), so no ID reaches outside that folder.
[[nodiscard]] Result<jsjson::V*> redState(const std::string& dir);

// Whether id may name a file inside the folder "touched" (see redState).
[[nodiscard]] bool isPlainFileName(std::string_view id);

}  // namespace trainhelper::brain
