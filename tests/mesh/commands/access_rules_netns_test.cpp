// The access rules end to end, in network namespaces: a control server in
// a hub namespace with a bridge, and four real `up` processes each in a
// namespace of its own on that bridge: runner-1 and runner-2 (tag runner),
// laptop (tag laptop) and db (tag db), under the CI fleet's policy. One
// scenario walks what the nodes allow and refuse, what they say, a dialler
// that skips its own check, changes of the policy and of a tag on open
// streams, and restarts. Needs root; skipped otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "identity.h"
#include "mesh/serve/socket_conn.h"
#include "meshproto/fd.h"
#include "quic_client.h"
#include "support/process.h"
#include "support/sockets.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::runProgram;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kHubAddr = "198.18.20.1";
constexpr int kControlPort = 7000;
constexpr int kUdpPort = 41641;
constexpr const char* kNotAllowed = "not allowed by the network's access policy";
// How long a change may take to reach open streams here: it must within a
// second; the rest is room for a loaded test machine.
constexpr auto kBite = 3s;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Runs f on a thread of its own inside the namespace (sockets it makes stay
// in that namespace whatever thread uses them later).
template <class F>
auto inNamespace(const std::string& ns, F f) -> decltype(f()) {
  decltype(f()) out{};
  std::thread t([&] {
    meshproto::Fd nsFd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsFd.valid() || ::setns(nsFd.get(), CLONE_NEWNET) != 0) return;
    out = f();
  });
  t.join();
  return out;
}

// A TCP echo service on 127.0.0.1:port inside a namespace, counting the
// connections it holds open.
class EchoService {
 public:
  EchoService(const std::string& ns, int port) {
    listener_ =
        inNamespace(ns, [port]() -> std::optional<int> {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          int one = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<std::uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return std::nullopt;
          }
          return fd;
        }).value_or(-1);
    if (listener_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoService() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return listener_ >= 0; }
  int open() const { return open_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      ++open_;
      workers_.emplace_back([this, c] {
        char buf[4096];
        for (;;) {
          auto n = ::read(c, buf, sizeof buf);
          if (n <= 0 || ::write(c, buf, static_cast<std::size_t>(n)) != n) break;
        }
        std::lock_guard l2(mu_);
        std::erase(conns_, c);
        ::close(c);
        --open_;
      });
    }
  }

  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::list<std::thread> workers_;
  std::atomic<int> open_{0};
};

// The namespaces: a hub with a bridge and the control server's address, and
// one namespace per node on the bridge.
class Lab {
 public:
  Lab() {
    static std::atomic<int> count{0};
    prefix_ = "ar" + std::to_string(::getpid() % 100000) + "x" + std::to_string(count++);
  }
  ~Lab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ip({"netns", "del", *it});
  }
  static std::string unavailable() {
    if (::geteuid() != 0) return "needs root to make network namespaces";
    std::string probe = "arprobe" + std::to_string(::getpid());
    if (!ip({"netns", "add", probe})) return "cannot make network namespaces here";
    ip({"netns", "del", probe});
    return "";
  }
  std::string hub() const { return prefix_ + "h"; }
  std::string ns(int i) const { return prefix_ + "n" + std::to_string(i); }
  static std::string addr(int i) { return "198.18.20." + std::to_string(11 + i); }

  bool start(int nodes) {
    const std::string h = hub();
    if (!add(h) || !ip({"-n", h, "link", "set", "lo", "up"}) ||
        !ip({"-n", h, "link", "add", "br0", "type", "bridge"}) ||
        !ip({"-n", h, "addr", "add", std::string(kHubAddr) + "/24", "dev", "br0"}) ||
        !ip({"-n", h, "link", "set", "br0", "up"})) {
      return false;
    }
    for (int i = 0; i < nodes; ++i) {
      const std::string v = prefix_ + "v" + std::to_string(i), vb = v + "b", n = ns(i);
      if (!add(n) || !ip({"link", "add", v, "type", "veth", "peer", "name", vb}) ||
          !ip({"link", "set", v, "netns", n}) || !ip({"link", "set", vb, "netns", h}) ||
          !ip({"-n", h, "link", "set", vb, "master", "br0", "up"}) ||
          !ip({"-n", n, "addr", "add", addr(i) + "/24", "dev", v}) ||
          !ip({"-n", n, "link", "set", v, "up"}) || !ip({"-n", n, "link", "set", "lo", "up"})) {
        return false;
      }
    }
    return true;
  }

 private:
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    return runProgram(args).code == 0;
  }
  bool add(const std::string& name) {
    if (!ip({"netns", "add", name})) return false;
    made_.push_back(name);
    return true;
  }
  std::string prefix_;
  std::vector<std::string> made_;
};

