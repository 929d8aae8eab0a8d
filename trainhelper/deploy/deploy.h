// The `deploy` command and its sub-commands. Each sub-command takes the
// arguments after its sub-word, writes its answer lines to standard output
// and gives the exit code; 64 with nothing printed when the arguments don't
// fit.
#pragma once

#include <string>
#include <vector>

namespace trainhelper::deploy {

// deploy stages|stages-refresh|ready|reuse|upload ...: args are the
// arguments after "deploy"; no sub-word gives 64 alone, an unknown one also
// writes the usage text to standard error.
int deployMain(const std::vector<std::string>& args);

// target folder: "src brain|plain" and "stages ..." lines; 0.
int deployStages(const std::vector<std::string>& args);
// target folder: asks the brain for the target's list and keeps it in the
// folder's stage file; 0 kept, 2 nothing kept, 3 a list that breaks the graph.
int deployStagesRefresh(const std::vector<std::string>& args);
// gate-folder commit name lock settings: a reason the kept build can't be
// used, or an empty line.
int deployReuse(const std::vector<std::string>& args);
// target state count limit: "ready", "failed", "wait", "timeout" or "unknown".
int deployReady(const std::vector<std::string>& args);
// exit-code log-switch log-file offset: "done", "retry" or "stop".
int deployUpload(const std::vector<std::string>& args);

}  // namespace trainhelper::deploy
