// Nodes behind home routers with NAT (network namespaces and nftables that
// the test makes): direct paths punched through NATs that keep ports, the
// relay where NATs pick a port per destination or UDP is blocked, a stream
// moving from the relay to a direct path, and streams ending when a peer is
// removed or its network goes away. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nat_lab.h"

namespace meshtest {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string target(const LabNode& n, int port) {
  return n.addrs.at(0) + ":" + std::to_string(port);
}

// The last report of stream `name` once it is no longer open (or the open
// one when `limit` passes first).
std::string whenOver(LabNode& n, const std::string& name, std::chrono::milliseconds limit) {
  std::string r;
  eventually(
      [&] {
        r = n.ask("check " + name);
        return !r.starts_with("open ");
      },
      limit);
  return r;
}

// From an "ended NAME MONOTONIC-NS WHY" report: when, in ns.
std::int64_t endedAt(const std::string& report) {
  std::istringstream in(report);
  std::string word, name;
  std::int64_t at = 0;
  in >> word >> name >> at;
  return word == "ended" ? at : 0;
}

std::string statusField(const std::string& statusLine, const std::string& field) {
  auto at = statusLine.find("\"" + field + "\":\"");
  if (at == std::string::npos) return "";
  at += field.size() + 4;
  return statusLine.substr(at, statusLine.find('"', at) - at);
}

class NatNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab = std::make_unique<NatLab>(dir);
    ASSERT_TRUE(lab->start()) << lab->log();
  }

  // alpha behind a router with natA, beta behind one with natB, both online
  // in each other's peer lists.
  void pair(Nat natA, Nat natB) {
    a = lab->addNode("alpha", natA);
    ASSERT_NE(a, nullptr) << lab->log();
    b = lab->addNode("beta", natB);
    ASSERT_NE(b, nullptr) << lab->log();
    ASSERT_TRUE(eventually([&] { return peerOnline(*a, "beta") && peerOnline(*b, "alpha"); }))
        << a->status() << "\n"
        << b->status() << "\n"
        << lab->log();
  }

  // Sends `bytes` from `from` to the digest service of `to`; the final report.
  std::string transfer(LabNode& from, LabNode& to, std::uint64_t bytes, const std::string& name) {
    std::string r = from.ask("send " + name + " " + target(to, 9) + " " + std::to_string(bytes));
    if (r != "sending " + name) return r;
    return whenOver(from, name, 120s);
  }

  // Streams each way between the two nodes, busy and checked to run.
  void holdStreamsBothWays() {
    ASSERT_EQ(a->ask("hold toBeta " + target(*b, 7)), "held toBeta") << lab->log();
    ASSERT_EQ(b->ask("hold toAlpha " + target(*a, 7)), "held toAlpha") << lab->log();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(a->ask("check toBeta").starts_with("open ")) << a->ask("check toBeta");
    ASSERT_TRUE(b->ask("check toAlpha").starts_with("open ")) << b->ask("check toAlpha");
  }

  TempDir dir;
  std::unique_ptr<NatLab> lab;
  LabNode* a = nullptr;
  LabNode* b = nullptr;
};

TEST_F(NatNetns, NodesBehindPortKeepingNatsTalkDirectlyAndTheRelaySeesNoneOfIt) {
  ASSERT_NO_FATAL_FAILURE(pair(Nat::KeepsPorts, Nat::KeepsPorts));
  // Two seconds from meeting to a direct path both ways.
  EXPECT_TRUE(eventually(
      [&] {
        return a->ask("dial " + target(*b, 7) + " hi") == "ok hi" && peerIsDirect(*a, "beta");
      },
      2s))
      << peerRecord(a->status(), "beta") << "\n"
      << lab->log();
  EXPECT_TRUE(eventually(
      [&] {
        return b->ask("dial " + target(*a, 7) + " hi") == "ok hi" && peerIsDirect(*b, "alpha");
      },
      2s))
      << peerRecord(b->status(), "alpha");
  EXPECT_NE(peerRecord(a->status(), "beta").find("\"curAddr\":\"" + b->wanAddr + ":"),
            std::string::npos)
      << "the direct path is not beta's router's public address: "
      << peerRecord(a->status(), "beta");

  const std::uint64_t bytes = 16 * kMiB;
  std::uint64_t relayBefore = lab->relayBytes(), directBefore = lab->directBytes(*a);
  EXPECT_EQ(transfer(*a, *b, bytes, "s1"), "done s1");
  EXPECT_EQ(transfer(*b, *a, bytes, "s2"), "done s2");
  std::uint64_t relayed = lab->relayBytes() - relayBefore;
  std::uint64_t direct = lab->directBytes(*a) - directBefore;
  // The control connections' keep-alives and peer lists are a few kB.
  EXPECT_LT(relayed, bytes / 16) << "the server's TCP port carried " << relayed << " bytes";
  EXPECT_GE(direct, 2 * bytes) << "UDP between the routers carried " << direct << " bytes";
}

