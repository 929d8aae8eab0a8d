// The metrics of `serve --metrics`: scraped with curl from a real server,
// read by a strict parser of the text exposition format; the counters move
// with joins and refused logins; the listener answers only GET /metrics and
// holds every request to its bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "control/base/timestamp.h"
#include "control/metrics/metrics.h"
#include "meshproto/bytes.h"
#include "meshproto/relay_frames.h"
#include "relay_client.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

using Samples = std::map<std::string, double>;  // by series: name{labels}

// Parses an exposition strictly: every line a HELP or TYPE line of a family
// or a sample `name{label="value",...} value`, every sample of a family
// whose HELP and TYPE came before it, counters named *_total, no series
// twice. Label values are unescaped in the keys. Fails the test otherwise.
Samples parseExposition(const std::string& text) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|\+Inf|NaN))");
  static const std::regex label(R"re(^([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\[\\"n])*)"(,|$))re");
  std::set<std::string> helped;
  std::map<std::string, std::string> types;
  Samples out;
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the last line ends with a line feed";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "HELP twice: " << line;
      continue;
    }
    if (std::regex_match(line, m, type)) {
      EXPECT_TRUE(helped.contains(m[1])) << "TYPE before HELP: " << line;
      EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "TYPE twice: " << line;
      if (m[2] == "counter") {
        EXPECT_TRUE(m[1].str().ends_with("_total")) << line;
      }
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    std::string name = m[1];
    std::string family = name;
    for (std::string suffix : {"_bucket", "_sum", "_count"}) {
      std::string base = name.substr(0, name.size() - std::min(name.size(), suffix.size()));
      if (name.ends_with(suffix) && types.contains(base) && types[base] == "histogram") {
        family = base;
      }
    }
    EXPECT_TRUE(types.contains(family)) << "sample without TYPE: " << line;
    std::string labels = m[3];
    std::string key = name + "{";
    std::smatch l;
    while (std::regex_search(labels, l, label)) {
      std::string value;
      std::string raw = l[2];
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\') {
          ++i;
          value += raw[i] == 'n' ? '\n' : raw[i];
        } else {
          value += raw[i];
        }
      }
      key += l[1].str() + "=" + value + (l[3].length() > 0 ? "," : "");
      labels = l.suffix();
    }
    EXPECT_TRUE(labels.empty()) << "bad labels: " << line;
    key += "}";
    const std::string v = m[4];
    double value = v == "+Inf" ? HUGE_VAL : std::strtod(v.c_str(), nullptr);
    EXPECT_TRUE(out.emplace(key, value).second) << "series twice: " << line;
  }
  return out;
}

// A scrape with curl; empty when it failed.
std::string curl(const std::string& url) {
  std::string command = "curl -sS --fail --max-time 10 '" + url + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? out : std::string();
}

// The metrics address the server logged, as http://HOST:PORT/metrics.
std::string metricsUrl(const std::string& log) {
  const std::string marker = "metrics on http://";
  auto from = log.find(marker);
  if (from == std::string::npos) return {};
  from += marker.size();
  return "http://" + log.substr(from, log.find('\n', from) - from);
}

Samples scrape(const std::string& url) {
  std::string text = curl(url);
  EXPECT_FALSE(text.empty()) << "scrape of " << url << " failed";
  return parseExposition(text);
}

// Scrapes until `ready` holds (gauges follow the server's loop) or 10 s.
template <typename Ready>
Samples scrapeUntil(const std::string& url, Ready ready) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  Samples s = scrape(url);
  while (!ready(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    s = scrape(url);
  }
  return s;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start({"--metrics", "127.0.0.1:0"}, {"VESK_MESH_CONTROL_METRICS_REQUEST_MS=300"});
    url = metricsUrl(server.log());
    ASSERT_FALSE(url.empty()) << server.log();
    port = std::atoi(url.c_str() + url.rfind(':') + 1);
  }
  // A clean stop: the listener's thread ends with the server (and a
  // sanitizer build found nothing).
  void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.log(); }
  Samples scrape() { return controltest::scrape(url); }
  template <typename Ready>
  Samples scrapeUntil(Ready ready) {
    return controltest::scrapeUntil(url, ready);
  }
  TestServer server;
  std::string url;
  int port = 0;
};

