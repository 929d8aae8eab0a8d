// meshnet-testnode: a mesh node in a process of its own, for tests that run
// nodes in network namespaces or kill them.
//
//   meshnet-testnode node --state DIR --name NAME --control URL [--authkey KEY]
//                         [--direct-timeout-ms N] [--direct-retry-ms N]
//                         [--endpoint-addr ADDR] [--control-addrs IP:PORT,...]
//                         [--udp-port N]
//     Brings the node up, prints "up IPV4 IPV6" (or "error MESSAGE" and exits
//     1), serves an echo on mesh port 7, then reads commands, one a line:
//       status            one line of JSON: state, this node's ID and the
//                         peers (with their published endpoints)
//       dial ADDR TEXT    dials ADDR, sends TEXT, half-closes, prints
//                         "ok REPLY" or "err MESSAGE"
//       hold NAME ADDR    opens stream NAME to the echo at ADDR and keeps
//                         it busy (a few bytes out and back every 50 ms)
//                         until it ends; prints "held NAME" or "err MESSAGE"
//       send NAME ADDR N  opens stream NAME to the digest service at ADDR
//                         and sends N bytes in the background (each 64 KiB
//                         piece numbered, so that order counts), then checks
//                         the count and SHA-256 that come back; prints
//                         "sending NAME" or "err MESSAGE"
//       check NAME        "open NAME BYTES-SENT", "done NAME" (a send that
//                         arrived whole and in order), or "ended NAME
//                         MONOTONIC-NS MESSAGE" (when and why it ended)
//       quit              closes the node and exits 0
//     Port 9 is the digest service: it reads a stream to its end, then
//     answers "BYTES SHA256-HEX" and a line feed.
//
//   meshnet-testnode tap LISTEN-PORT TARGET-HOST:PORT FILE
//     A TCP relay on all addresses that copies every byte it carries, in both
//     directions, to FILE as well.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meshnet/node.h"