// One lab for every check of why a path is what it is: alpha and beta
// behind NATs that keep ports, gamma behind one that picks a port per
// destination, delta behind a router that lets no UDP through; epsilon and
// zeta behind port-keeping routers without an input firewall, each behind an
// ISP's router, and eta and theta behind such routers next to each other.
TEST_F(NatNetns, PingAndNetcheckSayWhyEachPathIsWhatItIs) {
  struct Want {
    const char* name;
    Nat nat;
    bool noUdp;
    Uplink uplink;
  };
  const Want wants[] = {{"alpha", Nat::KeepsPorts, false, Uplink::Bridge},
                        {"beta", Nat::KeepsPorts, false, Uplink::Bridge},
                        {"gamma", Nat::RandomPorts, false, Uplink::Bridge},
                        {"delta", Nat::KeepsPorts, true, Uplink::Bridge},
                        {"epsilon", Nat::KeepsPortsOpenRouter, false, Uplink::Isp},
                        {"zeta", Nat::KeepsPortsOpenRouter, false, Uplink::Isp},
                        {"eta", Nat::KeepsPortsOpenRouter, false, Uplink::Bridge},
                        {"theta", Nat::KeepsPortsOpenRouter, false, Uplink::Bridge}};
  std::map<std::string, LabNode*> n;
  for (const auto& w : wants) {
    n[w.name] = lab->addNode(w.name, w.nat, w.noUdp, w.uplink);
    ASSERT_NE(n[w.name], nullptr) << lab->log();
  }
  LabNode& alpha = *n["alpha"];
  ASSERT_TRUE(eventually([&] {
    return peerOnline(alpha, "zeta") && peerOnline(*n["epsilon"], "zeta") &&
           peerOnline(*n["eta"], "theta") && peerOnline(*n["gamma"], "alpha") &&
           peerOnline(*n["delta"], "alpha");
  })) << alpha.status();

  // Routers that would take a peer's first probe in themselves: direct once
  // the opening probes have made room for each other's, when another router
  // lies between them. (First, before other peers' probes reach these
  // routers: see the README on a port that such a router changed.)
  LabNode& epsilon = *n["epsilon"];
  const std::int64_t openFrom = monotonicNs();
  ASSERT_EQ(epsilon.ask("dial " + target(*n["zeta"], 7) + " hi"), "ok hi");
  EXPECT_TRUE(eventually([&] { return peerIsDirect(epsilon, "zeta"); }, 5s))
      << peerRecord(epsilon.status(), "zeta") << "\n"
      << lab->log();
  const std::int64_t openNs = monotonicNs() - openFrom;
  std::string pong = epsilon.ask("ping " + n["zeta"]->addrs[0]);
  EXPECT_TRUE(pong.starts_with("pong via direct " + n["zeta"]->wanAddr + ":")) << pong;
  std::cout << "[ measured ] from epsilon's first dial to zeta to a direct path: "
            << openNs / 1'000'000 << " ms\n";

  // A first dial to a peer without a proven direct path is carried by the
  // relay at once, not after the direct time-out.
  const std::int64_t dialFrom = monotonicNs();
  ASSERT_EQ(alpha.ask("dial " + target(*n["gamma"], 7) + " first"), "ok first") << lab->log();
  const std::int64_t dialNs = monotonicNs() - dialFrom;
  const std::string log = fileText(alpha.err);
  EXPECT_NE(log.find("starts on the relay (no direct path proven yet)"), std::string::npos) << log;
  EXPECT_EQ(log.find("answered: the relay"), std::string::npos) << log;
  EXPECT_TRUE(peerIsRelayed(alpha, "gamma")) << peerRecord(alpha.status(), "gamma");

  // Round trips: direct through port-keeping NATs, else over the relay.
  const std::string toBeta = "pong via direct " + n["beta"]->wanAddr + ":";
  EXPECT_TRUE(eventually(
      [&] {
        pong = alpha.ask("ping " + n["beta"]->addrs[0]);
        return pong.starts_with(toBeta);
      },
      5s))
      << pong << "\n"
      << lab->log();
  std::string relayPong;
  for (const char* relayed : {"gamma", "delta"}) {
    relayPong = alpha.ask("ping " + n[relayed]->addrs[0]);
    EXPECT_TRUE(relayPong.starts_with("pong via relay " + std::string(NatLab::kRelayName) + " in "))
        << relayed << ": " << relayPong;
  }
  std::cout << "[ measured ] the first dial to gamma (relayed): " << dialNs / 1'000'000
            << " ms with the test tool's own round trip; a round trip through the relay: "
            << relayPong.substr(relayPong.find(" in ") + 4) << "; the direct time-out it no longer "
            << "waits for: 700 ms\n";
  EXPECT_TRUE(alpha.ask("ping 100.127.1.1").starts_with("err ")) << "a mesh address of nobody";

  // The network check from each kind of network, with the reason for each
  // peer that is not direct.
  auto check = [&](const std::string& node) {
    auto doc = nlohmann::json::parse(n[node]->ask("netcheck"), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << node;
    return doc;
  };
  auto why = [](const nlohmann::json& doc, const std::string& peer) {
    for (const auto& p : doc.value("peers", nlohmann::json::array())) {
      if (p.value("name", "") == peer) return p.value("why", "?");
    }
    return std::string("no such peer");
  };
  auto fromAlpha = check("alpha");
  EXPECT_EQ(fromAlpha.value("mapping", ""), "same") << fromAlpha;
  EXPECT_TRUE(fromAlpha.value("udp", false)) << fromAlpha;
  EXPECT_TRUE(fromAlpha.value("relayAnswered", false)) << fromAlpha;
  EXPECT_EQ(why(fromAlpha, "beta"), "") << fromAlpha;
  EXPECT_EQ(why(fromAlpha, "gamma"), "its NAT gives a new port for every destination") << fromAlpha;
  EXPECT_TRUE(why(fromAlpha, "delta").starts_with("no reply from its 1 endpoint since "))
      << fromAlpha;
  auto g = check("gamma");
  EXPECT_EQ(g.value("mapping", ""), "varies") << g;
  EXPECT_NE(g.value("seen", ""), g.value("seenByMappingPort", "")) << g;
  EXPECT_EQ(why(g, "alpha"), "this computer's NAT gives a new port for every destination") << g;
  auto d = check("delta");
  EXPECT_FALSE(d.value("udp", true)) << d;
  EXPECT_EQ(why(d, "alpha"), "UDP blocked on this side: the relay carries it over TCP") << d;

  // Such routers next to each other: the relay, named.
  ASSERT_EQ(n["eta"]->ask("dial " + target(*n["theta"], 7) + " hi"), "ok hi");
  auto e = check("eta");
  const std::string open = why(e, "theta");
  EXPECT_TRUE(open.starts_with("no reply from its 2 endpoints since ")) << e;
  EXPECT_NE(open.find("a router on the way takes the probes in itself"), std::string::npos) << e;
}

// Routers without an input firewall take in a probe that arrives before
// their node's own towards its sender, and then give the node another port
// for every new destination. A network check opens sessions to every peer at
// once, more than the server passes punches for in a second: none of its
// probes may reach a peer's router unasked. Then each of those peers, having
// talked to the checking node itself, still goes direct to the next one.
TEST_F(NatNetns, OpenRoutersStayDirectAfterANetworkCheckOfManyPeers) {
  LabNode* hub = lab->addNode("iota", Nat::KeepsPorts);
  ASSERT_NE(hub, nullptr) << lab->log();
  const char* names[] = {"kappa", "lambda", "mu", "nu", "xi"};
  std::vector<LabNode*> open;
  for (const char* name : names) {
    open.push_back(lab->addNode(name, Nat::KeepsPortsOpenRouter, false, Uplink::Isp));
    ASSERT_NE(open.back(), nullptr) << lab->log();
  }
  // Listed and online (a status without the peer's record does not count).
  auto listed = [](LabNode& n, const std::string& peer) {
    std::string s = n.status(), r = peerRecord(s, peer);
    return r != s && r.find("\"online\":true") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (!listed(*hub, open[i]->name) || !listed(*open[i], "iota") ||
          !listed(*open[i], open[(i + 1) % open.size()]->name)) {
        return false;
      }
    }
    return true;
  })) << hub->status();

  const std::int64_t checkFrom = monotonicNs();
  auto doc = nlohmann::json::parse(hub->ask("netcheck"), nullptr, false);
  const std::int64_t checkNs = monotonicNs() - checkFrom;
  ASSERT_FALSE(doc.is_discarded());
  for (LabNode* n : open) {
    EXPECT_TRUE(eventually([&] { return peerIsDirect(*n, "iota"); }, 5s))
        << n->name << ": " << peerRecord(n->status(), "iota") << "\n"
        << doc << "\n"
        << lab->log();
  }
  std::int64_t slowestNs = 0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    LabNode& from = *open[i];
    LabNode& to = *open[(i + 1) % open.size()];
    const std::int64_t dialFrom = monotonicNs();
    ASSERT_EQ(from.ask("dial " + target(to, 7) + " hi"), "ok hi") << lab->log();
    EXPECT_TRUE(eventually([&] { return peerIsDirect(from, to.name); }, 5s))
        << from.name << " to " << to.name << ": " << peerRecord(from.status(), to.name) << "\n"
        << lab->log();
    slowestNs = std::max(slowestNs, monotonicNs() - dialFrom);
  }
  std::cout << "[ measured ] iota's network check of 5 peers: " << checkNs / 1'000'000
            << " ms; the slowest of the 5 dials after it to a direct path: "
            << slowestNs / 1'000'000 << " ms\n";
}

