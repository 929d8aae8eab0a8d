// Bulk data, many streams at once, and a peer that dies mid-transfer.
#include <gtest/gtest.h>
#include <signal.h>

#include <barrier>
#include <fstream>
#include <sstream>
#include <thread>

#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

// Deterministic bytes for stream i.
std::string payload(std::size_t i, std::size_t size) {
  std::string s(size, '\0');
  // The + 1 keeps stream 0 from starting at x = 0, a state the xors and shifts below never leave,
  // which would fill its payload with zero bytes. The multiplier is odd, so different i give
  // different seeds.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (i + 1);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Two nodes on one control server. Tests listen on a and dial from b, so SetUp waits on b's view:
// exactly one peer, and online. A fatal failure in SetUp keeps the test body from running.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    a = upNode({"alpha", dir.sub("a"), ctl.url(), ctl.authKey()}, &stA);
    b = upNode({"beta", dir.sub("b"), ctl.url(), ctl.authKey()}, &stB);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] {
      auto st = b->status(Limit::after(1s));
      return st && st->peers.size() == 1 && st->peers[0].online;
    }));
  }
  TempDir dir;
  // Declared after dir, which its initializer uses, and before the nodes. Members are destroyed in
  // reverse, so the nodes go first, then the server, then the directory.
  ControlServer ctl{dir.sub("control")};
  std::unique_ptr<meshnet::Node> a, b;
  meshnet::Status stA, stB;
};

TEST_F(Pair, TwoThousandConcurrentStreamsCarryEveryByte) {
  constexpr std::size_t kStreams = 2000, kSize = 8192, kThreads = 8;
  auto l = a->listen("tcp", ":7");
  ASSERT_TRUE(l);
  // Sized up front, so threads can fill different slots without a lock and no slot moves.
  std::vector<meshnet::ConnPtr> client(kStreams), server(kStreams);
  // All streams are opened before any carries data, so they are all open at once.
  {
    std::vector<std::jthread> dialers;
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    for (std::size_t t = 0; t < kThreads; ++t) {
      dialers.emplace_back([&] {
        // Each thread claims the next free index, so no index is dialed twice. A failed dial is
        // counted and its slot stays empty.
        for (std::size_t i; (i = next++) < kStreams;) {
          auto c = b->dial(Limit::after(30s), "tcp", stA.self.addrs[0] + ":7");
          if (!c) {
            ++failures;
            continue;
          }
          client[i] = std::move(*c);
        }
      });
    }
    // Accept order need not match dial order: server[i] may be the far end of some other client
    // stream. That does no harm, as the server side echoes whatever it reads.
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto s = (*l)->accept();
      ASSERT_TRUE(s) << s.error().message;
      server[i] = std::move(*s);
    }
    // Destroying the jthreads joins them, so failures and client are final before they are read.
    dialers.clear();
    ASSERT_EQ(failures.load(), 0);
  }
  // Each client stream sends its own bytes and half-closes; each server
  // stream echoes what it got; then every client checks its echo.
  std::atomic<int> bad{0};
  std::vector<std::jthread> workers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < kStreams; i += kThreads) {
        if (!writeAll(*client[i], payload(i, kSize)) || !client[i]->closeWrite()) ++bad;
      }
    });
    // Echo threads run beside the writers, and readAll returns once the client has half-closed. No
    // client reads before this phase is joined, so kSize must stay small enough for a stream to
    // hold an unread echo.
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < kStreams; i += kThreads) {
        std::string got = readAll(*server[i]);
        if (!writeAll(*server[i], got) || !server[i]->closeWrite()) ++bad;
      }
    });
  }
  workers.clear();
  for (std::size_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < kStreams; i += kThreads) {
        // The expected bytes are computed again from i, so an echo that came back on the wrong
        // stream fails too.
        if (readAll(*client[i]) != payload(i, kSize)) ++bad;
      }
    });
  }
  workers.clear();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Pair, OneGiBThroughOneStreamArrivesWithItsChecksum) {
  constexpr std::size_t kTotal = std::size_t{1} << 30, kChunk = 1 << 20;
  auto l = a->listen("tcp", ":9");
  ASSERT_TRUE(l);
  std::jthread sink([&] {
    auto s = (*l)->accept();
    if (!s) return;
    Sha256 h;
    std::vector<std::byte> buf(1 << 18);
    std::size_t total = 0;
    for (;;) {
      auto n = (*s)->read(buf);
      // A read error leaves the loop just as the end of the stream does; the short count in the
      // reply then fails the comparison below.
      if (!n || *n == 0) break;
      h.add(buf.data(), *n);
      total += *n;
    }
    std::string reply = std::to_string(total) + " " + h.hex();
    (void)writeAll(**s, reply);
    (void)(*s)->closeWrite();
  });
  auto c = b->dial(Limit::after(10s), "tcp", stA.self.addrs[0] + ":9");
  ASSERT_TRUE(c) << c.error().message;
  Sha256 h;
  for (std::size_t off = 0, i = 0; off < kTotal; off += kChunk, ++i) {
    // 1 GiB is 1024 chunks of 1 MiB, so the 64 different payloads go round 16 times. Neighbouring
    // chunks differ, so swapping them changes the hash.
    std::string chunk = payload(i % 64, kChunk);
    h.add(chunk.data(), chunk.size());
    ASSERT_TRUE(writeAll(**c, chunk)) << "at " << off;
  }
  ASSERT_TRUE((*c)->closeWrite());
  EXPECT_EQ(readAll(**c), std::to_string(kTotal) + " " + h.hex());
}

