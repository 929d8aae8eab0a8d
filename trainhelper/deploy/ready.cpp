// The "ready" sub-command: what the hosting target's deployment state means.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "deploy/deploy.h"
#include "deploy/stages.h"
#include "deploy/whole_number.h"
#include "env/stdio_text.h"
#include "run/exit_code.h"

namespace trainhelper::deploy {
namespace {

using std::string_view_literals::operator""sv;

// State words, compared exactly: "vercel" (or empty) first, every other name second.
constexpr std::array kVercelReady = {"Ready"sv, "READY"sv};
constexpr std::array kVercelFailed = {"Error"sv, "ERROR"sv, "Canceled"sv, "CANCELED"sv};
// Only the capitalised spelling counts here, so "READY" is no match for these targets.
constexpr std::array kOtherReady = {"Ready"sv};
constexpr std::array kOtherFailed = {"Error"sv, "Canceled"sv};

bool among(std::span<const std::string_view> words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

int deployReady(const std::vector<std::string>& args) {
  if (args.size() < 4) return kExitUsage;
  auto count = wholeNumber(args[2]);
  auto limit = wholeNumber(args[3]);
  // Both counters are parsed before the state is looked at, so a bad number ends in the usage code
  // even for a ready state.
  if (!count || !limit) return kExitUsage;
  const std::string& target = args[0];
  const std::string& state = args[1];
  const bool vercel = isVercel(target);
  using words = std::span<const std::string_view>;
  const words ready = vercel ? words(kVercelReady) : words(kOtherReady);
  const words failed = vercel ? words(kVercelFailed) : words(kOtherFailed);
  const char* word = "unknown\n";
  // The state is tested before the counter, so a finished deployment is reported even when the
  // limit is reached. With limit 5 and a state in neither list, count 4 gives "wait" and count 5
  // gives "timeout"; an empty state at count 5 stays "unknown".
  if (among(ready, state)) {
    word = "ready\n";
  } else if (among(failed, state)) {
    word = "failed\n";
  } else if (*count < *limit) {
    word = "wait\n";
  } else if (!state.empty()) {
    word = "timeout\n";
  }
  (void)writeOut(word);
  return kExitDecided;
}

}  // namespace trainhelper::deploy
