// The README's cluster example in network namespaces: two servers on one
// PostgreSQL database, each in a namespace of its own at one end of a cable,
// listening on all addresses, and a node next to each whose endpoints the
// servers don't pass on (loopback only), so that the two reach each other
// only through the relay, from one server to the other. With each server's
// --relay-address as the example gives it, a dial between them goes
// through; without, the servers say at start what to set. Needs root;
// skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "nat_lab.h"
#include "pg_cluster.h"

namespace meshtest {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr int kPort = 8443;
const std::string kAddrs[2] = {"198.18.7.11", "198.18.7.12"};

// The database as the servers in the namespaces reach it: by the cluster's
// socket, since its TCP port is on the loopback outside.
std::string databaseBySocket() {
  vesktest::PgCluster* pg = vesktest::PgCluster::shared();
  return pg == nullptr ? "" : socketDatabaseURL(pg->freshDatabase(), pg->port());
}

class ClusterLab {
 public:
  ClusterLab(const TempDir& dir, std::string store) : dir_(dir), store_(std::move(store)) {
    static std::atomic<int> count{0};
    prefix_ = "ce" + std::to_string(::getpid() % 100000) + "x" + std::to_string(count++);
  }
  ~ClusterLab() {
    nodes_.clear();
    for (auto& s : servers_) s.reset();
    for (int i = 0; i < 2; ++i) {
      if (!made_[i]) continue;
      // Appended in steps: under the sanitizers GCC 12 gives a false
      // -Warray-bounds for a chain of + on a temporary string here.
      std::string del = kIp;
      del += " netns del ";
      del += ns(i);
      runShell(del);
    }
  }

  // The namespaces, the cable and the servers; relayAddress: each is given
  // --relay-address with its own address, as the example does.
  bool start(bool relayAddress) {
    for (int i = 0; i < 2; ++i) {
      if (!runShell(std::string(kIp) + " netns add " + ns(i))) return false;
      made_[i] = true;
    }
    if (!runShell(std::string(kIp) + " link add " + ns(0) + "v type veth peer name " + ns(1) + "v" +
                  " && " + kIp + " link set " + ns(0) + "v netns " + ns(0) + " && " + kIp +
                  " link set " + ns(1) + "v netns " + ns(1))) {
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      // No datagram crosses the cable: the nodes' sessions can't go direct
      // by the addresses the servers see them at.
      std::string rules = dir_.sub("cut" + std::to_string(i) + ".nft");
      std::ofstream(rules) << "table inet cut {\n  chain out {\n    type filter hook output "
                              "priority 0; policy accept;\n    oifname \""
                           << ns(i) << "v\" meta l4proto udp drop\n  }\n}\n";
      std::string in = std::string(kIp) + " netns exec " + ns(i) + " ";
      if (!runShell(in + "ip link set lo up && " + in + "ip addr add " + kAddrs[i] + "/24 dev " +
                    ns(i) + "v && " + in + "ip link set " + ns(i) + "v up && " + in + "nft -f " +
                    rules)) {
        return false;
      }
    }
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> serve = {kIp,
                                        "netns",
                                        "exec",
                                        ns(i),
                                        controlBinary(),
                                        "serve",
                                        "--listen",
                                        "0.0.0.0:" + std::to_string(kPort),
                                        "--state",
                                        dir_.sub("control" + std::to_string(i)),
                                        "--store",
                                        store_,
                                        "--relay-name",
                                        NatLab::kRelayName,
                                        "--tls",
                                        "off"};
      if (relayAddress) {
        serve.insert(serve.end(), {"--relay-address", kAddrs[i] + ":" + std::to_string(kPort)});
      }
      servers_[i] = Process::start(serve, "", serverLog(i));
      if (!servers_[i] || !eventually([&] {
            return fileText(serverLog(i)).find("listening") != std::string::npos;
          })) {
        return false;
      }
    }
    return true;
  }

  // A node next to server i that offers only loopback endpoints (which the
  // servers drop; they pass on the address they see it at).
  LabNode* addNode(const std::string& name, int i) {
    auto n = std::make_unique<LabNode>();
    n->name = name;
    n->nodeNs = ns(i);
    auto key = run({controlBinary(), "authkey", "--store", store_}).value_or("");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    n->out = dir_.sub(name + ".out");
    n->err = dir_.sub(name + ".err");
    if (!startLabNode(*n, {"--state", dir_.sub(name), "--name", name, "--control",
                           "http://" + kAddrs[i] + ":" + std::to_string(kPort), "--authkey", key,
                           "--endpoint-addr", "127.0.0.1", "--direct-timeout-ms", "300"})) {
      return nullptr;
    }
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
  }

  [[nodiscard]] std::string serverLog(int i) const {
    return dir_.sub("server" + std::to_string(i) + ".log");
  }
  std::string log() const {
    std::string out;
    for (int i = 0; i < 2; ++i) out += "--- server " + kAddrs[i] + "\n" + fileText(serverLog(i));
    for (const auto& n : nodes_) out += "--- " + n->name + "\n" + fileText(n->err);
    return out;
  }

 private:
  std::string ns(int i) const { return prefix_ + (i == 0 ? "a" : "b"); }

  const TempDir& dir_;
  std::string store_;
  std::string prefix_;
  bool made_[2] = {false, false};
  std::unique_ptr<Process> servers_[2];
  std::vector<std::unique_ptr<LabNode>> nodes_;
};

class ClusterExample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    store = databaseBySocket();
    ASSERT_FALSE(store.empty()) << "no socket of the test's PostgreSQL cluster under /tmp";
  }
  TempDir dir;
  std::string store;
};

TEST_F(ClusterExample, ARelayedDialBetweenNodesOfTheTwoServersGoesThrough) {
  ClusterLab lab(dir, store);
  ASSERT_TRUE(lab.start(true)) << lab.log();
  LabNode* a = lab.addNode("alpha", 0);
  ASSERT_NE(a, nullptr) << lab.log();
  LabNode* b = lab.addNode("beta", 1);
  ASSERT_NE(b, nullptr) << lab.log();
  ASSERT_TRUE(eventually([&] { return peerOnline(*a, "beta") && peerOnline(*b, "alpha"); }))
      << lab.log();
  EXPECT_EQ(b->ask("dial " + a->addrs.at(0) + ":7 across the servers"), "ok across the servers")
      << lab.log();
  EXPECT_TRUE(peerIsRelayed(*b, "alpha")) << peerRecord(b->status(), "alpha");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fileText(lab.serverLog(i)).find("warning: relay address"), std::string::npos)
        << lab.log();
  }
}

TEST_F(ClusterExample, ServersWithoutARelayAddressSayWhatToSet) {
  ClusterLab lab(dir, store);
  ASSERT_TRUE(lab.start(false)) << lab.log();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string start = "warning: relay address " + std::string(host) + ":" +
                            std::to_string(kPort) +
                            " (the default: this computer's name and port) ";
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(eventually([&] {
      for (const std::string& line : fileLines(lab.serverLog(i))) {
        auto at = line.find(start);
        if (at != std::string::npos &&
            line.ends_with("start serve with --relay-address HOST:PORT, an address of this "
                           "computer that the other servers reach")) {
          return true;
        }
      }
      return false;
    })) << lab.log();
  }
}

}  // namespace
}  // namespace meshtest
