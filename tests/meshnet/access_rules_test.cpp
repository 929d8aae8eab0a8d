// The node's side of the access rules, with real nodes on loopback and a
// small control server of the test's own that welcomes every node, lists
// the others, and sends the rules lines and tag changes the test gives it
// (numbered as peer-list deltas). The nodes allow what the rules allow and
// nothing else, refuse a dialler that skips its own check, end open streams
// that a change of the rules or of a tag no longer allows, confirm each
// version they apply, and never fall back to allowing everything.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "access_state.h"
#include "identity.h"
#include "meshproto/control_messages.h"
#include "quic_client.h"
#include "support.h"

namespace meshtest {
namespace {

constexpr const char* kNotAllowed = "not allowed by the network's access policy";
// A change must reach open streams within a second; the rest is room for a
// loaded machine.
constexpr auto kBite = 3s;

// The test's control server: each node that says hello is welcomed as
// NAME with the address 100.64.0.N and the tags the test gave NAME, gets
// the rules line in force and the list of the others; a node that joins
// later, a tag change and a new rules line reach every node as numbered
// deltas. Relay sign-ins are held open unanswered.
class RulesServer {
 public:
  explicit RulesServer(std::map<std::string, std::vector<std::string>> tags)
      : tags_(std::move(tags)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener_, 16) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RulesServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A new rules line for every node: version 0 says there is no policy.
  void setRules(std::uint64_t version, std::vector<std::string> ruleTexts) {
    std::lock_guard lock(mu_);
    version_ = version;
    rules_ = std::move(ruleTexts);
    for (auto& c : conns_) {
      if (c.welcomed) sendLocked(c, meshproto::renderRules(version_, rules_, ++c.seq));
    }
  }
  // The node's new tags: its record to every node (itself too).
  void setTags(const std::string& name, std::vector<std::string> tags) {
    std::lock_guard lock(mu_);
    tags_[name] = std::move(tags);
    for (auto& n : nodes_) {
      if (n.name != name) continue;
      n.tags = tags_[name];
      const std::string text = meshproto::renderNode(n);
      for (auto& c : conns_) {
        if (c.welcomed) sendLocked(c, meshproto::renderPeerChanged(++c.seq, text));
      }
    }
  }
  // The versions a node confirmed, in order.
  std::vector<std::uint64_t> applied(const std::string& name) {
    std::lock_guard lock(mu_);
    return applied_[name];
  }

 private:
  struct Conn {
    int fd = -1;
    bool welcomed = false;
    std::uint64_t seq = 0;
  };

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      Conn& c = conns_.emplace_back();
      c.fd = fd;
      threads_.emplace_back([this, &c] { serve(c); });
    }
  }

