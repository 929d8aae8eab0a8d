// Outsiders at a node's UDP port: a peer probe captured on the wire and
// replayed from another address moves no session and gets no stream of
// answers, a flood of signed probes is answered at a bounded rate, and a
// real new path still carries the session once it answered a probe; and
// thousands of short dials through the relay each get their whole echo. The
// control server and two nodes run in one network namespace of the test's,
// on its loopback; nftables drops the nodes' datagrams to each other on
// 127.0.0.1 (so their session starts on the relay) until the test lifts it,
// and the test's own sockets on other loopback addresses are the outsider.
// Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "identity.h"
#include "meshproto/fd.h"
#include "meshproto/udp_datagrams.h"
#include "nat_lab.h"
#include "quic/probes.h"

namespace meshtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kServerPort = 7000;

// A socket made inside network namespace ns (a thread enters it for the
// call; the socket stays there).
meshproto::Fd socketIn(const std::string& ns, int domain, int type, int protocol) {
  int fd = -1;
  std::thread([&] {
    meshproto::Fd nsFd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (nsFd.valid() && ::setns(nsFd.get(), CLONE_NEWNET) == 0) {
      fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    }
  }).join();
  return meshproto::Fd(fd);
}

sockaddr_in loopback(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A UDP socket of the outsider's in ns, on ip.
meshproto::Fd outsiderSocket(const std::string& ns, const char* ip) {
  auto fd = socketIn(ns, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = loopback(ip, 0);
  if (fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    return meshproto::Fd();
  }
  return fd;
}

void sendTo(const meshproto::Fd& fd, int port, const Bytes& d) {
  sockaddr_in to = loopback("127.0.0.1", port);
  (void)::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The next datagram within waitMs, or nothing.
std::optional<Bytes> receiveWithin(const meshproto::Fd& fd, int waitMs) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
  Bytes d(2048);
  ssize_t n = ::recv(fd.get(), d.data(), d.size(), 0);
  if (n < 0) return std::nullopt;
  d.resize(static_cast<std::size_t>(n));
  return d;
}

// Every datagram that comes until none came for quietMs.
std::vector<Bytes> drain(const meshproto::Fd& fd, int quietMs) {
  std::vector<Bytes> got;
  while (auto d = receiveWithin(fd, quietMs)) got.push_back(std::move(*d));
  return got;
}

bool isPeerProbe(const Bytes& d, meshproto::DatagramType type) {
  return d.size() == meshproto::kPeerProbeBytes && d[0] == static_cast<std::uint8_t>(type);
}

// The first peer probe to UDP port `port` that loopback in ns carries
// within the limit (the capture sees it before nftables drops it).
std::optional<Bytes> captureProbeTo(const std::string& ns, int port,
                                    std::chrono::milliseconds limit) {
  auto fd = socketIn(ns, AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (!fd.valid()) return std::nullopt;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_IP);
  at.sll_ifindex = 1;  // lo: the first interface of every namespace
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto pkt = receiveWithin(fd, 100);
    if (!pkt || pkt->size() < sizeof(iphdr)) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(pkt->data());
    std::size_t ipLen = ip->ihl * 4u;
    if (ip->protocol != IPPROTO_UDP || pkt->size() < ipLen + sizeof(udphdr)) continue;
    const auto* udp = reinterpret_cast<const udphdr*>(pkt->data() + ipLen);
    if (ntohs(udp->dest) != port) continue;
    Bytes payload(pkt->begin() + static_cast<std::ptrdiff_t>(ipLen + sizeof(udphdr)), pkt->end());
    if (isPeerProbe(payload, meshproto::DatagramType::PeerProbe)) return payload;
  }
  return std::nullopt;
}

int portOf(const std::string& endpoint) {
  auto c = endpoint.rfind(':');
  return c == std::string::npos ? 0 : std::atoi(endpoint.c_str() + c + 1);
}

class ProbeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
    static std::atomic<int> count{0};
    ns = "prb" + std::to_string(::getpid()) + "x" + std::to_string(count++);
    ASSERT_TRUE(runShell("ip netns add " + ns + " && ip -n " + ns + " link set lo up"));
    made = true;
    ASSERT_TRUE(setBlock(true));
    std::filesystem::create_directories(dir.sub("control"));
    control =
        Process::start({"/usr/sbin/ip", "netns", "exec", ns, controlBinary(), "serve", "--listen",
                        "127.0.0.1:" + std::to_string(kServerPort), "--state", dir.sub("control"),
                        "--relay-name", NatLab::kRelayName, "--allow-loopback-endpoints"},
                       "", dir.sub("control.log"));
    ASSERT_TRUE(control);
    ASSERT_TRUE(eventually(
        [&] { return fileText(dir.sub("control.log")).find("listening") != std::string::npos; }));
    ASSERT_TRUE(startNode(a, "alpha"));
    ASSERT_TRUE(startNode(b, "beta"));
    ASSERT_TRUE(eventually([&] { return peerOnline(a, "beta") && peerOnline(b, "alpha"); }))
        << a.status() << "\n"
        << b.status();
    ASSERT_TRUE(eventually([&] {
      portA = portOf(endpointOf(b, "alpha"));
      portB = portOf(endpointOf(a, "beta"));
      return portA > 0 && portB > 0;
    }));
    ASSERT_GT(portA, 0) << b.status();
    ASSERT_GT(portB, 0) << a.status();
    // A busy stream from alpha that starts the session on the relay.
    ASSERT_EQ(a.ask("hold toBeta " + b.addrs.at(0) + ":7"), "held toBeta") << log();
    ASSERT_TRUE(peerIsRelayed(a, "beta")) << peerRecord(a.status(), "beta");
  }

  void TearDown() override {
    a.proc.reset();
    b.proc.reset();
    control.reset();
    if (made) runShell("ip netns del " + ns);
  }

  // Drops (or no longer) the nodes' datagrams to each other on 127.0.0.1;
  // the server's UDP port and the outsider's addresses stay open.
  bool setBlock(bool on) {
    std::string port = std::to_string(kServerPort);
    std::ofstream(dir.sub("block.nft"))
        << "add table inet block\ndelete table inet block\n"
        << (on ? "table inet block {\n"
                 "  chain in {\n"
                 "    type filter hook input priority 0;\n"
                 "    ip saddr 127.0.0.1 ip daddr 127.0.0.1 udp sport != " +
                     port + " udp dport != " + port +
                     " drop\n"
                     "  }\n"
                     "}\n"
               : "");
    return runShell("ip netns exec " + ns + " nft -f " + dir.sub("block.nft"));
  }

  bool startNode(LabNode& n, const std::string& name) {
    n.name = name;
    n.nodeNs = ns;
    n.out = dir.sub(name + ".out");
    n.err = dir.sub(name + ".err");
    auto key = run({controlBinary(), "authkey", "--state", dir.sub("control")}).value_or("");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return startLabNode(n, {"--state", dir.sub(name), "--name", name, "--control",
                            "http://127.0.0.1:" + std::to_string(kServerPort), "--authkey", key,
                            "--endpoint-addr", "127.0.0.1", "--direct-timeout-ms", "700",
                            "--direct-retry-ms", directRetryMs, "--loops", loops});
  }

  // The first published endpoint of peer `name` in n's status.
  static std::string endpointOf(LabNode& n, const std::string& name) {
    auto st = nlohmann::json::parse(n.status(), nullptr, false);
    if (st.is_discarded() || !st.contains("peers")) return "";
    for (const auto& p : st["peers"]) {
      if (p.value("name", "") == name && !p["endpoints"].empty()) {
        return p["endpoints"][0].get<std::string>();
      }
    }
    return "";
  }

  // Alpha's held stream still makes round trips through the session.
  bool streamGoesOn() {
    std::uint64_t before = bytesSent(a.ask("check toBeta"));
    return before > 0 && eventually([&] { return bytesSent(a.ask("check toBeta")) > before; }, 20s);
  }

  std::string log() const {
    return fileText(dir.sub("alpha.err")) + "\n--- beta\n" + fileText(dir.sub("beta.err"));
  }

  TempDir dir;
  std::string ns;
  bool made = false;
  std::unique_ptr<Process> control;
  LabNode a, b;
  int portA = 0, portB = 0;
  std::string directRetryMs = "1000";  // the rounds of probing on the relay
  std::string loops = "1";             // each node's event loops
};