namespace {

using namespace std::chrono_literals;

std::string readAll(meshnet::Conn& c) {
  std::string out;
  std::vector<std::byte> buf(1 << 16);
  for (;;) {
    auto n = c.read(buf);
    if (!n) return "error: " + n.error().message;
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

void serveEcho(meshnet::Listener& l) {
  for (;;) {
    auto c = l.accept();
    if (!c) return;
    std::thread([c = std::shared_ptr<meshnet::Conn>(std::move(*c))] {
      std::vector<std::byte> buf(1 << 16);
      for (;;) {
        auto n = c->read(buf);
        if (!n || *n == 0) break;
        if (!c->write(std::span(buf.data(), *n))) return;
      }
      (void)c->closeWrite();
    }).detach();
  }
}

// SHA-256 of a stream, fed piece by piece.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
      std::snprintf(two, sizeof two, "%02x", md[i]);
      out += two;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

void serveDigest(meshnet::Listener& l) {
  for (;;) {
    auto c = l.accept();
    if (!c) return;
    std::thread([c = std::shared_ptr<meshnet::Conn>(std::move(*c))] {
      Digest d;
      std::uint64_t total = 0;
      std::vector<std::byte> buf(1 << 16);
      for (;;) {
        auto n = c->read(buf);
        if (!n) return;
        if (*n == 0) break;
        d.add(buf.data(), *n);
        total += *n;
      }
      std::string reply = std::to_string(total) + " " + d.hex() + "\n";
      (void)c->write(std::as_bytes(std::span(reply.data(), reply.size())));
      (void)c->closeWrite();
    }).detach();
  }
}

// Prints one reply line whole, with one write: the node logs to standard
// error from other threads, and each log line flushes standard output, so a
// reply printed in pieces could be read in part by the test.
void say(const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A stream that the test opened and asks about by name.
struct TestStream {
  meshnet::ConnPtr conn;
  std::atomic<std::uint64_t> sent{0};
  std::mutex mu;
  bool over = false;
  bool whole = false;  // a send that arrived whole and in order
  std::int64_t endedAt = 0;
  std::string why;
  std::thread worker;

  void finish(bool ok, const std::string& message) {
    std::lock_guard lock(mu);
    over = true;
    whole = ok;
    endedAt = monotonicNs();
    why = message;
  }
  std::string report(const std::string& name) {
    std::lock_guard lock(mu);
    if (!over) return "open " + name + " " + std::to_string(sent.load());
    if (whole) return "done " + name;
    return "ended " + name + " " + std::to_string(endedAt) + " " + why;
  }
};

// Keeps a stream to an echo busy until it ends.
void keepBusy(TestStream& s) {
  const std::string ping(32, 'p');
  std::vector<std::byte> buf(ping.size());
  for (;;) {
    if (auto w = s.conn->write(std::as_bytes(std::span(ping.data(), ping.size()))); !w) {
      return s.finish(false, "write: " + w.error().message);
    }
    s.sent += ping.size();
    for (std::size_t got = 0; got < buf.size();) {
      auto n = s.conn->read(std::span(buf).subspan(got));
      if (!n) return s.finish(false, "read: " + n.error().message);
      if (*n == 0) return s.finish(false, "end of stream");
      got += *n;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Sends `total` numbered bytes and checks the digest service's answer.
void sendNumbered(TestStream& s, std::uint64_t total) {
  std::vector<std::uint8_t> piece(1 << 16);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 131 + 7);
  Digest d;
  for (std::uint64_t index = 0; s.sent < total; ++index) {
    std::memcpy(piece.data(), &index, sizeof index);
    auto n = std::min<std::uint64_t>(piece.size(), total - s.sent);
    d.add(piece.data(), n);
    if (auto w = s.conn->write(std::as_bytes(std::span(piece.data(), n))); !w) {
      return s.finish(false, "write: " + w.error().message);
    }
    s.sent += n;
  }
  if (auto w = s.conn->closeWrite(); !w)
    return s.finish(false, "close-write: " + w.error().message);
  std::string expected = std::to_string(total) + " " + d.hex() + "\n";
  std::string answer = readAll(*s.conn);
  if (answer != expected) return s.finish(false, "digest service answered " + answer);
  s.finish(true, "");
}

std::string statusLine(meshnet::Node& node) {
  auto st = node.status(meshnet::Limit::after(5s));
  if (!st) return nlohmann::json{{"error", st.error().message}}.dump();
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& p : st->peers) {
    peers.push_back({{"name", p.hostName},
                     {"addrs", p.addrs},
                     {"online", p.online},
                     {"curAddr", p.curAddr},
                     {"relay", p.relay},
                     {"endpoints", p.endpoints}});
  }
  return nlohmann::json{
      {"state", st->backendState}, {"id", st->self.id}, {"addrs", st->self.addrs}, {"peers", peers}}
      .dump();
}

std::string netcheckLine(meshnet::Node& node) {
  auto c = node.netcheck(meshnet::Limit::after(10s));
  if (!c) return nlohmann::json{{"error", c.error().message}}.dump();
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& p : c->peers) {
    peers.push_back({{"name", p.name},
                     {"answered", p.ping.answered},
                     {"relay", p.ping.relay},
                     {"via", p.ping.via},
                     {"why", p.why}});
  }
  return nlohmann::json{{"udp", c->udp},
                        {"seen", c->seen},
                        {"seenByMappingPort", c->seenByMappingPort},
                        {"mapping", c->mapping},
                        {"relayAnswered", c->relayAnswered},
                        {"peers", peers}}
      .dump();
}

int runNode(const std::map<std::string, std::string>& opt) {
  meshnet::Config cfg;
  auto get = [&](const char* k) {
    auto it = opt.find(k);
    return it == opt.end() ? std::string() : it->second;
  };
  cfg.stateDir = get("state");
  cfg.hostName = get("name");
  cfg.controlURL = get("control");
  cfg.authKey = get("authkey");
  if (auto v = get("direct-timeout-ms"); !v.empty())
    cfg.directTimeout = std::chrono::milliseconds(std::stoi(v));
  if (auto v = get("direct-retry-ms"); !v.empty())
    cfg.directRetry = std::chrono::milliseconds(std::stoi(v));
  if (auto v = get("endpoint-addr"); !v.empty()) cfg.endpointAddrs = {v};
  if (auto v = get("udp-port"); !v.empty()) cfg.udpPort = std::stoi(v);
  if (const char* loops = std::getenv("MESHNET_TEST_LOOPS")) cfg.loops = std::atoi(loops);
  if (auto v = get("loops"); !v.empty()) cfg.loops = std::stoi(v);
  for (std::string v = get("control-addrs"); !v.empty();) {  // IP:PORT,IP:PORT
    auto comma = v.find(',');
    cfg.controlAddrs.push_back(v.substr(0, comma));
    v = comma == std::string::npos ? "" : v.substr(comma + 1);
  }
  cfg.userLog = [](const std::string& l) { std::cerr << "user: " << l << "\n"; };
  cfg.libLog = [](const std::string& l) { std::cerr << l << "\n"; };
  meshnet::Node node(cfg);
  auto st = node.up(meshnet::Limit::after(30s));
  if (!st) {
    say("error " + st.error().message);
    return 1;
  }
  auto l = node.listen("tcp", ":7");
  if (!l) {
    say("error " + l.error().message);
    return 1;
  }
  auto digestListener = node.listen("tcp", ":9");
  if (!digestListener) {
    say("error " + digestListener.error().message);
    return 1;
  }
  std::thread echo([&] { serveEcho(**l); });
  std::thread digest([&] { serveDigest(**digestListener); });
  std::map<std::string, std::unique_ptr<TestStream>> streams;
  std::string up = "up";
  for (const auto& a : st->self.addrs) up += " " + a;
  say(up);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") {
      say(statusLine(node));
    } else if (line.starts_with("dial ")) {
      auto rest = line.substr(5);
      auto sp = rest.find(' ');
      std::string addr = rest.substr(0, sp);
      std::string text = sp == std::string::npos ? "" : rest.substr(sp + 1);
      auto c = node.dial(meshnet::Limit::after(20s), "tcp", addr);
      if (!c) {
        say("err " + c.error().message);
        continue;
      }
      if (!(*c)->write(std::as_bytes(std::span(text.data(), text.size()))) || !(*c)->closeWrite()) {
        say("err write failed");
        continue;
      }
      say("ok " + readAll(**c));
    } else if (line.starts_with("hold ") || line.starts_with("send ")) {
      std::istringstream in(line);
      std::string verb, name, addr;
      std::uint64_t bytes = 0;
      in >> verb >> name >> addr >> bytes;
      auto c = node.dial(meshnet::Limit::after(20s), "tcp", addr);
      if (!c) {
        say("err " + c.error().message);
        continue;
      }
      auto& s = streams[name];
      s = std::make_unique<TestStream>();
      s->conn = std::move(*c);
      if (verb == "hold") {
        s->worker = std::thread(keepBusy, std::ref(*s));
        say("held " + name);
      } else {
        s->worker = std::thread(sendNumbered, std::ref(*s), bytes);
        say("sending " + name);
      }
    } else if (line.starts_with("ping ")) {
      auto r = node.ping(meshnet::Limit::after(3s), line.substr(5));
      if (!r) {
        say("err " + r.error().message);
      } else if (!r->answered) {
        say("noreply");
      } else {
        say(std::string("pong via ") + (r->relay ? "relay " : "direct ") + r->via + " in " +
            std::to_string(r->ms) + " ms");
      }
    } else if (line == "netcheck") {
      say(netcheckLine(node));
    } else if (line.starts_with("check ")) {
      auto name = line.substr(6);
      auto it = streams.find(name);
      say(it == streams.end() ? "err no stream " + name : it->second->report(name));
    } else if (line == "quit") {
      break;
    }
  }
  for (auto& [name, s] : streams) s->conn->close();
  for (auto& [name, s] : streams) s->worker.join();
  (*l)->close();
  (*digestListener)->close();
  echo.join();
  digest.join();
  node.close();
  return 0;
}

// The tap: copies both directions and records them.
int runTap(int listenPort, const std::string& target, const std::string& file) {
  auto colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(listenPort));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0) {
    std::perror("tap listen");
    return 1;
  }
  std::mutex recMu;
  std::ofstream rec(file, std::ios::binary);
  say("tap");
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
      ::close(c);
      continue;
    }
    int t = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(t, res->ai_addr, res->ai_addrlen) != 0) {
      ::freeaddrinfo(res);
      ::close(c);
      ::close(t);
      continue;
    }
    ::freeaddrinfo(res);
    auto copy = [&recMu, &rec](int from, int to) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard lock(recMu);
          rec.write(buf, n);
          rec.flush();
        }
        if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    std::thread([c, t, copy] {
      std::thread back(copy, t, c);
      copy(c, t);
      back.join();
      ::close(c);
      ::close(t);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "tap") return runTap(std::stoi(args[1]), args[2], args[3]);
  if (args.empty() || args[0] != "node") {
    std::cerr
        << "usage: meshnet-testnode node --state DIR --name NAME --control URL ... | tap ...\n";
    return 2;
  }
  std::map<std::string, std::string> opt;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (!args[i].starts_with("--")) return 2;
    opt[args[i].substr(2)] = args[i + 1];
  }
  return runNode(opt);
}