TEST_F(Metrics, JoinsAndRefusedLoginsMoveTheirCounters) {
  Samples before = scrape();
  EXPECT_EQ(before.at("vesk_control_joins_total{kind=join_key}"), 0);
  EXPECT_EQ(before.at("vesk_control_nodes_online{}"), 0);

  TestNode member(server.port());
  ASSERT_EQ(member.login("member", server.authkey())["type"], "welcome");
  ASSERT_TRUE(member.conn->recvType("peers"));
  TestNode forger(server.port());
  TestKey other;
  ASSERT_EQ(forger.login("forger", "", {}, &other)["type"], "error");
  TestNode late(server.port());
  ASSERT_EQ(late.login("late", "vmk-00112233445566778899aabbccddeeff00112233")["type"], "error");

  Samples s =
      scrapeUntil([](const Samples& x) { return x.at("vesk_control_nodes_online{}") == 1; });
  EXPECT_EQ(s.at("vesk_control_nodes_online{}"), 1);
  EXPECT_EQ(s.at("vesk_control_nodes_registered{}"), 1);
  EXPECT_EQ(s.at("vesk_control_joins_total{kind=join_key}"), 1);
  EXPECT_EQ(s.at("vesk_control_joins_total{kind=approval}"), 0);
  EXPECT_EQ(s.at("vesk_control_logins_refused_total{reason=bad_signature}"), 1);
  EXPECT_EQ(s.at("vesk_control_logins_refused_total{reason=join_key_refused}"), 1);
  EXPECT_EQ(s.at("vesk_control_logins_refused_total{reason=internal}"), 0);
  EXPECT_GE(s.at("vesk_control_peer_list_messages_total{kind=full}"), 1);
  EXPECT_GT(s.at("vesk_control_peer_list_bytes_total{kind=full}"), 0);
  EXPECT_EQ(s.at("vesk_control_peer_list_messages_total{kind=delta}"), 0);
  // Both logins with a join key asked the store; only one registered.
  EXPECT_EQ(s.at("vesk_control_store_call_seconds_count{op=admit}"), 2);
  EXPECT_EQ(s.at("vesk_control_store_call_seconds_bucket{op=admit,le=+Inf}"), 2);
}

TEST_F(Metrics, APendingNodeCountsUntilItsApprovalJoinsIt) {
  TestNode laptop(server.port());
  json p = laptop.login("laptop", "");
  ASSERT_EQ(p["type"], "pending") << p.dump();
  Samples s =
      scrapeUntil([](const Samples& x) { return x.at("vesk_control_nodes_pending{}") == 1; });
  EXPECT_EQ(s.at("vesk_control_nodes_pending{}"), 1);
  EXPECT_EQ(s.at("vesk_control_nodes_registered{}"), 0);

  ASSERT_EQ(server.command("approve", {p["id"]}).status, 0);
  ASSERT_TRUE(laptop.conn->recvType("welcome"));
  s = scrapeUntil([](const Samples& x) { return x.at("vesk_control_nodes_online{}") == 1; });
  EXPECT_EQ(s.at("vesk_control_joins_total{kind=approval}"), 1);
  EXPECT_EQ(s.at("vesk_control_joins_total{kind=join_key}"), 0);
  EXPECT_EQ(s.at("vesk_control_nodes_pending{}"), 0);
  EXPECT_EQ(s.at("vesk_control_nodes_registered{}"), 1);
}

// The next line but pings (answered), and its bytes on the wire.
std::pair<json, std::size_t> nextMessage(TestNode& n) {
  for (;;) {
    auto line = n.conn->recvLine();
    if (!line) return {json(), 0};
    json j = json::parse(*line);
    if (j.value("type", "") != "ping") return {j, line->size() + 1};
    n.conn->send({{"type", "pong"}});
  }
}