// On one loop a node, and on four (probes reach the first loop, which hands
// them to the loop of the peer's session; the session moves paths there).
class ProbeNetnsLoops : public ProbeNetns, public ::testing::WithParamInterface<int> {
 protected:
  ProbeNetnsLoops() { loops = std::to_string(GetParam()); }
};

TEST_P(ProbeNetnsLoops, AReplayedProbeMovesNoSessionButARealNewPathDoes) {
  auto probe = captureProbeTo(ns, portB, 10s);
  ASSERT_TRUE(probe) << "alpha sent beta no probe to capture\n" << log();
  auto outsider = outsiderSocket(ns, "127.0.0.5");
  ASSERT_TRUE(outsider.valid());
  for (int i = 0; i < 100; ++i) sendTo(outsider, portB, *probe);
  auto replies = drain(outsider, 500);
  EXPECT_LE(replies.size(), 1u) << "beta answered one probe " << replies.size() << " times";
  // The outsider hands beta's answers to alpha as if the path to beta ran
  // through it.
  for (const auto& r : replies) sendTo(outsider, portA, r);
  // A few rounds of alpha's probing: the session stays where it is.
  std::string moved;
  eventually(
      [&] {
        std::string r = peerRecord(a.status(), "beta");
        if (r.find("127.0.0.5") != std::string::npos) moved = r;
        return !moved.empty();
      },
      3s);
  EXPECT_EQ(moved, "") << "the session moved to the outsider";
  EXPECT_TRUE(streamGoesOn()) << a.ask("check toBeta") << "\n" << log();

  // The direct path opens: the session moves there, with its stream.
  ASSERT_TRUE(setBlock(false));
  EXPECT_TRUE(eventually(
      [&] {
        return peerRecord(a.status(), "beta")
                   .find("\"curAddr\":\"127.0.0.1:" + std::to_string(portB) + "\"") !=
               std::string::npos;
      },
      20s))
      << peerRecord(a.status(), "beta") << "\n"
      << log();
  EXPECT_TRUE(peerIsDirect(a, "beta")) << peerRecord(a.status(), "beta");
  EXPECT_TRUE(streamGoesOn()) << a.ask("check toBeta");
}