// The raw key pair in a node's key file, for the bare QUIC dialler.
struct RawPair {
  meshnet::PublicKey pub{};
  meshnet::quic::KeySeed seed{};
};
std::optional<RawPair> readKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return std::nullopt;
  RawPair r;
  std::size_t n = r.seed.size();
  EVP_PKEY_get_raw_private_key(key, r.seed.data(), &n);
  n = r.pub.size();
  EVP_PKEY_get_raw_public_key(key, r.pub.data(), &n);
  EVP_PKEY_free(key);
  return r;
}

constexpr const char* kPolicy = R"({"rules": [
  {"from": ["tag:laptop"], "to": ["tag:runner:22", "tag:web:80,443,8000-8099"]},
  {"from": ["node:deploy-1"], "to": ["tag:db:5432"]},
  {"from": ["*"], "to": ["node:docs:443"]}
]}
)";
// The same without port 22 of the runners.
constexpr const char* kPolicyWithout22 = R"({"rules": [
  {"from": ["tag:laptop"], "to": ["tag:runner:80", "tag:web:80,443,8000-8099"]},
  {"from": ["node:deploy-1"], "to": ["tag:db:5432"]},
  {"from": ["*"], "to": ["node:docs:443"]}
]}
)";

class Fleet {
 public:
  struct Node {
    std::string name, tag, ns, addr, state, sock, log;
    std::unique_ptr<Background> proc;
  };

  explicit Fleet(const Lab& lab) : lab_(lab) {}

