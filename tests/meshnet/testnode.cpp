// meshnet-testnode: a mesh node in a process of its own, for tests that run
// nodes in network namespaces or kill them.
//
//   meshnet-testnode node --state DIR --name NAME --control URL [--authkey KEY]
//                         [--direct-timeout-ms N] [--direct-retry-ms N]
//     Brings the node up, prints "up IPV4 IPV6" (or "error MESSAGE" and exits
//     1), serves an echo on mesh port 7, then reads commands, one a line:
//       status            one line of JSON: state and peers
//       dial ADDR TEXT    dials ADDR, sends TEXT, half-closes, prints
//                         "ok REPLY" or "err MESSAGE"
//       quit              closes the node and exits 0
//
//   meshnet-testnode tap LISTEN-PORT TARGET-HOST:PORT FILE
//     A TCP relay on all addresses that copies every byte it carries, in both
//     directions, to FILE as well.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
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

std::string statusLine(meshnet::Node& node) {
  auto st = node.status(meshnet::Limit::after(5s));
  if (!st) return nlohmann::json{{"error", st.error().message}}.dump();
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& p : st->peers) {
    peers.push_back({{"name", p.hostName},
                     {"addrs", p.addrs},
                     {"online", p.online},
                     {"curAddr", p.curAddr},
                     {"relay", p.relay}});
  }
  return nlohmann::json{{"state", st->backendState}, {"addrs", st->self.addrs}, {"peers", peers}}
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
  cfg.userLog = [](const std::string& l) { std::cerr << "user: " << l << "\n"; };
  cfg.libLog = [](const std::string& l) { std::cerr << l << "\n"; };
  meshnet::Node node(cfg);
  auto st = node.up(meshnet::Limit::after(30s));
  if (!st) {
    std::cout << "error " << st.error().message << std::endl;
    return 1;
  }
  auto l = node.listen("tcp", ":7");
  if (!l) {
    std::cout << "error " << l.error().message << std::endl;
    return 1;
  }
  std::thread echo([&] { serveEcho(**l); });
  std::cout << "up";
  for (const auto& a : st->self.addrs) std::cout << " " << a;
  std::cout << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") {
      std::cout << statusLine(node) << std::endl;
    } else if (line.starts_with("dial ")) {
      auto rest = line.substr(5);
      auto sp = rest.find(' ');
      std::string addr = rest.substr(0, sp);
      std::string text = sp == std::string::npos ? "" : rest.substr(sp + 1);
      auto c = node.dial(meshnet::Limit::after(20s), "tcp", addr);
      if (!c) {
        std::cout << "err " << c.error().message << std::endl;
        continue;
      }
      if (!(*c)->write(std::as_bytes(std::span(text.data(), text.size()))) || !(*c)->closeWrite()) {
        std::cout << "err write failed" << std::endl;
        continue;
      }
      std::cout << "ok " << readAll(**c) << std::endl;
    } else if (line == "quit") {
      break;
    }
  }
  (*l)->close();
  echo.join();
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
  std::cout << "tap" << std::endl;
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
