// A peer that is killed and comes back at once: the nodes that held its old
// session stay up, and dials both ways work again as soon as it is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

// A node in a process of its own (the node tool), restarted on the same
// state folder, asked one line at a time.
class ChildNode {
 public:
  ChildNode(const TempDir& dir, std::string name, std::string url)
      : dir_(dir), name_(std::move(name)), url_(std::move(url)) {}
  // Its UDP port from the next start on (0: a free one at each start).
  void setUdpPort(int port) { udpPort_ = port; }

  // Starts (again); the join key only the first time. False when it did not
  // come up.
  bool start(const std::string& key) {
    out_ = dir_.sub(name_ + "." + std::to_string(++runs_) + ".out");
    std::vector<std::string> argv = {
        MESHNET_TESTNODE_BIN, "node", "--state",         dir_.sub(name_), "--name", name_,
        "--control",          url_,   "--endpoint-addr", "127.0.0.1"};
    if (!key.empty()) argv.insert(argv.end(), {"--authkey", key});
    if (udpPort_ != 0) argv.insert(argv.end(), {"--udp-port", std::to_string(udpPort_)});
    proc_ = Process::start(argv, out_, dir_.sub(name_ + ".err"));
    if (!proc_) return false;
    eventually([&] { return !fileLines(out_).empty(); }, 30s);
    auto said = fileLines(out_);
    std::istringstream in(said.empty() ? std::string() : said.front());
    std::string word;
    in >> word;
    addrs_.clear();
    for (std::string a; in >> a;) addrs_.push_back(a);
    return word == "up" && !addrs_.empty();
  }
  void kill() {
    proc_->signal(SIGKILL);
    proc_->wait();
  }
  // The reply line to cmd; empty when none came.
  std::string ask(const std::string& cmd) {
    std::size_t before = fileLines(out_).size();
    if (!proc_->send(cmd + "\n")) return "";
    std::string reply;
    eventually(
        [&] {
          auto l = fileLines(out_);
          if (l.size() <= before) return false;
          reply = l[before];
          return true;
        },
        30s);
    return reply;
  }
  std::string echoAt() const { return addrs_.at(0) + ":7"; }
  std::string log() const { return fileText(dir_.sub(name_ + ".err")); }

 private:
  const TempDir& dir_;
  std::string name_, url_, out_;
  int runs_ = 0;
  int udpPort_ = 0;
  std::unique_ptr<Process> proc_;
  std::vector<std::string> addrs_;
};

std::string roundTrip(meshnet::Node& from, const std::string& target, const std::string& text) {
  auto c = from.dial(Limit::after(20s), "tcp", target);
  if (!c) return "error: " + c.error().message;
  if (!writeAll(**c, text) || !(*c)->closeWrite()) return "error: write";
  return readAll(**c);
}

// A UDP port that is free on both address families now.
int freeUdpPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
    int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_port = a.sin_port;
    int one = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    bool free6 = ::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    ::close(v4);
    ::close(v6);
    if (free6) return ntohs(a.sin_port);
  }
  return 0;
}

bool seesOnline(meshnet::Node& n, const std::string& name) {
  auto st = n.status(Limit::after(1s));
  if (!st) return false;
  for (auto& p : st->peers) {
    if (p.hostName == name) return p.online && !p.endpoints.empty();
  }
  return false;
}

class PeerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config({"beta", dir.sub("b"), ctl.url(), ctl.authKey()});
    cfg.libLog = [this](const std::string& l) {
      std::lock_guard lock(logMu);
      bLog += l + "\n";
    };
    b = std::make_unique<meshnet::Node>(cfg);
    auto st = b->up(Limit::after(20s));
    ASSERT_TRUE(st) << st.error().message;
    stB = *st;
    echo = std::make_unique<EchoService>(*b);
  }
  void startAlpha(int udpPort = 0) {
    a.setUdpPort(udpPort);
    ASSERT_TRUE(a.start(ctl.authKey())) << a.log();
    ASSERT_TRUE(eventually([&] { return seesOnline(*b, "alpha"); }));
  }
  std::string echoAtB() const { return stB.self.addrs.at(0) + ":7"; }
  std::string logOfB() {
    std::lock_guard lock(logMu);
    return bLog;
  }

  TempDir dir;
  ControlServer ctl{dir.sub("control")};
  std::mutex logMu;  // beta's log, filled until beta is gone
  std::string bLog;
  std::unique_ptr<meshnet::Node> b;
  meshnet::Status stB;
  std::unique_ptr<EchoService> echo;
  ChildNode a{dir, "alpha", ctl.url()};
};

// beta holds the session alpha dialled when alpha's new process dials again.
TEST_F(PeerRestart, PeerThatComesBackAndDialsAgainIsServedBothWays) {
  startAlpha();
  ASSERT_EQ(a.ask("dial " + echoAtB() + " before"), "ok before") << a.log();
  a.kill();
  ASSERT_TRUE(a.start("")) << a.log();
  EXPECT_EQ(a.ask("dial " + echoAtB() + " again"), "ok again") << a.log();
  EXPECT_EQ(roundTrip(*b, a.echoAt(), "back"), "back");
}

