// A node of several event loops among peers of one loop and of several:
// each peer's session lives on the loop that its key picks (a stream that a
// peer opens is handed over on that loop), streams go both ways with
// half-close, and close() ends every loop with streams still open.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "identity.h"
#include "quic/engine.h"
#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

constexpr int kHubLoops = 4;

std::unique_ptr<meshnet::Node> upWithLoops(const NodeSetup& setup, int loops) {
  auto c = config(setup);
  c.loops = loops;
  auto node = std::make_unique<meshnet::Node>(c);
  auto s = node->up(Limit::after(20s));
  EXPECT_TRUE(s) << setup.name << ": " << s.error().message;
  return s ? std::move(node) : nullptr;
}

// The hub's loop for the peer of this key.
std::size_t hubLoopOf(const std::string& keyHex) {
  auto raw = meshnet::fromHex(keyHex);
  meshnet::PublicKey key{};
  if (raw && raw->size() == key.size()) std::memcpy(key.data(), raw->data(), key.size());
  return meshnet::quic::loopOf(key, kHubLoops);
}

std::string echoed(meshnet::Conn& c, const std::string& text) {
  if (!writeAll(c, text) || !c.closeWrite()) return "error: write";
  return readAll(c);
}

TEST(Loops, PeersSessionsLiveOnTheLoopsTheirKeysPickStreamsGoBothWaysAndCloseEndsThemAll) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"));
  meshnet::Status hubSt;
  auto hub = upWithLoops({"hub", dir.sub("hub"), ctl.url(), ctl.authKey()}, kHubLoops);
  ASSERT_TRUE(hub);

  // The hub's echo: each stream is taken on the loop of its session (the
  // thread is noted by the peer's address) and echoed off the loop.
  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threadOf;
  std::vector<std::jthread> echoes;
  auto l = hub->listenOnLoop("tcp", ":7", [&](meshnet::ConnPtr c) {
    std::lock_guard lock(mu);
    std::string from = c->remoteAddr().substr(0, c->remoteAddr().rfind(':'));
    threadOf[from].insert(std::this_thread::get_id());
    echoes.emplace_back([c = std::shared_ptr<meshnet::Conn>(std::move(c))] {
      std::vector<std::byte> buf(1 << 16);
      for (;;) {
        auto got = c->read(buf);
        if (!got || *got == 0) break;
        if (!c->write(std::span(buf.data(), *got))) return;
      }
      (void)c->closeWrite();
    });
  });
  ASSERT_TRUE(l) << l.error().message;

  // Peers of one loop and of four, until their sessions take two of the
  // hub's loops at least.
  struct Peer {
    std::unique_ptr<meshnet::Node> node;
    std::unique_ptr<EchoService> echo;
    meshnet::Status st;
    std::size_t hubLoop = 0;
  };
  std::vector<Peer> peers;
  std::set<std::size_t> loopsTaken;
  while (peers.size() < 4 || (loopsTaken.size() < 2 && peers.size() < 12)) {
    Peer p;
    const std::string name = "peer" + std::to_string(peers.size());
    p.node = upWithLoops({name, dir.sub(name), ctl.url(), ctl.authKey()},
                         peers.size() % 2 ? kHubLoops : 1);
    ASSERT_TRUE(p.node);
    auto st = p.node->status(Limit::after(1s));
    ASSERT_TRUE(st);
    p.st = *st;
    p.hubLoop = hubLoopOf(p.st.self.publicKey);
    loopsTaken.insert(p.hubLoop);
    p.echo = std::make_unique<EchoService>(*p.node);
    peers.push_back(std::move(p));
  }
  ASSERT_TRUE(eventually([&] {
    auto st = hub->status(Limit::after(1s));
    if (!st || st->peers.size() != peers.size()) return false;
    hubSt = *st;
    for (const auto& p : st->peers) {
      if (!p.online) return false;
    }
    return true;
  }));

  // Both ways at once: each peer dials the hub, the hub dials each peer
  // (blocking and on its loop).
  std::vector<std::jthread> work;
  std::vector<std::string> got(peers.size() * 3);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const std::string text = "from and to " + std::to_string(i) + std::string(100000, 'x');
    work.emplace_back([&, i, text] {
      auto c = peers[i].node->dial(Limit::after(20s), "tcp", hubSt.self.addrs[0] + ":7");
      got[3 * i] = c ? echoed(**c, text) : "error: " + c.error().message;
    });
    work.emplace_back([&, i, text] {
      auto c = hub->dial(Limit::after(20s), "tcp", peers[i].st.self.addrs[0] + ":7");
      got[3 * i + 1] = c ? echoed(**c, text) : "error: " + c.error().message;
    });
    work.emplace_back([&, i, text] {
      std::promise<meshproto::Result<meshnet::ConnPtr>> dialled;
      hub->dialOnLoop(
          std::chrono::steady_clock::now() + 20s, peers[i].st.self.addrs[0] + ":7",
          [&](meshproto::Result<meshnet::ConnPtr> r) { dialled.set_value(std::move(r)); });
      auto c = dialled.get_future().get();
      got[3 * i + 2] = c ? echoed(**c, text) : "error: " + c.error().message;
    });
  }
  work.clear();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const std::string text = "from and to " + std::to_string(i) + std::string(100000, 'x');
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(got[3 * i + k].substr(0, 40), text.substr(0, 40)) << "peer " << i << " way " << k;
      EXPECT_EQ(got[3 * i + k].size(), text.size()) << "peer " << i << " way " << k;
    }
  }

  // A peer's streams reached the hub on one thread: its loop's, which it
  // shares with exactly the peers whose keys pick the same loop.
  std::map<std::size_t, std::thread::id> threadOfLoop;
  {
    std::lock_guard lock(mu);
    for (const auto& p : peers) {
      const auto& seen = threadOf[p.st.self.addrs[0]];
      ASSERT_EQ(seen.size(), 1u) << p.st.self.hostName;
      auto [it, fresh] = threadOfLoop.emplace(p.hubLoop, *seen.begin());
      EXPECT_EQ(it->second, *seen.begin()) << p.st.self.hostName << " off its loop";
    }
    std::set<std::thread::id> distinct;
    for (const auto& [loop, t] : threadOfLoop) distinct.insert(t);
    EXPECT_EQ(distinct.size(), threadOfLoop.size()) << "two loops on one thread";
  }

  // Streams held open from every peer end when the hub closes, and close()
  // returns.
  std::vector<meshnet::ConnPtr> held;
  for (auto& p : peers) {
    auto c = p.node->dial(Limit::after(20s), "tcp", hubSt.self.addrs[0] + ":7");
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(writeAll(**c, "held"));
    held.push_back(std::move(*c));
  }
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    hub->close();
    closed = true;
  });
  EXPECT_TRUE(eventually([&] { return closed.load(); }, 15s)) << "close() did not return";
  for (auto& c : held) {
    c->setReadDeadline(std::chrono::steady_clock::now() + 20s);
    std::string rest = readAll(*c);
    EXPECT_TRUE(rest == "held" || rest.starts_with("error")) << rest;
    EXPECT_NE(rest, "error: i/o timeout");
  }
  (*l)->close();
  closer.join();
  echoes.clear();
}

}  // namespace
}  // namespace meshtest
