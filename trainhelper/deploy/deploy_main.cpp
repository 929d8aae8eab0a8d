/*
 * Hands the arguments to the handler whose table row matches the sub-command word.
 */
#include "deploy/deploy.h"
#include "run/forms.h"

namespace trainhelper::deploy {
namespace {

// A new sub-command needs a row here and its word in the usage text.
constexpr form kForms[] = {
    {"stages", deployStages}, {"stages-refresh", deployStagesRefresh},
    {"ready", deployReady},   {"reuse", deployReuse},
    {"upload", deployUpload},
};

}  // namespace

int deployMain(const std::vector<std::string>& args) {
  return dispatchForms(
      {kForms, "usage: vesk-train-helper deploy stages|stages-refresh|ready|reuse|upload \u2026\n",
       false},
      args);
}

}  // namespace trainhelper::deploy
