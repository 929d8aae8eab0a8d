// Real processes for the tests: run one to its end, or keep one in the
// background and talk to it through signals and its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mesh::testing {

// Environment changes for a child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Finished {
  int code = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv with the changed environment, stdin fed from `input`; waits.
// With keepInputOpen, standard input stays open (without more data) until the
// program has ended.
Finished runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                    const std::string& input = "", bool keepInputOpen = false);

// Runs argv with its standard output on a pipe that nobody reads any more
// (the reader is gone before the program starts) and SIGPIPE at its default
// action; gives the exit status and standard error.
Finished runWithClosedOutput(const std::vector<std::string>& argv, const EnvChanges& env = {});

// A program running in the background with its standard error in a file.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& logPath,
             const EnvChanges& env = {});
  ~Background();  // SIGKILL when still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const;
  // Waits until the log holds `text`; false when the process ended or the
  // limit passed first.
  bool waitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  void signal(int sig);
  // The exit status (or 128 + signal) once the process has ended.
  std::optional<int> exited();
  // Waits for the end; the exit status, or 128 + signal.
  int wait();

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  std::optional<int> status_;
};

// The binaries under test.
std::string meshBin();
std::string controlBin();
// A new join key from the control server whose state folder is `state`
// (empty when `authkey` fails).
std::string newAuthKey(const std::string& state);
// A fresh folder below the system's temporary folder.
std::string tempFolder(const std::string& tag);
// A fresh folder that is removed with everything in it at the end of scope.
struct TempDir {
  explicit TempDir(const std::string& tag) : path(tempFolder(tag)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};
// A port on 127.0.0.1 free for both TCP and UDP at the moment of the call.
int freePort();

}  // namespace mesh::testing
