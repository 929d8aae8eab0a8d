// The control client against the real control server. Punch messages: a
// request of one node reaches the other as onPunch with the requester's key
// and endpoints; the server's UDP port is where the control URL points. One
// node key on several computers: each client says so once to its user and
// none takes the key back at once. A host with two servers: the client moves
// to the survivor when its server dies, trying the survivor first. A client
// that misses a peer-list delta asks for the full list and ends with the
// server's view. A list longer than the client's bound ends the connection
// with the bound in its message, whether a full list or a delta makes it so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "control_client.h"
#include "control_notices.h"
#include "support.h"

namespace meshtest {
namespace {

struct Events : meshnet::ControlEvents {
  explicit Events(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  void onWelcome(const meshnet::wire::NodeInfo& self, const std::string&,
                 const std::string&) override {
    std::lock_guard lock(mu);
    welcomedAs.push_back(self.name + " " + self.addrs.at(0));
  }
  void onPeers(const meshnet::PeerList& list) override {
    std::lock_guard lock(mu);
    peers.clear();
    for (const auto& n : list) peers.push_back(*n);
  }
  // The last list, each entry as the server renders it, without the node of
  // `leaveOut`.
  std::vector<std::string> view(const meshnet::PublicKey& leaveOut) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& n : peers) {
      if (n.key != leaveOut) out.push_back(meshproto::renderNode(n));
    }
    return out;
  }
  void onPending(const std::string&, const std::string&) override {}
  void onOnline(bool) override {}
  void onRemoved(const std::string&) override {}
  std::vector<std::string> endpoints() override { return {endpoint_}; }
  void log(const std::string& line) override {
    std::lock_guard lock(mu);
    logged.push_back(line);
  }
  void notice(const std::string& line) override {
    std::lock_guard lock(mu);
    notices.push_back(line);
  }
  std::vector<std::string> told() {
    std::lock_guard lock(mu);
    return notices;
  }
  void onPunch(const meshnet::PublicKey& peer, std::vector<std::string> endpoints) override {
    std::lock_guard lock(mu);
    punches.emplace_back(peer, std::move(endpoints));
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return punches.size();
  }
  std::mutex mu;
  std::vector<std::pair<meshnet::PublicKey, std::vector<std::string>>> punches;
  std::vector<std::string> notices;
  std::vector<std::string> welcomedAs;  // name and first address at each welcome
  std::vector<std::string> logged;
  std::vector<meshnet::wire::NodeInfo> peers;  // the last list

 private:
  std::string endpoint_;
};

// The server's words about a pending node may begin by saying what the
// notice says already: they are not said twice.
TEST(ControlNotices, ThePendingNoticeSaysOnceThatTheComputerWaits) {
  const std::string waits = "this computer waits for approval on the network";
  struct Case {
    const char* message;
    const char* says;  // after `waits`
  };
  const Case cases[] = {
      {"this node waits for approval; on the control server run: approve X",
       "; on the control server run: approve X"},
      {"this node waits for approval", " (node p1)"},
      {"", " (node p1)"},
      {"ask the operator", ": ask the operator"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meshnet::pendingNotice("p1", c.message), waits + c.says) << c.message;
  }
  EXPECT_EQ(meshnet::pendingNotice("", ""), waits);
}

TEST(ControlPunch, ARequestReachesThePeerWithTheRequesterAndItsEndpoints) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"));
  auto url = meshnet::parseControlURL(ctl.url());
  ASSERT_TRUE(url);
  auto idA = meshnet::Identity::generate();
  auto idB = meshnet::Identity::generate();
  ASSERT_TRUE(idA && idB);
  Events evA("127.0.0.1:41001"), evB("127.0.0.1:41002");
  meshnet::ControlClient a(*url, nullptr, *idA, "a", ctl.authKey(), evA);
  meshnet::ControlClient b(*url, nullptr, *idB, "b", ctl.authKey(), evB);
  ASSERT_TRUE(a.start(meshnet::Limit::after(10s)));
  ASSERT_TRUE(b.start(meshnet::Limit::after(10s)));
  EXPECT_EQ(a.serverUdpEndpoint(), "127.0.0.1:" + std::to_string(ctl.port()));

  // The request may come before a's client thread serves: ask until it goes.
  ASSERT_TRUE(eventually([&] {
    a.requestPunch(idB->publicKey());
    return evB.count() > 0;
  }));
  std::lock_guard lock(evB.mu);
  EXPECT_EQ(evB.punches[0].first, idA->publicKey());
  EXPECT_EQ(evB.punches[0].second, std::vector<std::string>{"127.0.0.1:41001"});
  EXPECT_EQ(evA.count(), 0u);
}

