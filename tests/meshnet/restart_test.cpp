// A peer that is killed and comes back at once: the nodes that held its old
// session stay up, and dials both ways work again as soon as it is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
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

  // Starts (again); the join key only the first time. False when it did not
  // come up.
  bool start(const std::string& key) {
    out_ = dir_.sub(name_ + "." + std::to_string(++runs_) + ".out");
    std::vector<std::string> argv = {
        MESHNET_TESTNODE_BIN, "node", "--state",         dir_.sub(name_), "--name", name_,
        "--control",          url_,   "--endpoint-addr", "127.0.0.1"};
    if (!key.empty()) argv.insert(argv.end(), {"--authkey", key});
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
  std::unique_ptr<Process> proc_;
  std::vector<std::string> addrs_;
};

std::string roundTrip(meshnet::Node& from, const std::string& target, const std::string& text) {
  auto c = from.dial(Limit::after(20s), "tcp", target);
  if (!c) return "error: " + c.error().message;
  if (!writeAll(**c, text) || !(*c)->closeWrite()) return "error: write";
  return readAll(**c);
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
    b = upNode({"beta", dir.sub("b"), ctl.url(), ctl.authKey()}, &stB);
    ASSERT_TRUE(b);
    echo = std::make_unique<EchoService>(*b);
    ASSERT_TRUE(a.start(ctl.authKey())) << a.log();
    ASSERT_TRUE(eventually([&] { return seesOnline(*b, "alpha"); }));
  }
  std::string echoAtB() const { return stB.self.addrs.at(0) + ":7"; }

  TempDir dir;
  ControlServer ctl{dir.sub("control")};
  std::unique_ptr<meshnet::Node> b;
  meshnet::Status stB;
  std::unique_ptr<EchoService> echo;
  ChildNode a{dir, "alpha", ctl.url()};
};

// beta holds the session alpha dialled when alpha's new process dials again.
TEST_F(PeerRestart, PeerThatComesBackAndDialsAgainIsServedBothWays) {
  ASSERT_EQ(a.ask("dial " + echoAtB() + " before"), "ok before") << a.log();
  a.kill();
  ASSERT_TRUE(a.start("")) << a.log();
  EXPECT_EQ(a.ask("dial " + echoAtB() + " again"), "ok again") << a.log();
  EXPECT_EQ(roundTrip(*b, a.echoAt(), "back"), "back");
}

// beta dialled the session it holds when alpha is killed: its first dial
// after alpha is back is carried, not lost with the dead session.
TEST_F(PeerRestart, FirstDialAfterThePeerCameBackIsCarried) {
  ASSERT_EQ(roundTrip(*b, a.echoAt(), "before"), "before");
  a.kill();
  ASSERT_TRUE(a.start("")) << a.log();
  EXPECT_EQ(roundTrip(*b, a.echoAt(), "back"), "back");
}

TEST_F(PeerRestart, PeerKilledAndRestartedTenTimesWhileOthersDialIt) {
  meshnet::Status stC;
  auto c = upNode({"gamma", dir.sub("c"), ctl.url(), ctl.authKey()}, &stC);
  ASSERT_TRUE(c);
  EchoService echoC(*c);
  ASSERT_TRUE(eventually([&] { return seesOnline(*c, "alpha"); }));
  // gamma dials alpha all along, through the kills too (those may fail).
  std::atomic<bool> stop{false};
  std::atomic<int> carried{0};
  std::jthread dialer([&] {
    while (!stop) {
      if (roundTrip(*c, a.echoAt(), "busy") == "busy") ++carried;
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