// beta dialled the session it holds when alpha is killed: its first dial
// after alpha is back is carried, not lost with the dead session. It learns
// that alpha is back from the control server; alpha back on its UDP port
// tells it itself, answering the dead session's packets with a Stateless
// Reset.
TEST_F(PeerRestart, FirstDialAfterThePeerCameBackIsCarried) {
  startAlpha();
  ASSERT_EQ(roundTrip(*b, a.echoAt(), "before"), "before");
  a.kill();
  ASSERT_TRUE(a.start("")) << a.log();
  EXPECT_EQ(roundTrip(*b, a.echoAt(), "back"), "back");
}

TEST_F(PeerRestart, PeerBackOnItsPortResetsTheSessionItLost) {
  const int port = freeUdpPort();
  ASSERT_NE(port, 0);
  startAlpha(port);
  ASSERT_EQ(roundTrip(*b, a.echoAt(), "before"), "before");
  a.kill();
  ASSERT_TRUE(a.start("")) << a.log();
  EXPECT_EQ(roundTrip(*b, a.echoAt(), "back"), "back");
  EXPECT_NE(logOfB().find("stateless reset"), std::string::npos) << logOfB();
}

// Nodes that are all up dial each other at the same moment: each pair ends
// with one of its two sessions on both sides, and no dial is lost to the
// one that gives way.
TEST(BothDial, EveryPairDiallingBothWaysAtOnceIsCarried) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"));
  constexpr int kNodes = 4;
  std::vector<std::unique_ptr<meshnet::Node>> nodes;
  std::vector<meshnet::Status> st(kNodes);
  std::vector<std::unique_ptr<EchoService>> echoes;
  for (int i = 0; i < kNodes; ++i) {
    std::string name = "n" + std::to_string(i);
    nodes.push_back(upNode({name, dir.sub(name), ctl.url(), ctl.authKey()}, &st[i]));
    ASSERT_TRUE(nodes.back());
    echoes.push_back(std::make_unique<EchoService>(*nodes.back()));
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& n : nodes) {
      auto s = n->status(Limit::after(1s));
      if (!s || s->peers.size() != kNodes - 1) return false;
      for (auto& p : s->peers) {
        if (!p.online || p.endpoints.empty()) return false;
      }
    }
    return true;
  }));
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> go{false};
    std::vector<std::string> got(kNodes * kNodes);
    std::vector<std::jthread> dials;
    for (int i = 0; i < kNodes; ++i) {
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        dials.emplace_back([&, i, j] {
          while (!go) std::this_thread::yield();
          got[i * kNodes + j] = roundTrip(*nodes[i], st[j].self.addrs.at(0) + ":7", "pair");
        });
      }
    }
    go = true;
    dials.clear();
    for (int i = 0; i < kNodes; ++i) {
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        EXPECT_EQ(got[i * kNodes + j], "pair") << round << ": " << i << " to " << j;
      }
    }
  }
}

TEST_F(PeerRestart, PeerKilledAndRestartedTenTimesWhileOthersDialIt) {
  startAlpha();
  meshnet::Status stC;
  auto c = upNode({"gamma", dir.sub("c"), ctl.url(), ctl.authKey()}, &stC);
  ASSERT_TRUE(c);
  EchoService echoC(*c);
  ASSERT_TRUE(eventually([&] { return seesOnline(*c, "alpha"); }));
  // gamma dials alpha all along, through the kills too (those may fail).
  std::atomic<bool> stop{false};
  std::atomic<int> carried{0};
  const std::string alpha = a.echoAt();  // the same after each restart
  std::jthread dialer([&] {
    while (!stop) {
      if (roundTrip(*c, alpha, "busy") == "busy") ++carried;
    }
  });
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(a.ask("dial " + echoAtB() + " r" + std::to_string(round)),
              "ok r" + std::to_string(round))
        << a.log();
    EXPECT_EQ(roundTrip(*b, a.echoAt(), "to alpha"), "to alpha");
    a.kill();
    ASSERT_TRUE(a.start("")) << a.log();
    // Right after its restart, both ways, from both other nodes.
    EXPECT_EQ(roundTrip(*b, a.echoAt(), "back"), "back");
    EXPECT_EQ(roundTrip(*c, a.echoAt(), "back"), "back");
    EXPECT_EQ(a.ask("dial " + stC.self.addrs.at(0) + ":7 hello"), "ok hello") << a.log();
  }
  stop = true;
  dialer.join();
  EXPECT_GT(carried.load(), 10);
  // Both other nodes are still up and see each other.
  EXPECT_EQ(roundTrip(*b, stC.self.addrs.at(0) + ":7", "still"), "still");
}

}  // namespace
}  // namespace meshtest