TEST(ControlClient, OneKeyOnSeveralComputersIsToldOnceByEachAndNotFought) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"));
  auto url = meshnet::parseControlURL(ctl.url());
  ASSERT_TRUE(url);
  auto id = meshnet::Identity::generate();
  ASSERT_TRUE(id);
  const std::string key = ctl.authKey();
  const std::string inUse = "node key in use elsewhere";
  const std::string told = "this computer's identity is in use elsewhere: ";
  // Each client plays one computer with the cloned key; the first one joins.
  std::vector<std::unique_ptr<Events>> events;
  std::vector<std::unique_ptr<meshnet::ControlClient>> clients;
  auto login = [&] {
    events.push_back(std::make_unique<Events>("127.0.0.1:4100" + std::to_string(events.size())));
    clients.push_back(std::make_unique<meshnet::ControlClient>(
        *url, nullptr, *id, "twin", clients.empty() ? key : "", *events.back()));
    return clients.back()->start(meshnet::Limit::after(10s));
  };
  // Three newer logins replace the online connection: twice as "replaced",
  // then in the server's words for a key in use on two computers.
  ASSERT_TRUE(login());
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(login()) << i;
    ASSERT_TRUE(eventually([&] { return !events[i - 1]->told().empty(); })) << i;
  }
  // From then on the online one keeps the key and hears of it once.
  for (int i = 0; i < 2; ++i) {
    auto refused = login();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(inUse), std::string::npos) << refused.error().message;
  }
  ASSERT_TRUE(eventually([&] { return !events[3]->told().empty(); }));
  for (std::size_t i = 0; i < 3; ++i) {
    auto lines = events[i]->told();
    ASSERT_EQ(lines.size(), 1u) << i;  // no "lost" line, no retry within a minute
    EXPECT_TRUE(lines[0].starts_with(told)) << lines[0];
    EXPECT_NE(lines[0].find("trying again in 60 s"), std::string::npos) << lines[0];
  }
  EXPECT_NE(events[2]->told()[0].find(inUse), std::string::npos) << events[2]->told()[0];
  auto kept = events[3]->told();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with(told)) << kept[0];
  EXPECT_NE(kept[0].find(inUse), std::string::npos) << kept[0];
  EXPECT_NE(kept[0].find("keeps the connection"), std::string::npos) << kept[0];
}

// A control client of a fresh identity that reports endpoint, set up by
// tune before it starts; started holds how the start went.
struct Client {
  meshnet::Identity id;
  std::unique_ptr<Events> ev;
  std::unique_ptr<meshnet::ControlClient> c;
  meshproto::Result<> started;
};

Client startClient(const meshnet::ControlURL& url, const std::string& authKey,
                   const std::string& name, const std::string& endpoint,
                   const std::function<void(meshnet::ControlClient&)>& tune) {
  auto id = meshnet::Identity::generate();
  EXPECT_TRUE(id);
  Client out{*id, std::make_unique<Events>(endpoint), nullptr, {}};
  out.c = std::make_unique<meshnet::ControlClient>(url, nullptr, out.id, name, authKey, *out.ev);
  tune(*out.c);
  out.started = out.c->start(meshnet::Limit::after(10s));
  return out;
}

TEST(ControlClient, AMissedDeltaBringsTheFullListAndLaterDeltasKeepTheServersView) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"));
  auto url = meshnet::parseControlURL(ctl.url());
  ASSERT_TRUE(url);
  auto client = [&](const std::string& name, std::size_t drop) {
    Client out =
        startClient(*url, ctl.authKey(), name, "127.0.0.1:4100" + std::to_string(name.size()),
                    [&](meshnet::ControlClient& c) { c.dropDeltas(drop); });
    EXPECT_TRUE(out.started);
    return out;
  };
  auto names = [](Events& ev) {
    std::lock_guard lock(ev.mu);
    std::vector<std::string> out;
    for (const auto& n : ev.peers) out.push_back(n.name + (n.online ? "+" : "-"));
    return out;
  };
  // The first delta after a's list (b's join) is lost: the next one (c's
  // join) shows the gap, and the full list brings both.
  Client a = client("a", 1);
  Client b = client("bb", 0);
  Client c = client("ccc", 0);
  ASSERT_TRUE(eventually([&] {
    return names(*a.ev) == std::vector<std::string>{"bb+", "ccc+"} ||
           names(*a.ev) == std::vector<std::string>{"ccc+", "bb+"};
  })) << testing::PrintToString(names(*a.ev));
  {
    std::lock_guard lock(a.ev->mu);
    EXPECT_TRUE(std::any_of(a.ev->logged.begin(), a.ev->logged.end(), [](const std::string& l) {
      return l.find("missed a change") != std::string::npos;
    }));
  }
  // Deltas from then on: c goes offline, d joins. d's first list is a full
  // one: a's list and d's hold the same records of the others.
  c.c->stop();
  Client d = client("dddd", 0);
  ASSERT_TRUE(eventually([&] {
    return a.ev->view(d.id.publicKey()) == d.ev->view(a.id.publicKey()) &&
           std::ranges::count(names(*a.ev), "ccc-") == 1 && names(*a.ev).size() == 3;
  })) << testing::PrintToString(a.ev->view(d.id.publicKey()))
      << testing::PrintToString(d.ev->view(a.id.publicKey()));
  EXPECT_EQ(names(*d.ev).size(), 3u);
}

