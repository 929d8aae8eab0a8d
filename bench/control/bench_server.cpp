/*
 * Starts control servers as children and keeps their pids in a fixed table of atomics, so that a
 * signal handler can kill them without locks or allocation. The ServerProcess constructor forks,
 * enters the pid in the table and polls the child's log until it names its port. stop() ends and
 * reaps the child before its slot is freed. Log paths lie in a parallel array, read for failure
 * messages.
 */
#include "bench_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench_support.h"
#include "sim_fleet.h"

namespace controlbench {

namespace {

constexpr std::size_t kMaxServers = 16;
std::array<std::atomic<pid_t>, kMaxServers> gRunning{};
std::array<std::string, kMaxServers> gLogs;  // beside gRunning; main thread only

// A child that finds no free slot is killed at once, because stopAllServers() could not find it.
void track(pid_t pid, const std::string& log) {
  for (std::size_t i = 0; i < kMaxServers; ++i) {
    // Reset on each pass: a failed exchange overwrites it with the slot's pid.
    pid_t none = 0;
    if (gRunning[i].compare_exchange_strong(none, pid)) {
      gLogs[i] = log;
      return;
    }
  }
  ::kill(pid, SIGKILL);
  fatal("too many control servers at once");
}

void untrack(pid_t pid) {
  for (auto& slot : gRunning) {
    pid_t expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

bool waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // 0 means still running. An error, such as a child already reaped, counts as gone.
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string lastLines(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  // One step more than `lines`, because the first finds the newline that ends the text: for
  // "a\nb\nc\n" and 2 lines, `at` goes 5, 3, 1 and "b\nc\n" is returned.
  for (std::size_t i = 0; i <= lines && at > 0; ++i) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

}  // namespace

ServerProcess::ServerProcess(const ServerLaunch& setup) {
  log_ = setup.log;
  std::vector<std::string> args = {setup.binary,  "serve",   "--listen",
                                   "127.0.0.1:0", "--state", setup.stateDir};
  if (!setup.storeUrl.empty()) {
    args.push_back("--store");
    args.push_back(setup.storeUrl);
  }
  args.insert(args.end(), setup.extraArgs.begin(), setup.extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) fatal("fork failed");
  if (pid_ == 0) {
    // The descriptor closes on exec, while its copies at 1 and 2 stay open.
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  track(pid_, log_);
  const std::string marker = "listening on 127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readFile(log_);
    if (auto at = text.find(marker); at != std::string::npos) {
      // atoi stops at the first character after the digits.
      port_ = std::atoi(text.c_str() + at + marker.size());
      return;
    }
    int status = 0;
    // This also reaps the child, so its pid is forgotten before the failure is reported.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      untrack(pid_);
      pid_ = -1;
      fatal("the control server " + setup.binary + " exited at start:\n" + lastLines(text, 10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fatal("the control server did not say where it listens within 30 s; its log " + log_ + ":\n" +
        lastLines(readFile(log_), 10));
}

ServerProcess::~ServerProcess() {
  stop();
}

void ServerProcess::stop() {
  // Besides making a second call harmless, this keeps -1 from kill(), where it would address every
  // process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!waitExit(pid_, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    waitExit(pid_, std::chrono::seconds(10));
  }
  // The slot is kept through the wait, so that stopAllServers() can still kill a child that is
  // slow to stop.
  untrack(pid_);
  pid_ = -1;
}

std::string runningServerLogs() {
  std::string out;
  for (std::size_t i = 0; i < kMaxServers; ++i) {
    // A freed slot keeps its old log path, so the pid decides.
    if (gRunning[i] <= 0) continue;
    out += "--- the end of " + gLogs[i] + ":\n" + lastLines(readFile(gLogs[i]), 8);
  }
  return out;
}

void stopAllServers() {
  for (auto& slot : gRunning) {
    pid_t pid = slot.exchange(0);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

long raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // Raising the soft limit as far as the hard one needs no privilege.
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

}  // namespace controlbench
