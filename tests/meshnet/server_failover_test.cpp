// Two control servers of one network on one store, in a network namespace of
// the test's own whose hosts file gives the control host both servers'
// addresses: a node of a server killed outright moves to the other, keeps its
// name and addresses, and its direct streams keep running. Needs root;
// skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "nat_lab.h"
#include "pg_cluster.h"

namespace meshtest {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr int kPort = 7000;
const std::string kServerAddrs[2] = {"127.0.0.1", "127.0.0.2"};

// One namespace with its loopback up, and /etc/netns/NAME/hosts naming both
// servers "control.test" (what `ip netns exec` shows its programs as
// /etc/hosts). Everything it made goes with it.
class FailoverLab {
 public:
  static std::string unavailable() {
    if (::geteuid() != 0) return "needs root to make network namespaces";
    return "";
  }

  // `store`: the servers' --store URL; empty: SQLite in one state folder.
  FailoverLab(const TempDir& dir, std::string store) : dir_(dir), store_(std::move(store)) {
    static std::atomic<int> count{0};
    ns_ = "fo" + std::to_string(::getpid()) + "x" + std::to_string(count++);
  }
  ~FailoverLab() {
    nodes_.clear();
    for (auto& s : servers_) s.reset();
    if (made_) runShell(std::string(kIp) + " netns del " + ns_);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + ns_, ec);
  }

  bool start() {
    if (!runShell(std::string(kIp) + " netns add " + ns_)) return false;
    made_ = true;
    std::filesystem::create_directories("/etc/netns/" + ns_);
    std::ofstream("/etc/netns/" + ns_ + "/hosts") << "127.0.0.1 localhost\n"
                                                  << kServerAddrs[0] << " control.test\n"
                                                  << kServerAddrs[1] << " control.test\n";
    if (!runShell(std::string(kIp) + " netns exec " + ns_ + " ip link set lo up")) return false;
    for (int i = 0; i < 2; ++i) {
      // With SQLite both serve one state folder; with PostgreSQL each has
      // its own for its files.
      std::string state = dir_.sub("control" + std::to_string(store_.empty() ? 0 : i));
      std::vector<std::string> serve = {kIp,
                                        "netns",
                                        "exec",
                                        ns_,
                                        controlBinary(),
                                        "serve",
                                        "--listen",
                                        kServerAddrs[i] + ":" + std::to_string(kPort),
                                        "--state",
                                        state,
                                        "--tls",
                                        "off",
                                        "--allow-loopback-endpoints"};
      if (!store_.empty()) serve.insert(serve.end(), {"--store", store_});
      servers_[i] = Process::start(serve, "", serverLog(i));
      if (!servers_[i] || !eventually([&] {
            return fileText(serverLog(i)).find("listening") != std::string::npos;
          })) {
        return false;
      }
    }
    return true;
  }

  // A node brought up through `controlHost`, offering loopback endpoints.
  LabNode* addNode(const std::string& name, const std::string& controlHost) {
    auto n = std::make_unique<LabNode>();
    n->name = name;
    n->nodeNs = ns_;
    auto key = run({controlBinary(), "authkey", store_.empty() ? "--state" : "--store",
                    store_.empty() ? dir_.sub("control0") : store_})
                   .value_or("");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    n->out = dir_.sub(name + ".out");
    n->err = dir_.sub(name + ".err");
    if (!startLabNode(*n, {"--state", dir_.sub(name), "--name", name, "--control",
                           "http://" + controlHost + ":" + std::to_string(kPort), "--authkey", key,
                           "--endpoint-addr", "127.0.0.1", "--direct-timeout-ms", "700"})) {
      return nullptr;
    }
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
  }

  // How often server i logged the node coming online.
  int onlineCount(int i, const std::string& name) const {
    int n = 0;
    for (const std::string& line : fileLines(serverLog(i))) {
      if (line.find(" node " + name + " (") != std::string::npos && line.ends_with(") online")) ++n;
    }
    return n;
  }

  void kill(int i) {
    servers_[i]->signal(SIGKILL);
    servers_[i]->wait();
  }
  [[nodiscard]] std::string serverLog(int i) const {
    return dir_.sub("server" + std::to_string(i) + ".log");
  }
  std::string log() const {
    std::string out;
    for (int i = 0; i < 2; ++i)
      out += "--- server " + kServerAddrs[i] + "\n" + fileText(serverLog(i));
    for (const auto& n : nodes_) out += "--- " + n->name + "\n" + fileText(n->err);
    return out;
  }

