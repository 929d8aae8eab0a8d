// Node keys that rotate: with a short key life both nodes rotate their keys
// several times while a stream between them goes on carrying bytes, the
// peers learn each new key, and a copy of a node's state folder from before
// a rotation is refused. Real control server, real nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

std::string selfKey(meshnet::Node& n) {
  auto st = n.status(Limit::after(1s));
  return st ? st->self.publicKey : "";
}

std::string peerKey(meshnet::Node& n, const std::string& name) {
  auto st = n.status(Limit::after(1s));
  if (!st) return "";
  for (const auto& p : st->peers) {
    if (p.hostName == name) return p.publicKey;
  }
  return "";
}

TEST(KeyRotation, KeysRotateThreeTimesWhileAStreamCarriesBytesAndAnOldCopyIsRefused) {
  TempDir dir;
  ControlServer ctl(dir.sub("control"), {"--node-key-expiry", "6s"});
  meshnet::Status stB;
  auto a = upNode({"alpha", dir.sub("a"), ctl.url(), ctl.authKey()});
  auto b = upNode({"beta", dir.sub("b"), ctl.url(), ctl.authKey()}, &stB);
  ASSERT_TRUE(a && b);
  // The folder as it is before any rotation (its lock is no lock in a copy).
  std::filesystem::copy(dir.sub("a"), dir.sub("a-copy"), std::filesystem::copy_options::recursive);
  EchoService echo(*b);
  ASSERT_TRUE(eventually([&] { return !peerKey(*a, "beta").empty(); }));
  auto c = a->dial(Limit::after(10s), "tcp", stB.self.addrs.at(0) + ":7");
  ASSERT_TRUE(c) << c.error().message;

  // Bytes go out and come back the whole time, paced so that the stream
  // stays busy without taking the machine.
  std::atomic<bool> stopWriting{false};
  std::atomic<std::size_t> received{0};
  std::string sentHex, receivedHex, writeError;
  std::jthread writer([&] {
    Sha256 h;
    std::mt19937 rng(7);
    std::string chunk(8192, '\0');
    while (!stopWriting) {
      for (auto& ch : chunk) ch = static_cast<char>(rng());
      h.add(chunk.data(), chunk.size());
      if (!writeAll(**c, chunk)) {
        writeError = "write failed";
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    sentHex = h.hex();
    (void)(*c)->closeWrite();
  });
  std::jthread reader([&] {
    Sha256 h;
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = (*c)->read(buf);
      if (!n || *n == 0) break;
      h.add(buf.data(), *n);
      received += *n;
    }
    receivedHex = h.hex();
  });

  struct EndOnFailure {  // a failed assertion must not leave the threads running
    std::atomic<bool>& stop;
    meshnet::Conn& c;
    ~EndOnFailure() {
      stop = true;
      c.close();
    }
  } endOnFailure{stopWriting, **c};

  const std::string firstA = selfKey(*a);
  std::set<std::string> keysA{firstA}, keysB{selfKey(*b)};
  EXPECT_TRUE(eventually(
      [&] {
        keysA.insert(selfKey(*a));
        keysB.insert(selfKey(*b));
        return keysA.size() >= 4 && keysB.size() >= 4;
      },
      40s))
      << keysA.size() << " keys of alpha, " << keysB.size() << " of beta";
  // The peers know the new keys, and new streams go on them.
  const std::string nowA = selfKey(*a);
  EXPECT_TRUE(eventually(
      [&] { return peerKey(*b, "alpha") == selfKey(*a) && peerKey(*a, "beta") == selfKey(*b); },
      10s));
  EXPECT_NE(nowA, firstA);
  const std::size_t before = received;
  EXPECT_TRUE(eventually([&] { return received > before + 65536; }, 10s));  // still flowing
  auto fresh = a->dial(Limit::after(10s), "tcp", stB.self.addrs.at(0) + ":7");
  ASSERT_TRUE(fresh) << fresh.error().message;
  (*fresh)->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(writeAll(**fresh, "after the rotations") && (*fresh)->closeWrite());
  EXPECT_EQ(readAll(**fresh), "after the rotations");

  stopWriting = true;
  (*c)->setReadDeadline(std::chrono::steady_clock::now() + 20s);
  writer.join();
  reader.join();
  EXPECT_EQ(writeError, "");
  EXPECT_EQ(receivedHex, sentHex) << received << " bytes came back";

  // The same node, under its last key: one row each, the same names.
  const std::string nodes = ctl.nodes();
  EXPECT_NE(nodes.find("alpha"), std::string::npos) << nodes;
  EXPECT_EQ(std::count(nodes.begin(), nodes.end(), '\n'), 3) << nodes;  // header and two rows

  // The copy from before the rotations holds a key that logs in no more.
  meshnet::Node copy(config({"alpha", dir.sub("a-copy"), ctl.url(), ""}));
  auto st = copy.up(Limit::after(10s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("node key was replaced by a newer key of this node; this "
                                    "copy of the state folder is stale"),
            std::string::npos)
      << st.error().message;
}

}  // namespace
}  // namespace meshtest