// Every peer-list message counts once, deltas one by one, with the bytes
// the nodes read.
TEST_F(Metrics, ThePolicyVersionAndTheNodesThatAppliedItAreGauges) {
  EXPECT_EQ(scrape().at("vesk_control_policy_version{}"), 0);
  TestNode a(server.port());
  a.deltas = true;
  ASSERT_EQ(a.login("a", server.authkey({"--tag", "ci"}))["type"], "welcome");
  const std::string path = server.stateDir() + "/policy.json";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(R"({"rules": [{"from": ["tag:ci"], "to": ["*:22"]}]})", f);
  std::fclose(f);
  ASSERT_EQ(server.command("policy", {"set", path}).status, 0);
  auto rules = a.conn->recvType("rules");
  ASSERT_TRUE(rules);
  EXPECT_EQ((*rules)["version"], 1);
  EXPECT_EQ(scrapeUntil([](const Samples& s) {
              return s.at("vesk_control_policy_version{}") == 1;
            }).at("vesk_control_policy_nodes_applied{}"),
            0);
  a.conn->send({{"type", "rules-applied"}, {"version", 1}});
  EXPECT_EQ(scrapeUntil([](const Samples& s) {
              return s.at("vesk_control_policy_nodes_applied{}") == 1;
            }).at("vesk_control_policy_nodes_applied{}"),
            1);
  a.conn.reset();  // gone: it counts no more
  EXPECT_EQ(scrapeUntil([](const Samples& s) {
              return s.at("vesk_control_policy_nodes_applied{}") == 0;
            }).at("vesk_control_policy_nodes_applied{}"),
            0);
}

TEST_F(Metrics, PeerListMessagesCountOnceEachWithTheBytesNodesRead) {
  TestNode d(server.port());
  d.deltas = true;
  ASSERT_EQ(d.login("d", server.authkey())["type"], "welcome");
  auto [dList, dListBytes] = nextMessage(d);
  ASSERT_EQ(dList["type"], "peers") << dList.dump();
  TestNode old(server.port());
  json welcome = old.login("old", server.authkey());
  ASSERT_EQ(welcome["type"], "welcome");
  auto [oldList, oldListBytes] = nextMessage(old);
  ASSERT_EQ(oldList["type"], "peers") << oldList.dump();
  ASSERT_EQ(server.command("remove", {welcome["self"]["id"]}).status, 0);

  // The deltas of the join and the removal, up to the removal's.
  std::size_t deltas = 0, deltaBytes = 0;
  for (json m = json::object(); m.value("type", "") != "peer-gone";) {
    std::size_t bytes = 0;
    std::tie(m, bytes) = nextMessage(d);
    ASSERT_TRUE(m.is_object()) << "no delta came";
    ASSERT_TRUE(m.value("type", "") == "peer" || m.value("type", "") == "peer-gone") << m.dump();
    ++deltas;
    deltaBytes += bytes;
  }
  Samples s = scrape();
  EXPECT_EQ(s.at("vesk_control_peer_list_messages_total{kind=full}"), 2);
  EXPECT_EQ(s.at("vesk_control_peer_list_bytes_total{kind=full}"), dListBytes + oldListBytes);
  EXPECT_EQ(s.at("vesk_control_peer_list_messages_total{kind=delta}"), deltas);
  EXPECT_EQ(s.at("vesk_control_peer_list_bytes_total{kind=delta}"), deltaBytes);
}

