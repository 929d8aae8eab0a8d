// Shared by the brain request tests: one ask() in a child process.
#pragma once

#include <gtest/gtest.h>

#include "test_brain.h"

namespace trainhelper::testing {

inline const char* const kRoundPath = "/api/veskpod/train/round";
inline const char* const kPlanPath = "/api/veskpod/deploy/plan";

// Runs the ask driver: ask(step, state, path) with the world's environment.
// Checks on the way that the token is nowhere in what the helper printed.
inline ProcessResult askOnce(const HelperWorld& world, const std::string& path = kRoundPath,
                             const std::string& step = "pick", const std::string& state = "") {
  std::vector<std::string> args{step, path};
  if (!state.empty()) args.push_back(state);
  ProcessResult r = world.run(args, {}, VESK_ASK_DRIVER_BIN);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("test-token"), std::string::npos) << r.out;
  return r;
}

}  // namespace trainhelper::testing