 private:
  const TempDir& dir_;
  std::string store_;
  std::string ns_;
  bool made_ = false;
  std::unique_ptr<Process> servers_[2];
  std::vector<std::unique_ptr<LabNode>> nodes_;
};

std::string target(const LabNode& n, int port) {
  return n.addrs.at(0) + ":" + std::to_string(port);
}

std::string selfAddrs(LabNode& n) {
  auto line = n.status();
  auto at = line.find("\"addrs\":[");
  // The peers' records come after the node's own.
  auto peers = line.find("\"peers\":");
  if (at == std::string::npos || (peers != std::string::npos && peers < at)) {
    at = line.rfind("\"addrs\":[");
  }
  return at == std::string::npos ? "" : line.substr(at, line.find(']', at) - at + 1);
}

// A database of the test binary's PostgreSQL cluster as the servers in the
// namespace reach it: by the cluster's socket, since its TCP port is on the
// loopback outside. Empty (and the test failed) when there is none.
std::string databaseBySocket() {
  vesktest::PgCluster* pg = vesktest::PgCluster::shared();
  if (pg == nullptr) return "";
  std::string url = socketDatabaseURL(pg->freshDatabase(), pg->port());
  if (url.empty()) {
    ADD_FAILURE() << "no socket .s.PGSQL." << pg->port() << " of the test cluster under /tmp";
  }
  return url;
}

enum class Store { Sqlite, Postgres };

class ServerFailover : public ::testing::TestWithParam<Store> {};

TEST_P(ServerFailover, NodesOfAKilledServerMoveToTheOtherAndKeepTheirDirectStreams) {
  if (auto why = FailoverLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string store;
  if (GetParam() == Store::Postgres) {
    store = databaseBySocket();
    ASSERT_FALSE(store.empty());
  }
  TempDir dir;
  FailoverLab lab(dir, store);
  ASSERT_TRUE(lab.start()) << lab.log();
  // alpha finds its server by the name of both; beta is held to the one
  // alpha did not land on.
  LabNode* a = lab.addNode("alpha", "control.test");
  ASSERT_NE(a, nullptr) << lab.log();
  int home = lab.onlineCount(0, "alpha") > 0 ? 0 : 1;
  ASSERT_EQ(lab.onlineCount(home, "alpha"), 1) << lab.log();
  int other = 1 - home;
  LabNode* b = lab.addNode("beta", kServerAddrs[other]);
  ASSERT_NE(b, nullptr) << lab.log();
  ASSERT_TRUE(eventually([&] { return peerOnline(*a, "beta") && peerOnline(*b, "alpha"); }))
      << a->status() << "\n"
      << b->status() << "\n"
      << lab.log();

  ASSERT_EQ(b->ask("hold s1 " + target(*a, 7)), "held s1") << lab.log();
  ASSERT_TRUE(eventually([&] { return peerIsDirect(*b, "alpha"); }))
      << peerRecord(b->status(), "alpha") << "\n"
      << lab.log();
  std::string addrsBefore = selfAddrs(*a);
  ASSERT_FALSE(addrsBefore.empty()) << a->status();

  lab.kill(home);
  auto killedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return lab.onlineCount(other, "alpha") > 0; }, 10s)) << lab.log();
  EXPECT_LE(std::chrono::steady_clock::now() - killedAt, 10s);
  // Still itself, seen online by its peer, and the stream carries on.
  EXPECT_EQ(selfAddrs(*a), addrsBefore);
  EXPECT_TRUE(eventually([&] { return peerOnline(*b, "alpha"); })) << b->status();
  std::uint64_t sent = bytesSent(b->ask("check s1"));
  EXPECT_GT(sent, 0u) << b->ask("check s1");
  EXPECT_TRUE(eventually([&] { return bytesSent(b->ask("check s1")) > sent; }))
      << b->ask("check s1") << "\n"
      << lab.log();
  EXPECT_TRUE(peerIsDirect(*b, "alpha")) << peerRecord(b->status(), "alpha");
}

INSTANTIATE_TEST_SUITE_P(Stores, ServerFailover, ::testing::Values(Store::Sqlite, Store::Postgres),
                         [](const ::testing::TestParamInfo<Store>& p) {
                           return p.param == Store::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace meshtest