// With two servers for one network, each shows the network as it sees it
// and only its own connections.
TEST(MetricsOfTwoServers, EachShowsTheNetworksOnlineNodesAndItsOwnConnections) {
  TestServer first, second;
  second.shareStateWith(first);
  first.start({"--metrics", "127.0.0.1:0"});
  second.start({"--metrics", "127.0.0.1:0"});
  const std::string firstUrl = metricsUrl(first.log()), secondUrl = metricsUrl(second.log());
  ASSERT_FALSE(firstUrl.empty() || secondUrl.empty()) << first.log() << second.log();
  TestNode a(first.port());
  ASSERT_EQ(a.login("a", first.authkey())["type"], "welcome");

  auto seen = [](const Samples& x) { return x.at("vesk_control_nodes_online{}") == 1; };
  Samples there = scrapeUntil(secondUrl, seen);
  EXPECT_EQ(there.at("vesk_control_nodes_registered{}"), 1);
  EXPECT_EQ(there.at("vesk_control_nodes_online{}"), 1);
  EXPECT_EQ(there.at("vesk_control_nodes_connected{}"), 0);
  Samples here = scrapeUntil(firstUrl, seen);
  EXPECT_EQ(here.at("vesk_control_nodes_online{}"), 1);
  EXPECT_EQ(here.at("vesk_control_nodes_connected{}"), 1);

  // A frame relayed from a node of one server to a node of the other counts
  // once, on the server that hands it to its node.
  TestNode b(second.port());
  ASSERT_EQ(b.login("b", first.authkey())["type"], "welcome");
  RelayClient aRelay(first.port()), bRelay(second.port());
  ASSERT_EQ(aRelay.signIn(a.key), json({{"type", "relay-ok"}}));
  ASSERT_EQ(bRelay.signIn(b.key), json({{"type", "relay-ok"}}));
  scrapeUntil(firstUrl, [](const Samples& x) { return x.at("vesk_control_nodes_online{}") == 2; });
  const std::string datagram(700, 'r');
  aRelay.sendTo(b.keyHex(), datagram);
  ASSERT_EQ(bRelay.recvFrame(), std::make_pair(a.keyHex(), datagram));
  there = scrapeUntil(
      secondUrl, [](const Samples& x) { return x.at("vesk_control_relay_frames_total{}") == 1; });
  EXPECT_EQ(there.at("vesk_control_relay_frames_total{}"), 1);
  EXPECT_EQ(there.at("vesk_control_relay_bytes_total{}"), datagram.size());
  EXPECT_EQ(scrape(firstUrl).at("vesk_control_relay_frames_total{}"), 0);
  EXPECT_EQ(first.stop(), 0) << first.log();
  EXPECT_EQ(second.stop(), 0) << second.log();
}

// A member with its relay connection signed in.
struct RelayMember {
  TestNode node;
  LineConn relay;
  RelayMember(TestServer& server, const std::string& name)
      : node(server.port()), relay(server.port()) {
    EXPECT_EQ(node.login(name, server.authkey())["type"], "welcome");
    relay.send({{"type", "relay-hello"}, {"version", 2}, {"nodeKey", node.keyHex()}});
    auto challenge = relay.recv();
    std::string nonce = challenge ? challenge->value("nonce", "") : "";
    relay.send({{"type", "relay-auth"},
                {"sig", node.key.signHex(meshproto::relaySignInText(nonce, node.keyHex()))}});
    EXPECT_EQ(relay.recv(), json({{"type", "relay-ok"}}));
  }
};

TEST_F(Metrics, RelayedFramesAndBytesAndTheRelaySessionsCount) {
  RelayMember a(server, "a"), b(server, "b");
  const std::string datagram(1200, 'q');
  std::string frame;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  ASSERT_TRUE(meshproto::appendRelayFrame(frame, *meshproto::keyFromHex(b.node.keyHex()), bytes));
  a.relay.sendRaw(frame + frame);
  EXPECT_EQ(b.relay.recvBytes(2 * (meshproto::kRelayFrameHeader + datagram.size())).size(),
            2 * (meshproto::kRelayFrameHeader + datagram.size()));

  Samples s = scrapeUntil([](const Samples& x) { return x.at("vesk_control_relay_pairs{}") == 1; });
  EXPECT_EQ(s.at("vesk_control_relay_frames_total{}"), 2);
  EXPECT_EQ(s.at("vesk_control_relay_bytes_total{}"), 2 * datagram.size());
  EXPECT_EQ(s.at("vesk_control_relay_sessions{}"), 2);
  EXPECT_EQ(s.at("vesk_control_relay_pairs{}"), 1);
}

// What the metrics listener's peer sees of one exchange: the bytes until
// the server closed, or until `wait` passed.
struct Exchange {
  std::string bytes;
  bool closed = false;
};

