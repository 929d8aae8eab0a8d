#include "node_fleet.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace meshtest {

namespace {

// Runs work(i) for i in [0, n) on `parallel` threads.
template <typename F>
void forEach(std::size_t n, std::size_t parallel, F work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < std::max<std::size_t>(1, parallel); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) work(i);
    });
  }
}

meshnet::Config configOf(const FleetSetup& s, std::size_t i, std::shared_ptr<RecentLines> recent) {
  meshnet::Config c;
  c.stateDir = s.dir + "/n" + std::to_string(i);
  c.hostName = "n" + std::to_string(i);
  c.controlURL = s.controlURL;
  c.controlAddrs = s.controlAddrs;
  c.authKey = s.authKey;
  c.endpointAddrs = {"127.0.0.1"};  // nodes of one computer: loopback only
  c.userLog = [recent](const std::string& l) { recent->add(l); };
  const bool tell = std::getenv("MESHNET_TEST_LOG") != nullptr;
  c.libLog = [recent, tell, name = c.hostName](const std::string& l) {
    recent->add(l);
    if (tell) fprintf(stderr, "[%s] %s\n", name.c_str(), l.c_str());
  };
  return c;
}

// The node is online and lists `peers` other nodes, all online.
bool seesAll(meshnet::Node& n, const RecentLines& recent, std::size_t peers, std::string* why) {
  auto st = n.status(meshnet::Limit::after(std::chrono::seconds(5)));
  if (!st) {
    if (why) *why = st.error().message;
    return false;
  }
  std::size_t online = 0;
  for (const auto& p : st->peers) online += p.online ? 1 : 0;
  if (st->self.online && st->peers.size() == peers && online == peers) return true;
  if (why) {
    *why = st->self.hostName + (st->self.online ? " online" : " offline") + ", " +
           std::to_string(online) + " of " + std::to_string(st->peers.size()) +
           " peers online (want " + std::to_string(peers) + "); its last lines:\n" + recent.text();
  }
  return false;
}

}  // namespace

void RecentLines::add(const std::string& line) {
  std::lock_guard lock(mu_);
  lines_.push_back(line);
  if (lines_.size() > 30) lines_.pop_front();
}

std::string RecentLines::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += "  " + l + "\n";
  return out;
}

NodeFleet::~NodeFleet() {
  close();
}

std::string NodeFleet::up(std::size_t parallel, std::chrono::seconds each) {
  nodes_.resize(setup_.count);
  logs_.resize(setup_.count);
  for (auto& l : logs_) l = std::make_shared<RecentLines>();
  std::mutex mu;
  std::string first;
  forEach(setup_.count, parallel, [&](std::size_t i) {
    auto node = std::make_unique<meshnet::Node>(configOf(setup_, i, logs_[i]));
    auto st = node->up(meshnet::Limit::after(each));
    std::lock_guard lock(mu);
    if (!st && first.empty()) first = "n" + std::to_string(i) + ": " + st.error().message;
    nodes_[i] = std::move(node);
  });
  return first;
}

bool NodeFleet::waitAllSeeAll(std::chrono::steady_clock::time_point deadline,
                              std::string* lagging) const {
  const std::size_t peers = nodes_.empty() ? 0 : nodes_.size() - 1;
  std::vector<std::size_t> waiting(nodes_.size());
  for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i] = i;
  for (bool confirming = false;;) {
    std::vector<std::size_t> still;
    for (std::size_t i : waiting) {
      if (!seesAll(*nodes_[i], *logs_[i], peers, still.empty() ? lagging : nullptr)) {
        still.push_back(i);
      }
    }
    if (still.empty()) {
      if (confirming) return true;
      // Each one got there: check them all once more, as some that did may
      // have dropped since.
      confirming = true;
      waiting.resize(nodes_.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i] = i;
      continue;
    }
    confirming = false;
    waiting = std::move(still);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    timespec ts{0, 200'000'000};
    nanosleep(&ts, nullptr);
  }
}

void NodeFleet::close() {
  forEach(nodes_.size(), 8, [&](std::size_t i) {
    if (nodes_[i]) nodes_[i]->close();
  });
  nodes_.clear();
}

std::size_t raiseOpenFilesLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t threadCount() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

double residentMiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

}  // namespace meshtest