// A node in a child process, started with the node tool.
struct ChildNode {
  std::unique_ptr<Process> proc;
  std::vector<std::string> addrs;
};

ChildNode startChild(const TempDir& dir, const std::string& name, const std::string& url,
                     const std::string& key) {
  ChildNode n;
  std::string out = dir.sub(name + ".out");
  n.proc = Process::start({MESHNET_TESTNODE_BIN, "node", "--state", dir.sub(name), "--name", name,
                           "--control", url, "--authkey", key,
                           // outside a namespace: loopback only
                           "--endpoint-addr", "127.0.0.1"},
                          out, dir.sub(name + ".err"));
  // Each try reads the output file from its start. The result is dropped, so a child that never
  // came up shows as empty addrs, which the caller must check.
  eventually([&] {
    std::ifstream in(out);
    std::string word, line;
    if (!(in >> word) || word != "up") return false;
    std::getline(in, line);
    std::istringstream rest(line);
    for (std::string a; rest >> a;) n.addrs.push_back(a);
    return true;
  });
  return n;
}

TEST_F(Pair, KilledPeerEndsItsStreamsWithAnError) {
  ChildNode c = startChild(dir, "gamma", ctl.url(), ctl.authKey());
  ASSERT_EQ(c.addrs.size(), 2u);
  ASSERT_TRUE(eventually([&] {
    auto st = b->status(Limit::after(1s));
    // The two peers are alpha and gamma.
    if (!st || st->peers.size() != 2) return false;
    for (auto& p : st->peers) {
      if (!p.online || p.endpoints.empty()) return false;
    }
    return true;
  }));
  auto s = b->dial(Limit::after(10s), "tcp", c.addrs[0] + ":7");
  ASSERT_TRUE(s) << s.error().message << "\n"
                 << run({"/bin/cat", dir.sub("gamma.err")}).value_or("");
  std::atomic<std::size_t> echoed{0};
  std::jthread writer([&](std::stop_token stop) {
    std::string chunk = payload(1, 1 << 16);
    while (!stop.stop_requested() && writeAll(**s, chunk)) {
    }
  });
  std::string result;
  std::jthread reader([&] {
    std::vector<std::byte> buf(1 << 16);
    for (;;) {
      auto n = (*s)->read(buf);
      if (!n) {
        result = "error: " + n.error().message;
        return;
      }
      if (*n == 0) {
        result = "end of stream";
        return;
      }
      echoed += *n;
    }
  });
  // Waits for more than 4 MiB of echo, so the kill lands while the writer is still sending.
  ASSERT_TRUE(eventually([&] { return echoed.load() > (1u << 22); }));
  // SIGKILL cannot be caught, so the child gets no chance to close its streams.
  c.proc->signal(SIGKILL);
  c.proc->wait();
  // Joining the reader first also makes result readable here without a lock.
  reader.join();
  writer.request_stop();
  writer.join();
  // A plain end of stream would pass a cut transfer off as a complete one.
  EXPECT_TRUE(result.starts_with("error: ")) << result;
  EXPECT_TRUE(eventually([&] {
    auto st = b->status(Limit::after(1s));
    if (!st) return false;
    for (auto& p : st->peers) {
      // A gamma missing from the list does not count: it has to be listed and offline.
      if (p.hostName == "gamma") return !p.online;
    }
    return false;
  }));
}

}  // namespace
}  // namespace meshtest
