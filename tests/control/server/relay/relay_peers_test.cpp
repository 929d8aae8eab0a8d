// Where a server sends frames for nodes that other servers hold: answers
// kept for a while, frames waiting for them, one link per server, rest after
// failures. Time is passed in, so nothing here waits.
#include "control/server/relay/relay_peers.h"

#include <gtest/gtest.h>

namespace control {
namespace {

using namespace std::chrono_literals;
using Kind = RelayPeers::Route::Kind;

// Routes `frame` to node n as the server does (keeping it when it waits);
// the route's kind and whether the caller is to ask the store.
std::pair<Kind, bool> routed(RelayPeers& p, RelayPeers::Clock::time_point at,
                             const std::string& frame = "frame") {
  RelayPeers::Route r = p.route("n", at);
  if (r.kind == Kind::Wait) p.hold("n", frame);
  return {r.kind, r.ask};
}

TEST(RelayPeers, AsksOnceWhileFramesWaitAndKeepsSendingWhileAskingAgain) {
  RelayPeers p;
  const auto t0 = RelayPeers::Clock::now();
  const ServerInfo b{"b", "127.0.0.1:2"};
  EXPECT_EQ(routed(p, t0), std::pair(Kind::Wait, true));
  EXPECT_EQ(routed(p, t0, "f2"), std::pair(Kind::Wait, false));
  EXPECT_EQ(p.answered("n", b, t0), (std::vector<std::string>{"frame", "f2"}));

  // No link yet: the caller dials; once it is up, frames go over it.
  RelayPeers::Route r = p.route("n", t0);
  EXPECT_EQ(r.kind, Kind::Send);
  EXPECT_EQ(r.link, 0u);
  EXPECT_EQ(r.server.relayAddress, "127.0.0.1:2");
  p.dialling("b", 7);
  EXPECT_EQ(p.pendingLink("b"), 7u);
  bool keep = false;
  EXPECT_EQ(p.up("b", 7, true, keep), 0u);
  EXPECT_TRUE(keep);
  EXPECT_EQ(p.route("n", t0 + 4s).link, 7u);
  // The answer is fresh for 5 s; then the store is asked again, and the
  // frames go on over the link meanwhile.
  EXPECT_EQ(routed(p, t0 + 4999ms), std::pair(Kind::Send, false));
  EXPECT_EQ(routed(p, t0 + 5s), std::pair(Kind::Send, true));
  EXPECT_EQ(routed(p, t0 + 5s), std::pair(Kind::Send, false));

  // "Nobody holds it" drops frames for a second, then asks again.
  EXPECT_TRUE(p.answered("n", std::nullopt, t0 + 5s).empty());
  EXPECT_EQ(routed(p, t0 + 5s + 999ms), std::pair(Kind::Drop, false));
  EXPECT_EQ(routed(p, t0 + 6s), std::pair(Kind::Wait, true));
}

TEST(RelayPeers, ANoticeOrAFailedLinkMakesItAskAgainAndAFailedServerRests) {
  RelayPeers p;
  const auto t0 = RelayPeers::Clock::now();
  const ServerInfo b{"b", "127.0.0.1:2"};
  (void)routed(p, t0);
  (void)p.answered("n", b, t0);
  p.forget("n");  // b said n is not there
  EXPECT_EQ(routed(p, t0), std::pair(Kind::Wait, true));
  (void)p.answered("n", b, t0);

  // Each failure doubles b's rest from 250 ms; meanwhile frames for its
  // nodes drop, and the first frame after a failure asks anew.
  const std::chrono::milliseconds rests[] = {250ms, 500ms, 1000ms};
  auto now = t0;
  for (auto rest : rests) {
    p.dialling("b", 9);
    p.down("b", 9, true, now);
    EXPECT_EQ(routed(p, now), std::pair(Kind::Wait, true));
    (void)p.answered("n", b, now);
    EXPECT_EQ(p.route("n", now + rest - 1ms).kind, Kind::Drop) << rest.count();
    EXPECT_EQ(p.route("n", now + rest).kind, Kind::Send) << rest.count();
    now += rest;
  }
  // A link that signs in ends the rest.
  bool keep = false;
  p.up("b", 10, true, keep);
  p.down("b", 10, false, now);  // closed on purpose (idle): no rest
  EXPECT_EQ(p.route("n", now).kind, Kind::Send);
}

TEST(RelayPeers, OfTwoLinksWithOneServerTheSmallerIdsDiallingStays) {
  struct Case {
    bool firstBySmaller, secondBySmaller;
    bool keepSecond;
    std::uint64_t displaced;
  };
  const Case cases[] = {
      {true, false, false, 0},  // the first was the smaller id's: the second goes
      {false, true, true, 1},   // the second is the smaller id's: the first goes
      {true, true, true, 1},    // one server dialled twice: the newer stays
      {false, false, true, 1},
  };
  for (const Case& c : cases) {
    RelayPeers p;
    bool keep = false;
    ASSERT_EQ(p.up("b", 1, c.firstBySmaller, keep), 0u);
    EXPECT_EQ(p.up("b", 2, c.secondBySmaller, keep), c.displaced);
    EXPECT_EQ(keep, c.keepSecond);
    EXPECT_EQ(p.link("b"), c.keepSecond ? 2u : 1u);
  }
}

}  // namespace
}  // namespace control
