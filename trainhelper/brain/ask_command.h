// The ask command: the brain's own decision for one step of the train or of
// an automatic deploy, printed as decision lines; no local rule behind it.
//
//   ask pick [max batch [gather s]]   queue text on standard input
//   ask red <dir>                     the round folder dir
//   ask deploy-auto                   one JSON value on standard input
//
// Exit codes: 0 decision printed; 2 no usable decision (unreadable input,
// round folder not creatable or unreadable, input not JSON, no trusted
// answer, an answer that does not render); 64 arguments fit no form, with
// the usage text on standard error.
#pragma once

#include <string>
#include <vector>

namespace trainhelper::brain {

// args: the arguments after "ask".
int askMain(const std::vector<std::string>& args);

}  // namespace trainhelper::brain
