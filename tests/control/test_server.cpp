/*
 * Runs the control program in child processes: short commands to their end with both output
 * streams captured, and the server in the background with its standard error going to a log file.
 * Both ways fork and finish in execControl. start() reads the log back to learn the port, and
 * stop() or the destructor kills and reaps the child. pid_ ties these together: it is positive
 * while a child is held and -1 when start() may run.
 */
#include "test_server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace controltest {

namespace {

// On a pipe this ends only when every write end is closed, so the parent has to close its own
// copies before calling it.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// If execv fails, the child leaves with 127 through _exit, which skips the exit handlers and stdio
// buffers copied from the test process.
[[noreturn]] void execControl(const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
  // putenv keeps the pointer instead of copying the text, so the strings in env must live until
  // execv.
  for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VESK_CONTROL_BIN));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(VESK_CONTROL_BIN, argv.data());
  ::_exit(127);
}

}  // namespace

namespace {

// Runs the program to the end; the child first becomes user uid (when
// given) and then runs the program.
CommandResult runControlWith(const std::vector<std::string>& args, std::optional<uid_t> uid,
                             gid_t gid) {
  int out[2];
  int err[2];
  // The copies dup2 makes on 1 and 2 lose the close-on-exec flag and survive execv, while the
  // original ends close. The program thus holds no stray write end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The order matters: setgroups and setgid need the privileges that setuid gives up.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0)) {
      ::_exit(126);
    }
    execControl(args, {});
  }
  ::close(out[1]);
  ::close(err[1]);
  CommandResult r;
  // Both pipes are drained at once. Read one after the other, a child that filled the error pipe
  // would block while the parent still waited for the end of its output.
  std::thread errReader([&] { r.err = readAll(err[0]); });
  r.out = readAll(out[0]);
  errReader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

CommandResult runControl(const std::vector<std::string>& args) {
  return runControlWith(args, std::nullopt, 0);
}

CommandResult runControlAs(uid_t uid, gid_t gid, const std::vector<std::string>& args) {
  return runControlWith(args, uid, gid);
}

TestServer::TestServer() {
  char tmpl[] = "/tmp/vesk-control-test-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  root_ = made != nullptr ? made : "/tmp";
  // Only a path here; the folder made above is root_, which also holds the log.
  dir_ = root_ + "/state";
  logPath_ = root_ + "/serve.log";
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TestServer::start(const std::vector<std::string>& extra, const std::vector<std::string>& env) {
  ASSERT_LT(pid_, 0) << "already running";
  // The marker search below must not find the port of an earlier run.
  std::filesystem::remove(logPath_);
  std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--state", dir_};
  if (loopbackEndpoints) args.push_back("--allow-loopback-endpoints");
  args.insert(args.end(), storeArgs.begin(), storeArgs.end());
  args.insert(args.end(), extra.begin(), extra.end());
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << logPath_;
  std::vector<std::string> childEnv = env;
  struct stat st {};
  // JOURNAL_STREAM holds device and inode in decimal, for example "2049:77". They come from the
  // same descriptor the child gets as standard error, so the two match.
  if (journal && ::fstat(fd, &st) == 0) {
    childEnv.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                       std::to_string(st.st_ino));
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 2);
    execControl(args, childEnv);
  }
  ::close(fd);
  const std::string marker = "listening on 127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = log();
    if (auto at = text.find(marker); at != std::string::npos) {
      // atoi stops at the first character that is not a digit, so text after the port does no
      // harm.
      port_ = std::atoi(text.c_str() + at + marker.size());
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its number may be reused; with -1 neither stop() nor the
      // destructor signals it.
      pid_ = -1;
      FAIL() << "serve ended at start: " << text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "serve did not listen: " << log();
}

// Waits without a time limit for the child to end. A child killed by the signal itself gives -1,
// as does a call with no server running.
int TestServer::stop(int signal) {
  if (pid_ < 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TestServer::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TestServer::authkey(const std::vector<std::string>& options) {
  CommandResult r = command("authkey", options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string key = r.out;
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

CommandResult TestServer::command(const std::string& name, const std::vector<std::string>& words) {
  std::vector<std::string> args = {name};
  // storeArgs replaces --state here, whereas start() passes both.
  if (storeArgs.empty()) {
    args.insert(args.end(), {"--state", dir_});
  } else {
    args.insert(args.end(), storeArgs.begin(), storeArgs.end());
  }
  args.insert(args.end(), words.begin(), words.end());
  return runControl(args);
}

}  // namespace controltest
