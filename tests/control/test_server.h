// The real vesk-mesh-control as a child process of a test: a fresh state
// folder, `serve` started and stopped, and the short commands run to the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace controltest {

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program with the arguments to the end.
CommandResult runControl(const std::vector<std::string>& args);
// The same as the user and group uid and gid without supplementary groups
// (the test must run as root to switch).
CommandResult runControlAs(uid_t uid, gid_t gid, const std::vector<std::string>& args);

class TestServer {
 public:
  // Makes a state folder under the test's temporary folder.
  TestServer();
  ~TestServer();  // kills a server still running, removes the folder
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts `serve --listen 127.0.0.1:0 --state DIR --allow-loopback-endpoints`
  // with the extra arguments
  // and environment ("NAME=VALUE"), and waits until it listens.
  void start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {});
  // The signal (default SIGTERM), then the exit status.
  int stop(int signal = 15);
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // start() tells the server that its standard error is the journal
  // (JOURNAL_STREAM names the log file) when this is set first.
  bool journal = false;
  // start() passes --allow-loopback-endpoints unless this is cleared first.
  bool loopbackEndpoints = true;
  // Serve and run the short commands on `other`'s state folder (a second
  // server of the same network); call before start().
  void shareStateWith(const TestServer& other) { dir_ = other.dir_; }
  // Where the network is kept instead of the state folder ("--store", URL):
  // given to serve and to the short commands; set before start().
  std::vector<std::string> storeArgs;
  [[nodiscard]] const std::string& stateDir() const { return dir_; }
  [[nodiscard]] std::string log() const;

  // The short commands on this state folder.
  std::string authkey(const std::vector<std::string>& options = {});  // the new join key
  CommandResult command(const std::string& name, const std::vector<std::string>& words = {});

 private:
  std::string root_;
  std::string dir_;
  std::string logPath_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace controltest