  void serve(Conn& c) {
    std::string buf, name;
    char chunk[4096];
    for (;;) {
      auto nl = buf.find('\n');
      if (nl == std::string::npos) {
        auto n = ::read(c.fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto msg = meshproto::parseClientMessage(line);
      if (!msg) continue;
      std::lock_guard lock(mu_);
      if (auto* h = std::get_if<meshproto::HelloMsg>(&*msg)) {
        name = h->name;
        welcome(c, *h);
      } else if (std::holds_alternative<meshproto::PingMsg>(*msg)) {
        sendLocked(c, meshproto::renderPong());
      } else if (auto* a = std::get_if<meshproto::RulesAppliedMsg>(&*msg)) {
        applied_[name].push_back(a->version);
      }
    }
  }

  void welcome(Conn& c, const meshproto::HelloMsg& h) {
    meshproto::NodeInfo self;
    self.id = "n" + std::to_string(nodes_.size() + 1);
    self.name = h.name;
    self.dnsName = h.name + ".mesh.internal.";
    self.os = "linux";
    self.online = true;
    self.addrs = {"100.64.0." + std::to_string(nodes_.size() + 1)};
    self.key = *meshproto::keyOfBytes(h.nodeKey);
    self.keyHex = meshnet::toHex(self.key);
    self.endpoints = h.endpoints;
    self.tags = tags_[h.name];
    sendLocked(c, meshproto::renderWelcome(self, "mesh.internal", "testrelay"));
    sendLocked(c, meshproto::renderRules(version_, rules_));
    sendLocked(c, meshproto::renderPeers(nodes_, c.seq));
    const std::string text = meshproto::renderNode(self);
    for (auto& other : conns_) {
      if (other.welcomed) sendLocked(other, meshproto::renderPeerChanged(++other.seq, text));
    }
    nodes_.push_back(self);
    c.welcomed = true;
  }

  static void sendLocked(Conn& c, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      auto n = ::send(c.fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Conn> conns_;
  std::list<std::thread> threads_;
  std::map<std::string, std::vector<std::string>> tags_;
  std::vector<meshproto::NodeInfo> nodes_;
  std::uint64_t version_ = 0;
  std::vector<std::string> rules_;
  std::map<std::string, std::vector<std::uint64_t>> applied_;
};

std::vector<std::string> peerNames(meshnet::Node& n) {
  std::vector<std::string> names;
  if (auto st = n.status(meshnet::Limit::after(5s))) {
    for (const auto& p : st->peers) names.push_back(p.hostName);
  }
  return names;
}

std::string addrOf(meshnet::Node& n) {
  auto st = n.status(meshnet::Limit::after(5s));
  return st && !st->self.addrs.empty() ? st->self.addrs[0] : "";
}

meshproto::Result<meshnet::ConnPtr> dial(meshnet::Node& from, meshnet::Node& to, int port) {
  return from.dial(meshnet::Limit::after(10s), "tcp", addrOf(to) + ":" + std::to_string(port));
}

// The stream ends (an end or an error, not the deadline) within `limit`.
bool endsWithin(meshnet::Conn& c, std::chrono::steady_clock::duration limit) {
  c.setReadDeadline(std::chrono::steady_clock::now() + limit);
  std::byte buf[64];
  for (;;) {
    auto n = c.read(buf);
    if (!n) return n.error().message.find("timeout") == std::string::npos;
    if (*n == 0) return true;
  }
}

bool carries(meshnet::Conn& dialled, meshnet::Conn& accepted) {
  if (!writeAll(dialled, "ping")) {
    ADD_FAILURE() << "write failed";
    return false;
  }
  std::string got(4, '\0');
  std::size_t have = 0;
  accepted.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  while (have < got.size()) {
    auto n = accepted.read(std::as_writable_bytes(std::span(got.data() + have, got.size() - have)));
    if (!n || *n == 0) {
      ADD_FAILURE() << (n ? "end of stream" : n.error().message) << " after " << have;
      return false;
    }
    have += *n;
  }
  return got == "ping";
}

TEST(AccessRules, NodesAllowWhatTheRulesAllowAndEndStreamsAChangeNoLongerAllows) {
  TempDir dir;
  RulesServer server({{"alpha", {"svc"}}, {"beta", {"cli"}}, {"gamma", {}}});
  const std::string toSvc7 = R"({"from":["tag:cli"],"to":["tag:svc:7"]})";
  const std::string toSvc8 = R"({"from":["tag:cli"],"to":["tag:svc:8"]})";
  server.setRules(1, {toSvc7});
  std::vector<std::string> notices;
  std::mutex noticesMu;
  auto alphaCfg = config({"alpha", dir.sub("a"), server.url(), ""});
  alphaCfg.userLog = [&](const std::string& line) {
    std::lock_guard lock(noticesMu);
    notices.push_back(line);
  };
  meshnet::Node alpha(alphaCfg);
  ASSERT_TRUE(alpha.up(meshnet::Limit::after(20s)));
  auto beta = upNode({"beta", dir.sub("b"), server.url(), ""});
  auto gamma = upNode({"gamma", dir.sub("c"), server.url(), ""});
  ASSERT_TRUE(beta && gamma);
  auto l7 = alpha.listen("tcp", ":7");
  auto l8 = alpha.listen("tcp", ":8");
  auto lb = beta->listen("tcp", ":7");
  ASSERT_TRUE(l7 && l8 && lb);

  // Who sees whom: a node that no rule connects is in nobody's list.
  using Names = std::vector<std::string>;
  ASSERT_TRUE(eventually([&] { return peerNames(alpha) == Names{"beta"}; }));
  ASSERT_TRUE(eventually([&] { return peerNames(*beta) == Names{"alpha"}; }));
  EXPECT_EQ(peerNames(*gamma), Names{});
  EXPECT_TRUE(eventually([&] { return server.applied("beta") == std::vector<std::uint64_t>{1}; }));

  // Another port of alpha, and beta's from alpha's side: refused by the
  // dialler's own check.
  for (auto [from, to, port] : {std::tuple{beta.get(), &alpha, 8}, {&alpha, beta.get(), 7}}) {
    auto d = dial(*from, *to, port);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message,
              "dial tcp " + addrOf(*to) + ":" + std::to_string(port) + ": " + kNotAllowed);
  }

  // A dialler that skips its own check, with beta's key: alpha refuses it
  // before the listener sees it, and says so once per minute.
  EVP_PKEY* key = nullptr;
  if (FILE* f = std::fopen(dir.sub("b/node.key").c_str(), "r")) {
    key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  ASSERT_NE(key, nullptr);
  meshnet::PublicKey pub{};
  meshnet::quic::KeySeed seed{};
  std::size_t n = seed.size();
  EVP_PKEY_get_raw_private_key(key, seed.data(), &n);
  n = pub.size();
  EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
  EVP_PKEY_free(key);
  auto st = alpha.status(meshnet::Limit::after(5s));
  ASSERT_TRUE(st);
  std::string endpoint;
  for (const auto& e : st->self.endpoints) {
    if (e.starts_with("127.0.0.1:")) endpoint = e;
  }
  const std::string refusal = std::string("{\"ok\":false,\"error\":\"") + kNotAllowed + "\"}\n";
  for (int i = 0; i < 2; ++i) {
    auto bare = requestOverQuic(endpoint, pub, seed, "{\"port\":8,\"src\":\"100.64.0.2:999\"}\n");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(*bare, refusal);
  }
  {
    std::lock_guard lock(noticesMu);
    EXPECT_EQ(notices, Names{std::string("refused a stream from beta to port 8: ") + kNotAllowed});
  }

  // (That dialler took beta's session over: beta's next dial makes a new one.)
  meshproto::Result<meshnet::ConnPtr> open;
  ASSERT_TRUE(eventually([&] {
    open = dial(*beta, alpha, 7);
    return static_cast<bool>(open);
  }));
  auto accepted = (*l7)->accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(carries(**open, **accepted));

  // New rules: the open stream ends on both sides, new streams follow.
  server.setRules(2, {toSvc8});
  EXPECT_TRUE(endsWithin(**open, kBite));
  EXPECT_TRUE(endsWithin(**accepted, kBite));
  auto appliedBoth = [&](std::uint64_t v) {
    return eventually([&] {
      auto a = server.applied("alpha"), b = server.applied("beta");
      return !a.empty() && a.back() == v && !b.empty() && b.back() == v;
    });
  };
  ASSERT_TRUE(appliedBoth(2));
  EXPECT_FALSE(dial(*beta, alpha, 7));
  EXPECT_TRUE(dial(*beta, alpha, 8));
  // Neither "no policy" nor an older version brings anything back.
  server.setRules(0, {});
  server.setRules(1, {toSvc7});
  // Applied (once or twice, as the lines came together or not): beta still
  // confirms version 2.
  EXPECT_TRUE(eventually([&] { return server.applied("beta").size() >= 3; }));
  EXPECT_EQ(server.applied("beta").back(), 2u);
  auto still = dial(*beta, alpha, 7);
  ASSERT_FALSE(still);
  EXPECT_NE(still.error().message.find(kNotAllowed), std::string::npos);

  // A tag taken away: beta and alpha no longer see each other, and the open
  // stream ends on both sides, as a removed node's does.
  server.setRules(3, {toSvc7});
  ASSERT_TRUE(appliedBoth(3));
  open = dial(*beta, alpha, 7);
  ASSERT_TRUE(open) << open.error().message;
  accepted = (*l7)->accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(carries(**open, **accepted));
  server.setTags("beta", {});
  EXPECT_TRUE(endsWithin(**open, kBite));
  EXPECT_TRUE(endsWithin(**accepted, kBite));
  EXPECT_TRUE(eventually([&] { return peerNames(alpha).empty() && peerNames(*beta).empty(); }));
}

// Once per peer and port per minute, in a table that stays bounded when a
// peer tries every port.
TEST(RefusalLog, SaysOncePerPeerAndPortPerMinuteInABoundedTable) {
  using meshnet::RefusalLog;
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::now();
  EXPECT_TRUE(log.shouldLog("p", 22, t0));
  EXPECT_FALSE(log.shouldLog("p", 22, t0 + 59s));
  EXPECT_TRUE(log.shouldLog("p", 80, t0 + 59s));
  EXPECT_TRUE(log.shouldLog("q", 22, t0 + 59s));
  EXPECT_TRUE(log.shouldLog("p", 22, t0 + 60s));
  // A flood of other ports fills the table: past its size nothing new is
  // said until its entries are a minute old.
  const auto t1 = t0 + 61s;
  std::size_t said = 0;
  for (int port = 1000; port < 1000 + static_cast<int>(RefusalLog::kForgetAbove) + 100; ++port) {
    said += log.shouldLog("flood", port, t1) ? 1 : 0;
  }
  EXPECT_EQ(said, RefusalLog::kForgetAbove - 3);  // "p" 22 and 80 and "q" 22 hold the rest
  EXPECT_FALSE(log.shouldLog("r", 22, t1 + 1s));
  EXPECT_TRUE(log.shouldLog("r", 22, t1 + 61s));
}

}  // namespace
}  // namespace meshtest
