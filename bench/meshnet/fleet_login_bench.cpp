// meshnet-fleet-bench: a network of real nodes (meshnet::Node objects of this
// process) on one local control server; how long after a restart of the
// server every node is back online with every peer online in its list
// (goal: 30 s for 1000 nodes).
//
//   meshnet-fleet-bench [--nodes N] [--restarts N]
//
// Prints the time for all N nodes to join and see each other, then for each
// restart (SIGKILL, start again on the same port) the time until every node
// lists every other one online, and their median; with the threads and the
// resident memory of the nodes' process, and the server's CPU time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "node_fleet.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// vesk-mesh-control on a loopback port; the first start takes a port the
// system picks, later ones the same.
class Server {
 public:
  explicit Server(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ + "/state");
  }
  ~Server() { kill(); }
  // With no port yet, a few tries: the system's pick for TCP may be taken
  // for UDP ("udp port of the listener: Address already in use").
  bool start() {
    for (int attempt = 0; attempt < (port_ == 0 ? 5 : 1); ++attempt) {
      if (startOnce()) return true;
      kill();
    }
    return false;
  }
  bool startOnce() {
    const std::string log = dir_ + "/control.log";
    const std::size_t logged = fileText(log).size();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string state = dir_ + "/state";
    // Every node logs in from 127.0.0.1: one source.
    pid_ = bench::spawnControl({"serve", "--listen", listen, "--state", state,
                                "--allow-loopback-endpoints", "--max-unauthenticated", "100000"},
                               log);
    if (pid_ <= 0) return false;
    const std::string mark = "listening on 127.0.0.1:";
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::string text = fileText(log);
      auto at = text.find(mark, std::min(logged, text.size()));
      if (at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + mark.size());
        return port_ > 0;
      }
    }
    return false;
  }
  // SIGKILL and reap; the server's CPU seconds, user and system.
  double kill() {
    if (pid_ <= 0) return 0;
    double cpu = cpuSeconds();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return cpu;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string authKey() const {
    return bench::runOut(std::string(VESK_MESH_CONTROL_BIN) + " authkey --reusable --state " +
                         dir_ + "/state");
  }

 private:
  double cpuSeconds() const {
    std::string stat = fileText("/proc/" + std::to_string(pid_) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t nodes = 1000;
  int restarts = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--nodes") nodes = std::stoull(argv[i + 1]);
    if (k == "--restarts") restarts = std::stoi(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t files = meshtest::raiseOpenFilesLimit();
  if (files < nodes * 12) {
    std::fprintf(stderr, "the open-files limit (%zu) is too low for %zu nodes\n", files, nodes);
    return 1;
  }
  char tmpl[] = "/tmp/meshnet-fleet-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  int status = 0;
  {
    Server server(dir + "/control");
    if (!server.start()) {
      std::fprintf(stderr, "the control server did not start (%s/control/control.log)\n",
                   dir.c_str());
      return 1;
    }
    meshtest::FleetSetup setup;
    setup.dir = dir + "/nodes";
    setup.controlURL = server.url();
    setup.authKey = server.authKey();
    setup.count = nodes;
    meshtest::NodeFleet fleet(setup);
    auto t0 = Clock::now();
    std::string failed = fleet.up(16, 120s);
    std::string lagging;
    if (!failed.empty() || !fleet.waitAllSeeAll(Clock::now() + 300s, &lagging)) {
      std::fprintf(stderr, "the nodes did not join: %s%s\n", failed.c_str(), lagging.c_str());
      return 1;
    }
    std::printf("%zu nodes joined and see each other in %.1f s: %zu threads, %.0f MiB resident\n",
                nodes, seconds(Clock::now() - t0), meshtest::threadCount(),
                meshtest::residentMiB());
    std::vector<double> back;
    for (int r = 0; r < restarts && status == 0; ++r) {
      double cpu = server.kill();
      auto restarted = Clock::now();
      if (!server.start()) {
        std::fprintf(stderr, "the control server did not start again\n");
        status = 1;
        break;
      }
      if (!fleet.waitAllSeeAll(restarted + 300s, &lagging)) {
        std::fprintf(stderr, "not all back within 300 s: %s\n", lagging.c_str());
        status = 1;
        break;
      }
      back.push_back(seconds(Clock::now() - restarted));
      std::printf(
          "restart %d: all %zu nodes back online with all peers in %.1f s"
          " (server CPU before it: %.1f s)\n",
          r + 1, nodes, back.back(), cpu);
      std::fflush(stdout);
    }
    if (!back.empty()) {
      std::sort(back.begin(), back.end());
      std::printf(
          "login of %zu real nodes after a server restart, all back online: median %.1f s"
          " (goal 30 s), %.0f MiB resident\n",
          nodes, back[back.size() / 2], meshtest::residentMiB());
    }
    fleet.close();
  }
  std::filesystem::remove_all(dir);
  return status;
}
