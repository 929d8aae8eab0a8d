// Running the built helper's deploy command in the deploy tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace trainhelper::testing {

// Runs `vesk-train-helper deploy ARGS...` with only the variables given, in
// the folder cwd when it is not empty.
inline ProcessResult runDeploy(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {},
                               const std::string& cwd = {}) {
  std::vector<std::string> all{"deploy"};
  all.insert(all.end(), args.begin(), args.end());
  return runProcess(VESK_HELPER_BIN, all, env, {}, cwd);
}

// Puts a unix socket file at path: a name that exists but that no one, not
// even root, can open as a file.
inline void makeSocketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  ASSERT_EQ(rc, 0) << path;
}

}  // namespace trainhelper::testing