  // The command's standard output; its exit status and standard error in
  // *code and *err.
  std::string ctl(const std::vector<std::string>& args, int* code = nullptr,
                  std::string* err = nullptr) {
    // The command word, the store, the rest (a tag change "-laptop" must
    // not come first).
    std::vector<std::string> argv = {testing::controlBin(), args.at(0), "--state", ctlState()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    auto r = runProgram(argv);
    if (code) *code = r.code;
    if (err) *err = r.err;
    return r.out;
  }
  bool setPolicy(const std::string& text) {
    std::ofstream(dir_.path + "/policy.json") << text;
    int code = -1;
    std::string err;
    ctl({"policy", "set", dir_.path + "/policy.json"}, &code, &err);
    EXPECT_EQ(code, 0) << err;
    return code == 0;
  }

  bool startServer() {
    server_ = std::make_unique<Background>(
        std::vector<std::string>{kIp, "netns", "exec", lab_.hub(), testing::controlBin(), "serve",
                                 "--listen",
                                 std::string(kHubAddr) + ":" + std::to_string(kControlPort),
                                 "--state", ctlState(), "--tls", "off", "--relay-name", "hubrelay"},
        dir_.path + "/ctl" + std::to_string(serverStarts_++) + ".log");
    return server_->waitForLog("listening");
  }
  void stopServer() {
    server_->signal(SIGTERM);
    server_->wait();
    server_.reset();
  }

  Node& add(const std::string& name, const std::string& tag, int i) {
    auto& n = nodes_.emplace_back();
    n.name = name;
    n.tag = tag;
    n.ns = lab_.ns(i);
    n.addr = Lab::addr(i);
    n.state = dir_.path + "/" + name;
    n.sock = dir_.path + "/" + name + ".sock";
    std::string key = ctl({"authkey", "--tag", tag});
    while (!key.empty() && key.back() == '\n') key.pop_back();
    key_[name] = key;
    return n;
  }
  bool up(Node& n, bool withKey) {
    std::vector<std::string> argv = {
        kIp,
        "netns",
        "exec",
        n.ns,
        testing::meshBin(),
        "up",
        "--control",
        "http://" + std::string(kHubAddr) + ":" + std::to_string(kControlPort),
        "--name",
        n.name,
        "--state",
        n.state,
        "--socket",
        n.sock,
        "--forward",
        "22=127.0.0.1:2222",
        "--socks",
        "127.0.0.1:1080",
        "--verbose"};
    if (withKey) argv.insert(argv.end(), {"--authkey", key_[n.name]});
    n.log = dir_.path + "/" + n.name + std::to_string(starts_++) + ".log";
    n.proc = std::make_unique<Background>(
        argv, n.log, testing::EnvChanges{{"VESK_MESH_PORT", std::to_string(kUdpPort)}});
    return n.proc->waitForLog("on the network as " + n.name);
  }
  void down(Node& n) {
    n.proc->signal(SIGTERM);
    n.proc->wait();
    n.proc.reset();
  }

  // The names in a node's status.
  std::vector<std::string> peersOf(const Node& n) {
    std::vector<std::string> names;
    auto c = dialUnix(n.sock);
    if (!c) return names;
    testing::writeText(**c, "STATUS\n");
    (void)(*c)->closeWrite();
    auto doc = nlohmann::json::parse(testing::readAll(**c), nullptr, false);
    if (doc.is_object() && doc["peers"].is_array()) {
      for (const auto& p : doc["peers"]) names.push_back(p.value("name", ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A peer's first mesh address as a node's status gives it; empty when
  // the node does not list it.
  std::string meshAddr(const Node& from, const std::string& peer) {
    auto c = dialUnix(from.sock);
    if (!c) return "";
    testing::writeText(**c, "STATUS\n");
    (void)(*c)->closeWrite();
    auto doc = nlohmann::json::parse(testing::readAll(**c), nullptr, false);
    if (doc.is_object() && doc["peers"].is_array()) {
      for (const auto& p : doc["peers"]) {
        if (p.value("name", "") == peer && p["ips"].is_array()) return p["ips"][0];
      }
    }
    return "";
  }
  testing::Finished nc(const Node& from, const std::string& host) {
    return runProgram({testing::meshBin(), "nc", "--socket", from.sock, host, "22"});
  }
  // An open stream through the local socket's DIAL; null when it failed.
  meshnet::ConnPtr dial(const Node& from, const std::string& target, std::string* answer) {
    auto c = dialUnix(from.sock);
    if (!c) return nullptr;
    testing::writeText(**c, "DIAL " + target + "\n");
    std::string line;
    std::byte b[1];
    while (line.empty() || line.back() != '\n') {
      auto n = (*c)->read(b);
      if (!n || *n == 0) break;
      line += static_cast<char>(b[0]);
    }
    *answer = line;
    if (line != "OK\n") return nullptr;
    return std::move(*c);
  }
  std::string nodeId(const std::string& name) {
    auto list = nlohmann::json::parse(ctl({"nodes", "--json"}), nullptr, false);
    if (list.is_array()) {
      for (const auto& n : list) {
        if (n.value("name", "") == name) return n.value("id", "");
      }
    }
    return "";
  }
  std::string logs() {
    std::string out = server_ ? server_->log() : "";
    for (auto& n : nodes_) out += "\n--- " + n.name + "\n" + (n.proc ? n.proc->log() : "");
    return out;
  }
  std::list<Node>& nodes() { return nodes_; }

 private:
  std::string ctlState() const { return dir_.path + "/ctl"; }
  const Lab& lab_;
  testing::TempDir dir_{"access"};
  std::unique_ptr<Background> server_;
  std::list<Node> nodes_;
  std::map<std::string, std::string> key_;
  int starts_ = 0, serverStarts_ = 0;
};

// Echoes a line over an open stream.
bool echoes(meshnet::Conn& c) {
  if (!testing::writeText(c, "ping\n")) return false;
  std::string got;
  std::byte buf[16];
  c.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  while (got.size() < 5) {
    auto n = c.read(buf);
    if (!n || *n == 0) return false;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  return got == "ping\n";
}

// The stream ends (an end or an error, not the deadline) before `limit`.
bool endsWithin(meshnet::Conn& c, std::chrono::steady_clock::duration limit) {
  c.setReadDeadline(std::chrono::steady_clock::now() + limit);
  std::byte buf[64];
  for (;;) {
    auto n = c.read(buf);
    if (!n) return n.error().message.find("timeout") == std::string::npos;
    if (*n == 0) return true;
  }
}

// A SOCKS5 CONNECT to host:22 through the node's doorway in its namespace:
// the reply code, or -1.
int socksReply(const std::string& ns, const std::string& host) {
  return inNamespace(ns, [&]() -> int {
    auto dialled = dialTCP("127.0.0.1:1080", 5000ms);
    if (!dialled) return -1;
    meshnet::Conn* c = dialled->get();
    std::string req = std::string("\x05\x01\x00", 3);
    req += std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
           std::string("\x00\x16", 2);
    if (!testing::writeText(*c, req)) return -1;
    std::string got;
    std::byte buf[16];
    while (got.size() < 12) {
      auto n = c->read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    return got.size() >= 4 ? static_cast<unsigned char>(got[3]) : -1;
  });
}

TEST(AccessRules, TagsAndThePolicyDecideWhoReachesWhatAndChangesBiteAtOnce) {
  if (auto why = Lab::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Lab lab;
  ASSERT_TRUE(lab.start(4));
  Fleet fleet(lab);
  ASSERT_TRUE(fleet.startServer()) << fleet.logs();
  ASSERT_TRUE(fleet.setPolicy(kPolicy)) << fleet.logs();
  auto& runner1 = fleet.add("runner-1", "runner", 0);
  auto& runner2 = fleet.add("runner-2", "runner", 1);
  auto& laptop = fleet.add("laptop", "laptop", 2);
  auto& db = fleet.add("db", "db", 3);
  std::vector<std::unique_ptr<EchoService>> sshd;
  for (auto& n : fleet.nodes()) {
    sshd.push_back(std::make_unique<EchoService>(n.ns, 2222));
    ASSERT_TRUE(sshd.back()->ok());
    ASSERT_TRUE(fleet.up(n, true)) << fleet.logs();
  }
  EchoService& runner1Sshd = *sshd[0];

  using Names = std::vector<std::string>;
  // Who sees whom: the runners see the laptop only, db nobody.
  auto lists = [&] {
    return std::vector<Names>{fleet.peersOf(laptop), fleet.peersOf(runner1), fleet.peersOf(runner2),
                              fleet.peersOf(db)};
  };
  const std::vector<Names> seen = {{"runner-1", "runner-2"}, {"laptop"}, {"laptop"}, {}};
  EXPECT_TRUE(eventually([&] { return lists() == seen; })) << fleet.logs();
  EXPECT_EQ(lists(), seen);

  std::string answer;
  // runner-1 reaches neither the laptop (the policy says no, at once) nor
  // runner-2 (unknown to it, as a name no peer holds).
  auto toLaptop = fleet.nc(runner1, "laptop");
  EXPECT_EQ(toLaptop.code, 1);
  EXPECT_NE(toLaptop.err.find(kNotAllowed), std::string::npos) << toLaptop.err;
  auto toRunner2 = fleet.nc(runner1, "runner-2");
  auto toNobody = fleet.nc(runner1, "nobody");
  EXPECT_EQ(toRunner2.code, toNobody.code);
  std::string nobodyWords = toNobody.err;
  if (auto at = nobodyWords.find("nobody"); at != std::string::npos) {
    nobodyWords.replace(at, 6, "runner-2");
  }
  EXPECT_EQ(toRunner2.err, nobodyWords);
  EXPECT_EQ(fleet.dial(runner1, "laptop:22", &answer), nullptr);
  const std::string laptopAddr = fleet.meshAddr(runner1, "laptop");
  EXPECT_EQ(answer, "ERR dial tcp " + laptopAddr + ":22: " + kNotAllowed + "\n");
  // The doorway: host unreachable, and why in its log line.
  EXPECT_EQ(socksReply(runner1.ns, "laptop"), 4);
  EXPECT_TRUE(runner1.proc->waitForLog(
      "vesk-mesh socks: laptop:22: dial tcp " + laptopAddr + ":22: " + kNotAllowed, 10s))
      << runner1.proc->log();

  // A dialler that skips its own check: the receiver refuses it, and says so.
  auto key = readKey(runner1.state + "/node.key");
  ASSERT_TRUE(key);
  for (int i = 0; i < 2; ++i) {
    auto bare = inNamespace(runner1.ns, [&] {
      return std::optional(meshtest::requestOverQuic(Lab::addr(2) + ":" + std::to_string(kUdpPort),
                                                     key->pub, key->seed,
                                                     "{\"port\":22,\"src\":\"100.64.0.9:999\"}\n"));
    });
    ASSERT_TRUE(bare && *bare) << (bare ? bare->error().message : "no namespace");
    EXPECT_EQ(**bare, std::string("{\"ok\":false,\"error\":\"") + kNotAllowed + "\"}\n");
  }
  ASSERT_TRUE(laptop.proc->waitForLog(
      "vesk-mesh: refused a stream from runner-1 to port 22: " + std::string(kNotAllowed), 10s));
  // Once per peer and port per minute: the two refusals made one line.
  auto lines = [](const std::string& log, const std::string& what) {
    std::size_t count = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(lines(laptop.proc->log(), "refused a stream from runner-1 to port 22"), 1u);

  // laptop reaches runner-1's ssh (after the bare dialler, which took
  // runner-1's place in its session with the laptop).
  meshnet::ConnPtr open;
  ASSERT_TRUE(eventually([&] {
    open = fleet.dial(laptop, "runner-1:22", &answer);
    return open != nullptr;
  })) << answer
      << fleet.logs();
  ASSERT_TRUE(echoes(*open));

  // A policy without the runners' port 22 ends the open stream on both sides.
  ASSERT_TRUE(fleet.setPolicy(kPolicyWithout22));
  EXPECT_TRUE(endsWithin(*open, kBite)) << fleet.logs();
  EXPECT_TRUE(eventually([&] { return runner1Sshd.open() == 0; }, kBite));
  EXPECT_EQ(fleet.dial(laptop, "runner-1:22", &answer), nullptr);
  EXPECT_EQ(answer,
            "ERR dial tcp " + fleet.meshAddr(laptop, "runner-1") + ":22: " + kNotAllowed + "\n");

  // Back, then the laptop's tag taken away: the same.
  ASSERT_TRUE(fleet.setPolicy(kPolicy));
  ASSERT_TRUE(eventually([&] {
    open = fleet.dial(laptop, "runner-1:22", &answer);
    return open != nullptr;
  })) << answer;
  ASSERT_TRUE(echoes(*open));
  const std::string laptopId = fleet.nodeId("laptop");
  ASSERT_FALSE(laptopId.empty());
  int code = -1;
  std::string said;
  fleet.ctl({"tag", laptopId, "-laptop"}, &code, &said);
  ASSERT_EQ(code, 0) << said;
  EXPECT_TRUE(endsWithin(*open, kBite)) << fleet.logs();
  EXPECT_TRUE(eventually([&] { return runner1Sshd.open() == 0; }, kBite));
  EXPECT_TRUE(eventually([&] { return fleet.peersOf(laptop).empty(); }));
  fleet.ctl({"tag", laptopId, "+laptop"}, &code, &said);
  ASSERT_EQ(code, 0) << said;

  // The policy and the tags outlive restarts of the server and the nodes.
  fleet.stopServer();
  fleet.down(laptop);
  fleet.down(runner1);
  ASSERT_TRUE(fleet.startServer()) << fleet.logs();
  ASSERT_TRUE(fleet.up(laptop, false)) << fleet.logs();
  ASSERT_TRUE(fleet.up(runner1, false)) << fleet.logs();
  ASSERT_TRUE(eventually([&] {
    open = fleet.dial(laptop, "runner-1:22", &answer);
    return open != nullptr;
  })) << answer
      << fleet.logs();
  EXPECT_TRUE(echoes(*open));
  EXPECT_EQ(fleet.peersOf(runner1), Names{"laptop"});
  EXPECT_EQ(fleet.dial(runner1, "laptop:22", &answer), nullptr);
  EXPECT_EQ(answer, "ERR dial tcp " + laptopAddr + ":22: " + kNotAllowed + "\n");
  open.reset();
}

}  // namespace
}  // namespace mesh