TEST(ControlClient, AListOfMorePeersThanTheBoundEndsTheConnectionSayingSo) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"));
  auto url = meshnet::parseControlURL(ctl.url());
  ASSERT_TRUE(url);
  auto client = [&](const std::string& name, std::size_t most) {
    return startClient(*url, ctl.authKey(), name, "127.0.0.1:4200" + std::to_string(name.size()),
                       [&](meshnet::ControlClient& c) { c.limitPeers(most); });
  };
  const std::string refusal =
      "control server: the peer list holds more nodes than this node takes (maxPeers 1)";
  Client a = client("a", 1000);
  Client b = client("bb", 1);  // a list of one: within its bound
  ASSERT_TRUE(a.started && b.started);
  Client c = client("ccc", 1);  // a list of two
  ASSERT_FALSE(c.started);
  EXPECT_EQ(c.started.error().message, refusal);
  // c's join went out to b as a delta that makes b's list two long.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(b.ev->mu);
    return std::ranges::count(b.ev->logged, refusal) > 0;
  }));
}

TEST(ControlClient, AHostWithTwoServersMovesToTheSurvivorFirstWhenItsServerDies) {
  // Two servers of one network: the second starts from a copy of the
  // first's database, taken once the node is registered.
  TempDir dir;
  auto first = std::make_unique<ControlServer>(dir.sub("one"));
  auto url = meshnet::parseControlURL(first->url());
  ASSERT_TRUE(url);
  auto id = meshnet::Identity::generate();
  ASSERT_TRUE(id);
  {
    Events ev("127.0.0.1:41001");
    meshnet::ControlClient joining(*url, nullptr, *id, "runner", first->authKey(), ev);
    ASSERT_TRUE(joining.start(meshnet::Limit::after(10s)));
  }
  first->stop();
  std::filesystem::create_directories(dir.sub("two"));
  for (const auto& f : std::filesystem::directory_iterator(dir.sub("one"))) {
    if (f.path().filename().string().starts_with("control.db")) {
      std::filesystem::copy_file(f.path(), dir.sub("two") / f.path().filename());
    }
  }
  first->start();
  auto second = std::make_unique<ControlServer>(dir.sub("two"));
  const std::vector<std::string> addrs = {"127.0.0.1:" + std::to_string(first->port()),
                                          "127.0.0.1:" + std::to_string(second->port())};

  Events ev("127.0.0.1:41001");
  meshnet::ControlClient c(*url, nullptr, *id, "runner", "", ev);
  c.useAddresses(addrs);
  ASSERT_TRUE(c.start(meshnet::Limit::after(10s)));
  const std::string dead = c.serverUdpEndpoint().value_or("");
  ASSERT_TRUE(dead == addrs[0] || dead == addrs[1]) << dead;
  const std::string survivor = dead == addrs[0] ? addrs[1] : addrs[0];
  (dead == addrs[0] ? first : second)->kill();

  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(ev.mu);
        return ev.welcomedAs.size() == 2;
      },
      10s));
  EXPECT_EQ(c.serverUdpEndpoint(), survivor);
  std::lock_guard lock(ev.mu);
  EXPECT_EQ(ev.welcomedAs[1], ev.welcomedAs[0]);  // the same name and address
  for (const auto& line : ev.logged) EXPECT_EQ(line.find(dead + ":"), std::string::npos) << line;
}

}  // namespace
}  // namespace meshtest
