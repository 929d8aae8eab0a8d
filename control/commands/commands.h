// The commands of vesk-mesh-control, each taking the words after its name.
// They print their results on standard output and their failures, as one
// "vesk-mesh-control: ..." line, on standard error, and give the exit status:
// 0 done, 1 failed, 2 a command line that does not fit.
#pragma once

#include <string>
#include <vector>

namespace control {

using Args = std::vector<std::string>;

int cmdServe(const Args& args);
int cmdAuthkey(const Args& args);
int cmdKeys(const Args& args);
int cmdRevoke(const Args& args);
int cmdNodes(const Args& args);
int cmdApprove(const Args& args);
int cmdRemove(const Args& args);
int cmdAdminToken(const Args& args);
int cmdLog(const Args& args);
int cmdTag(const Args& args);
int cmdPolicy(const Args& args);
int cmdIssuer(const Args& args);

// Dispatches argv[1] to its command; prints the usage for anything else.
int controlMain(int argc, char** argv);

}  // namespace control