INSTANTIATE_TEST_SUITE_P(Loops, ProbeNetnsLoops, ::testing::Values(1, 4),
                         [](const auto& param) { return std::to_string(param.param); });

TEST_F(ProbeNetns, AFloodOfSignedProbesIsAnsweredAtABoundedRate) {
  auto alpha = meshnet::Identity::loadOrCreate(dir.sub("alpha"));
  ASSERT_TRUE(alpha) << alpha.error().message;
  auto beta = meshnet::Identity::loadOrCreate(dir.sub("beta"));
  ASSERT_TRUE(beta) << beta.error().message;
  const meshnet::PublicKey betaPub = beta->publicKey();
  auto betaAt = meshnet::net::parseIPPort("127.0.0.1:" + std::to_string(portB));
  ASSERT_TRUE(betaAt);
  auto sentTo = meshnet::quic::probeEndpointOf(*betaAt);
  ASSERT_TRUE(sentTo);
  const int kProbes = 3000;
  std::vector<Bytes> flood;
  for (int i = 0; i < kProbes; ++i) {
    auto d = meshnet::quic::signedPeerProbe(*alpha, betaPub, meshnet::quic::randomNonce(), *sentTo,
                                            false);
    ASSERT_TRUE(d);
    flood.push_back(std::move(*d));
  }
  auto outsider = outsiderSocket(ns, "127.0.0.6");
  ASSERT_TRUE(outsider.valid());
  std::size_t answers = 0;
  for (int i = 0; i < kProbes; ++i) {
    sendTo(outsider, portB, flood[static_cast<std::size_t>(i)]);
    if (i % 100 == 99) answers += drain(outsider, 1).size();
  }
  answers += drain(outsider, 500).size();
  EXPECT_LT(answers, static_cast<std::size_t>(kProbes / 10))
      << "beta answered " << answers << " of " << kProbes << " probes from one address";
  std::cout << "[ measured ] beta answered " << answers << " of " << kProbes
            << " signed probes from one outside address\n";
  EXPECT_TRUE(streamGoesOn()) << a.ask("check toBeta") << "\n" << log();
}

// Alpha probes (and logs it) ten times a second while its dials go through
// the relay. Each reply of the node tool is read as soon as it can be: one
// that showed in part (the tool logging while a dial waits for its echo)
// would read as a wrong echo.
class ProbeNetnsOften : public ProbeNetns {
 protected:
  ProbeNetnsOften() { directRetryMs = "100"; }
};

TEST_F(ProbeNetnsOften, EveryDialThroughTheRelayGetsItsWholeEcho) {
  const std::string target = b.addrs.at(0) + ":7";
  constexpr int kDials = 3000;
  int wrong = 0;
  std::string first;
  for (int i = 0; i < kDials; ++i) {
    const std::string text = "hi " + std::to_string(i);
    const std::size_t before = fileLines(a.out).size();
    ASSERT_TRUE(a.proc->send("dial " + target + " " + text + "\n"));
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (reply.empty() && std::chrono::steady_clock::now() < until) {
      auto lines = fileLines(a.out);
      if (lines.size() > before) {
        reply = lines[before];
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
    if (reply != "ok " + text && wrong++ == 0) first = text + ": \"" + reply + "\"";
  }
  EXPECT_EQ(wrong, 0) << "of " << kDials << " dials; the first: " << first;
  EXPECT_TRUE(peerIsRelayed(a, "beta")) << peerRecord(a.status(), "beta");
}

}  // namespace
}  // namespace meshtest