struct RelayCase {
  const char* name;
  Nat natA, natB;
  bool blockAllUdp;  // from the start, server's UDP port included
};

class NatRelay : public NatNetns, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(NatRelay, EverythingWorksThroughTheRelay) {
  const RelayCase& c = GetParam();
  if (c.blockAllUdp) {
    ASSERT_TRUE(lab->blockAllUdp());
  }
  ASSERT_NO_FATAL_FAILURE(pair(c.natA, c.natB));
  EXPECT_EQ(a->ask("dial " + target(*b, 7) + " hello"), "ok hello") << lab->log();
  EXPECT_EQ(b->ask("dial " + target(*a, 7) + " back"), "ok back");
  EXPECT_NE(a->ask("dial " + target(*b, 4242) + " x").find("connection refused"),
            std::string::npos);
  // Both ways at once.
  const std::uint64_t bytes = 8 * kMiB;
  std::uint64_t relayBefore = lab->relayBytes();
  ASSERT_EQ(a->ask("send up " + target(*b, 9) + " " + std::to_string(bytes)), "sending up");
  ASSERT_EQ(b->ask("send down " + target(*a, 9) + " " + std::to_string(bytes)), "sending down");
  EXPECT_EQ(whenOver(*a, "up", 120s), "done up") << lab->log();
  EXPECT_EQ(whenOver(*b, "down", 120s), "done down");
  EXPECT_GE(lab->relayBytes() - relayBefore, 2 * bytes) << "the relay did not carry the streams";
  EXPECT_TRUE(peerIsRelayed(*a, "beta")) << peerRecord(a->status(), "beta");
  EXPECT_TRUE(peerIsRelayed(*b, "alpha")) << peerRecord(b->status(), "alpha");
}

