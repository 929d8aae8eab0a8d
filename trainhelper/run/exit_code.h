// The helper's exit codes, which the runner's scripts test.
#pragma once

namespace trainhelper {

inline constexpr int kExitDecided = 0;       // a decision printed
inline constexpr int kExitNoDecision = 2;    // no decision; an unexpected failure inside ask
inline constexpr int kExitBrokenStages = 3;  // a brain's stage list that breaks the stage graph
inline constexpr int kExitUsage = 64;        // a command line that fits no form
inline constexpr int kExitInternal = 70;     // an unexpected failure inside round or deploy

}  // namespace trainhelper
