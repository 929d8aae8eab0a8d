/*
 * Helpers that run a control server as a child process and hand out the ports and node settings to
 * use with it. The ControlServer constructor picks a port, builds the arguments and spawns the
 * child; listening() then polls that port, while authkey() and lastLogLine() run shell commands on
 * the same state path. The child's pid is the only sign of a running server, and stop() clears it.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

extern char** environ;

namespace bench {

using namespace std::chrono_literals;

int freePort() {
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The TCP socket stays open during this probe, so the system cannot give its number away
    // before UDP has been tried.
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in u = a;
    u.sin_addr.s_addr = htonl(INADDR_ANY);
    bool udpFree = ::bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0;
    ::close(udp);
    ::close(fd);
    // After 51 tries (0 to 50) the last number is returned even if its UDP side is taken, so the
    // loop ends.
    if (udpFree || attempt == 50) return ntohs(a.sin_port);
  }
}

std::string runOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed start gives the same empty string as a command that prints nothing.
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

meshnet::Config loopbackNode(const std::string& dir, const std::string& name,
                             const std::string& controlURL, std::string authKey) {
  meshnet::Config c;
  c.stateDir = dir + "/" + name;
  c.hostName = name;
  c.controlURL = controlURL;
  c.authKey = std::move(authKey);
  c.endpointAddrs = {"127.0.0.1"};
  return c;
}

pid_t spawnControl(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VESK_MESH_CONTROL_BIN));
  // These pointers borrow from args, which must outlive the spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

ControlServer::ControlServer(const std::string& stateDir, bool loopbackEndpoints)
    : state_(stateDir) {
  // Also creates the parent folder, where the child's log is opened.
  std::filesystem::create_directories(state_);
  listen_ = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> args = {"serve", "--listen", listen_, "--state", state_};
  if (loopbackEndpoints) args.emplace_back("--allow-loopback-endpoints");
  pid_ = spawnControl(args, state_ + ".log");
}

void ControlServer::stop() {
  // Without this guard, kill with -1 would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ControlServer::listening() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen_.substr(listen_.find(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 200 tries with 50 ms pauses make about 10 s.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string ControlServer::lastLogLine() const {
  std::string log = runOut("tail -n 1 " + state_ + ".log");
  return log.empty() ? "(nothing in its log)" : log;
}

std::string ControlServer::authkey() const {
  return runOut(std::string(VESK_MESH_CONTROL_BIN) + " authkey --state " + state_ + " 2>/dev/null");
}

}  // namespace bench
