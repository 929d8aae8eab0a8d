/*
 * Starts real child processes for the tests and collects their output and exit status. The two run
 * functions block until the child has ended, while Background leaves it running with its output in
 * a log file. Background stores the status at the first successful waitpid, because a child can be
 * reaped only once, and its other methods consult that stored value first. The remaining helpers
 * name the binaries under test, create keys and temporary folders, and pick ports.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sockets.h"

extern char** environ;

namespace mesh::testing {

namespace {

std::vector<std::string> childEnv(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=' only, so A=b=c gives the name A and the value b=c.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The result points into the strings of `words`, so that vector must stay alive and unchanged
// while the pointers are in use. The null at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> p;
  for (auto& w : words) p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

// An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
int statusOf(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// The end of the stream comes only when every copy of the pipe's write end is closed, which is why
// callers close their own copy before reading.
std::string slurp(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Finished runProgram(const std::vector<std::string>& argv, const EnvChanges& env,
                    const std::string& input, bool keepInputOpen) {
  std::vector<std::string> args = argv, envs = childEnv(env);
  auto argp = pointers(args), envp = pointers(envs);
  int in[2], out[2], err[2];
  // Close-on-exec keeps stray pipe ends out of the child: if it inherited in[1], its own standard
  // input would never end. The copies that dup2 makes on 0, 1 and 2 lack the flag and survive the
  // exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  // posix_spawn rather than fork: cheap even from a large, busy process.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    return {};
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feeding, reading output and reading errors run side by side. Done one after another, a child
  // blocked on a full output pipe would stop reading its input, and both processes would wait for
  // ever.
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!keepInputOpen) ::close(in[1]);
  });
  Finished f;
  std::thread errReader([&] { f.err = slurp(err[0]); });
  f.out = slurp(out[0]);
  errReader.join();
  feeder.join();
  ::close(out[0]);
  ::close(err[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  if (keepInputOpen) ::close(in[1]);
  f.code = statusOf(raw);
  return f;
}

Finished runWithClosedOutput(const std::vector<std::string>& argv, const EnvChanges& env) {
  std::vector<std::string> args = argv, envs = childEnv(env);
  auto argp = pointers(args), envp = pointers(envs);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  ::close(out[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // An ignored signal stays ignored across exec, so SIGPIPE is reset explicitly in case the test
  // process ignores it.
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    return {};
  }
  Finished f;
  f.err = slurp(err[0]);
  ::close(err[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  f.code = statusOf(raw);
  return f;
}

Background::Background(const std::vector<std::string>& argv, const std::string& logPath,
                       const EnvChanges& env)
    : logPath_(logPath) {
  // The arrays are built before the fork because the child of a process with several threads may
  // call only async-signal-safe functions until it execs, which rules out allocating memory.
  std::vector<std::string> args = argv, envs = childEnv(env);
  auto argp = pointers(args), envp = pointers(envs);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  // Both output streams go to the log. If execve fails, the child leaves with 127 through _exit,
  // which skips the exit handlers copied from the test process.
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
}

Background::~Background() {
  // A stored status means the child is already reaped and its pid may belong to another process,
  // so it must not be signalled. The test for a positive pid matters too, as kill with -1 reaches
  // every process it may signal.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

std::string Background::log() const {
  std::ifstream f(logPath_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Background::waitForLog(const std::string& text, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (log().find(text) != std::string::npos) return true;
    int raw = 0;
    if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = statusOf(raw);
    // Reads the log once more, since the child may have written the text after the first look and
    // then ended.
    if (status_) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Background::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Background::exited() {
  int raw = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so `status_` stays empty until it
  // has ended.
  if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = statusOf(raw);
  return status_;
}

int Background::wait() {
  if (!status_) {
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = statusOf(raw);
  }
  return *status_;
}

std::string meshBin() {
#ifdef VESK_MESH_BIN
  return VESK_MESH_BIN;
#else
  return "vesk-mesh";
#endif
}

std::string controlBin() {
#ifdef VESK_CONTROL_BIN
  return VESK_CONTROL_BIN;
#else
  return "vesk-mesh-control";
#endif
}

std::string newAuthKey(const std::string& state) {
  std::string key = runProgram({controlBin(), "authkey", "--state", state}).out;
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

std::string tempFolder(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/vesk-mesh-" + tag + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

int freePort() {
  // A control server listens on the port for TCP and UDP alike, and answers
  // probes on the UDP port after it too: find a port where all of them are
  // free, as the system's pick for TCP may be held for UDP (by another
  // server's listener or its second port).
  auto udpFree = [](int port) {
    // The caller also asks about port + 1. For 65535 that is 65536, which the 16-bit cast would
    // turn into 0, and binding to port 0 means any free port.
    if (port > 65535) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) return true;
    const bool free = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(udp);
    return free;
  };
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int port = closedPort();
    if (udpFree(port) && udpFree(port + 1)) return port;
  }
  return closedPort();
}

}  // namespace mesh::testing