INSTANTIATE_TEST_SUITE_P(Nats, NatRelay,
                         ::testing::Values(RelayCase{"RandomPortsOnBothSides", Nat::RandomPorts,
                                                     Nat::RandomPorts, false},
                                           RelayCase{"NoUdpAtAll", Nat::KeepsPorts, Nat::KeepsPorts,
                                                     true}),
                         [](const ::testing::TestParamInfo<RelayCase>& p) { return p.param.name; });

TEST_F(NatNetns, OneGiBStartedOnTheRelayMovesToTheDirectPathWhole) {
  ASSERT_TRUE(lab->blockUdpBetweenRouters());
  ASSERT_NO_FATAL_FAILURE(pair(Nat::KeepsPorts, Nat::KeepsPorts));
  const std::uint64_t bytes = 1024 * kMiB;
  ASSERT_EQ(a->ask("send big " + target(*b, 9) + " " + std::to_string(bytes)), "sending big");
  ASSERT_TRUE(eventually([&] { return bytesSent(a->ask("check big")) >= 32 * kMiB; }, 60s))
      << a->ask("check big") << "\n"
      << lab->log();
  EXPECT_TRUE(peerIsRelayed(*a, "beta")) << peerRecord(a->status(), "beta");
  std::uint64_t directBefore = lab->directBytes(*a);
  std::uint64_t left = bytes - bytesSent(a->ask("check big"));
  ASSERT_TRUE(lab->unblock());
  EXPECT_EQ(whenOver(*a, "big", 300s), "done big") << lab->log();
  EXPECT_TRUE(peerIsDirect(*a, "beta")) << peerRecord(a->status(), "beta");
  std::uint64_t direct = lab->directBytes(*a) - directBefore;
  EXPECT_GE(direct, left / 4) << "of the " << left << " bytes left when the direct path opened, "
                              << direct << " went over it";
}

