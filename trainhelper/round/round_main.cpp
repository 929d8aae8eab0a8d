/*
 * Routes the "round" forms through the shared dispatcher; usageWithoutWord keeps its default, so a
 * bare "round" shows the usage text.
 */
#include "round/round.h"
#include "run/forms.h"

namespace trainhelper::round {
namespace {

constexpr form kForms[] = {
    {"red", roundRed},
    {"pick", roundPick},
};

}  // namespace

int roundMain(const std::vector<std::string>& args) {
  return dispatchForms(
      {kForms,
       "usage: vesk-train-helper round pick <max batch> [ids \u2026] | round red <dir> <act>\n"},
      args);
}

}  // namespace trainhelper::round