// A connection to the metrics listener on 127.0.0.1 from the loopback
// address `source` (127.0.0.1 unless given); -1 when it failed.
int connectFrom(int port, const char* source = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Exchange exchange(int port, const std::string& request, std::chrono::milliseconds wait,
                  const char* source = "127.0.0.1") {
  Exchange e;
  int fd = connectFrom(port, source);
  if (fd < 0) return e;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      e.closed = true;
      break;
    }
    e.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return e;
}

// The status lines of the answers in `bytes`, in order.
std::vector<std::string> statuses(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1)) {
    out.push_back(bytes.substr(at + 9, 3));
  }
  return out;
}

TEST_F(Metrics, TheListenerAnswersOnlyGetMetricsWithinItsBounds) {
  const std::string host = "Host: test\r\n";
  const std::string closing = "GET /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::vector<std::string> statuses;  // of the answers, in order, until the server closed
  };
  const Case cases[] = {
      {"keep-alive: two requests in turn",
       "GET /metrics HTTP/1.1\r\n" + host + "\r\n" + closing,
       {"200", "200"}},
      {"another method", "POST /metrics HTTP/1.1\r\n" + host + "\r\n" + closing, {"405", "200"}},
      {"another path", "GET /metrics/x HTTP/1.1\r\n" + host + "\r\n" + closing, {"404", "200"}},
      {"no Host", "GET /metrics HTTP/1.1\r\n\r\n" + closing, {"400"}},
      {"a body", "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi", {"400"}},
      {"a bare line feed", "GET /metrics HTTP/1.1\n" + host + "\r\n", {"400"}},
      // Refused as soon as they come, not when the request's time is up.
      {"bare line feeds only", "GET /metrics HTTP/1.1\nHost: test\n\n", {"400"}},
      {"a bare carriage return", "GET /metrics HTTP/1.1\rHost: test\r", {"400"}},
      {"oversize head",
       "GET /metrics HTTP/1.1\r\n" + host + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
       {"431"}},
      // Slowloris: the head never ends; the connection goes at the cap.
      {"a partial request", "GET /metrics HTTP/1.1\r\n" + host, {"408"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange e = exchange(port, c.request, 10s);
    EXPECT_TRUE(e.closed) << e.bytes;
    EXPECT_EQ(statuses(e.bytes), c.statuses) << e.bytes;
  }
}

// One client cannot take every connection: past four from one address the
// listener closes new ones at once, another address is still served, and a
// place comes free when one of the four goes. The held connections wait
// between keep-alive requests within the default ten seconds.
TEST(MetricsListener, OneAddressHoldsAtMostFourConnectionsAndOthersAreStillServed) {
  TestServer server;
  server.start({"--metrics", "127.0.0.1:0"});
  const std::string url = metricsUrl(server.log());
  ASSERT_FALSE(url.empty()) << server.log();
  const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
  const std::string keepAlive = "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n";
  const std::string closing = "GET /metrics HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = connectFrom(port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    (void)::send(fd, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer on held connection " << i;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "held connection " << i << " closed: " << got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  }
  Exchange fifth = exchange(port, closing, 10s, "127.0.0.2");
  EXPECT_TRUE(fifth.closed);
  EXPECT_TRUE(fifth.bytes.empty()) << fifth.bytes.substr(0, fifth.bytes.find('\n'));
  EXPECT_EQ(statuses(exchange(port, closing, 10s, "127.0.0.3").bytes),
            std::vector<std::string>{"200"});
  ::close(held.back());
  held.pop_back();
  bool servedAgain = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !servedAgain && std::chrono::steady_clock::now() < deadline;) {
    servedAgain = statuses(exchange(port, closing, 10s, "127.0.0.2").bytes) ==
                  std::vector<std::string>{"200"};
    if (!servedAgain) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(servedAgain);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Recorded straight into a registry: label values are escaped, buckets are
// cumulative and end in +Inf, the sum is in seconds.
// Keys with a life: the welcome tells it, a login past it is refused and
// counted, a join key gives the same node a new one; the gauge counts the
// keys that end within 7 days.
TEST(NodeKeyLife, TheWelcomeTellsItALoginPastItIsRefusedAndAJoinKeyRenewsIt) {
  TestServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--metrics", "127.0.0.1:0", "--node-key-expiry", "1s"}));
  const std::string url = metricsUrl(server.log());
  TestNode n(server.port());
  const std::int64_t before = control::unixNow();
  json welcome = n.login("laptop", server.authkey());
  ASSERT_EQ(welcome["type"], "welcome") << welcome.dump();
  ASSERT_TRUE(welcome["keyExpires"].is_number_integer()) << welcome.dump();
  const std::int64_t expires = welcome["keyExpires"];
  EXPECT_GE(expires, before + 1);
  EXPECT_LE(expires, control::unixNow() + 1);
  Samples s = scrapeUntil(
      url, [](const Samples& x) { return x.at("vesk_control_node_keys_expiring{}") == 1; });
  EXPECT_EQ(s.at("vesk_control_node_keys_expiring{}"), 1);

  while (control::unixNow() < expires) std::this_thread::sleep_for(50ms);
  n.reconnect(server.port());
  json refused = n.login("laptop", "");
  ASSERT_EQ(refused["type"], "error") << refused.dump();
  EXPECT_EQ(refused["message"], "node key expired at " + control::rfc3339(expires) +
                                    " (the life the control server gives node keys is over); "
                                    "start this node once with a join key (VESK_MESH_AUTHKEY) "
                                    "to give its key a new life");
  EXPECT_EQ(scrape(url).at("vesk_control_logins_refused_total{reason=key_expired}"), 1);

  n.reconnect(server.port());
  json renewed = n.login("laptop", server.authkey());
  ASSERT_EQ(renewed["type"], "welcome") << renewed.dump();
  EXPECT_EQ(renewed["self"]["id"], welcome["self"]["id"]);
  EXPECT_EQ(renewed["self"]["addrs"], welcome["self"]["addrs"]);
  EXPECT_GT(renewed["keyExpires"].get<std::int64_t>(), expires);

  // An approval starts a key's life too.
  TestNode waiting(server.port());
  json pending = waiting.login("desk", "");
  ASSERT_EQ(pending["type"], "pending") << pending.dump();
  ASSERT_EQ(server.command("approve", {pending["id"]}).status, 0);
  auto approved = waiting.conn->recvType("welcome");
  ASSERT_TRUE(approved);
  EXPECT_TRUE((*approved)["keyExpires"].is_number_integer()) << approved->dump();
  Samples both = scrapeUntil(
      url, [](const Samples& x) { return x.at("vesk_control_node_keys_expiring{}") == 2; });
  EXPECT_EQ(both.at("vesk_control_node_keys_expiring{}"), 2) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(MetricsRegistry, StoreCallsFillAHistogramWithEscapedLabels) {
  control::Metrics m;
  const std::string op = "a\"b\\c\nd";
  for (auto took : {std::chrono::nanoseconds(50'000), std::chrono::nanoseconds(2'000'000),
                    std::chrono::nanoseconds(3'000'000'000)}) {
    m.storeCall(op, took);
  }
  Samples s = parseExposition(m.render());
  const std::string bucket = "vesk_control_store_call_seconds_bucket{op=" + op + ",le=";
  EXPECT_EQ(s.at(bucket + "0.0001}"), 1);
  EXPECT_EQ(s.at(bucket + "0.001}"), 1);
  EXPECT_EQ(s.at(bucket + "0.0025}"), 2);
  EXPECT_EQ(s.at(bucket + "2.5}"), 2);
  EXPECT_EQ(s.at(bucket + "+Inf}"), 3);
  EXPECT_EQ(s.at("vesk_control_store_call_seconds_count{op=" + op + "}"), 3);
  EXPECT_NEAR(s.at("vesk_control_store_call_seconds_sum{op=" + op + "}"), 3.00205, 1e-9);
}

}  // namespace
}  // namespace controltest