// The removed node either hears of its removal and may end its streams
// itself, or hears nothing (its TCP to the server dropped) and keeps going:
// then the remaining node must end them on its own.
struct RemoveCase {
  const char* name;
  bool removedNodeHearsOfIt;
};

class NatRemove : public NatNetns, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(NatRemove, RemovingANodeEndsItsOpenStreams) {
  ASSERT_NO_FATAL_FAILURE(pair(Nat::KeepsPorts, Nat::KeepsPorts));
  if (!GetParam().removedNodeHearsOfIt) {
    // Without the server, only a direct path can carry the streams.
    ASSERT_TRUE(eventually(
        [&] {
          return a->ask("dial " + target(*b, 7) + " hi") == "ok hi" && peerIsDirect(*a, "beta");
        },
        10s))
        << peerRecord(a->status(), "beta");
  }
  ASSERT_NO_FATAL_FAILURE(holdStreamsBothWays());
  std::string id = statusField(b->status(), "id");
  ASSERT_FALSE(id.empty()) << b->status();
  if (!GetParam().removedNodeHearsOfIt) {
    ASSERT_TRUE(lab->cutFromServer(*b));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(a->ask("check toBeta").starts_with("open ")) << a->ask("check toBeta");
  }
  std::int64_t removedAt = monotonicNs();
  ASSERT_TRUE(lab->remove(id));
  // A bound only for "at all": the streams never end without the remove.
  std::string onA = whenOver(*a, "toBeta", 5s);
  std::string onB = whenOver(*b, "toAlpha", 5s);
  ASSERT_TRUE(onA.starts_with("ended ")) << onA << "\n" << lab->log();
  ASSERT_TRUE(onB.starts_with("ended ")) << onB;
  std::cout << "[ measured ] from the remove to the end: on the remaining node "
            << (endedAt(onA) - removedAt) / 1'000'000 << " ms, on the removed node "
            << (endedAt(onB) - removedAt) / 1'000'000 << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Remove, NatRemove,
                         ::testing::Values(RemoveCase{"RemovedNodeHearsOfIt", true},
                                           RemoveCase{"RemovedNodeHearsNothing", false}),
                         [](const ::testing::TestParamInfo<RemoveCase>& p) {
                           return p.param.name;
                         });

TEST_F(NatNetns, APeerWhoseNetworkIsGoneHasItsStreamsEndedWithAnError) {
  ASSERT_NO_FATAL_FAILURE(pair(Nat::KeepsPorts, Nat::KeepsPorts));
  ASSERT_NO_FATAL_FAILURE(holdStreamsBothWays());
  std::int64_t cutAt = monotonicNs();
  ASSERT_TRUE(lab->cutLink(*b));
  // Twice the control connection's dead-connection limit: a bound for "at
  // all".
  std::string onA = whenOver(*a, "toBeta", 60s);
  ASSERT_TRUE(onA.starts_with("ended "))
      << onA << ", " << (monotonicNs() - cutAt) / 1'000'000 << " ms after the cut; alpha sees "
      << peerRecord(a->status(), "beta") << "\n"
      << lab->log();
  EXPECT_EQ(onA.find("end of stream"), std::string::npos) << "a clean end, not an error: " << onA;
  std::string onB = whenOver(*b, "toAlpha", 60s);
  EXPECT_TRUE(onB.starts_with("ended ")) << onB;
  std::cout << "[ measured ] from the cut to the end: on the peer "
            << (endedAt(onA) - cutAt) / 1'000'000 << " ms, on the cut-off node "
            << (endedAt(onB) - cutAt) / 1'000'000 << " ms\n";
}

}  // namespace
}  // namespace meshtest
