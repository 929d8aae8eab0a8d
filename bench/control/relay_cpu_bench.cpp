// CPU per relayed byte of vesk-mesh-control's datagram relay.
//
// Starts the real server, logs two nodes in, signs in a relay connection for
// each and sends TOTAL bytes of 1400-byte datagrams from one to the other,
// with at most 512 KiB in flight so that nothing is dropped. Then the same
// with two servers of one store, one node on each, so that every datagram
// crosses the link between the servers. Reported: the servers' CPU time per
// relayed byte and the throughput; and, as the reference measured in the
// same run, the same bytes through socat copying one loopback TCP connection
// to another. Run:
//   build/bench/control/relay_cpu_bench [MiB]   (default 512)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "meshproto/bytes.h"
#include "meshproto/relay_frames.h"

namespace {

using controlbench::cpuMs;
using controlbench::readFile;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
constexpr std::size_t kDatagram = 1400;
constexpr std::size_t kWindow = 512 * 1024;

std::vector<pid_t> gChildren;  // stopped on the way out

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "relay_cpu_bench: %s\n", message.c_str());
  for (pid_t p : gChildren) ::kill(p, SIGKILL);
  std::_Exit(1);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  gChildren.push_back(pid);
  return pid;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = controlbench::loopbackAddr(port);
  for (int i = 0; i < 500; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("connect to port " + std::to_string(port));
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    done += static_cast<std::size_t>(n);
  }
}

std::string readLine(int fd) {
  std::string line;
  char ch = 0;
  while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

// A control connection logged in with a join key, and a signed-in relay
// connection of the same key.
struct Member {
  controlbench::NodeKey key;
  int control = -1;
  int relay = -1;
  void join(int port, const std::string& joinKey) {
    control = connectTo(port);
    sendAll(control, json{{"type", "hello"},
                          {"version", 1},
                          {"nodeKey", key.publicHex()},
                          {"name", "bench"},
                          {"authKey", joinKey}}
                             .dump() +
                         "\n");
    json ch = json::parse(readLine(control), nullptr, false);
    std::string nonce = ch.value("nonce", "");
    sendAll(control,
            json{{"type", "auth"},
                 {"sig", key.signHex("vesk-mesh login\n" + nonce + "\n" + key.publicHex())}}
                    .dump() +
                "\n");
    if (json::parse(readLine(control), nullptr, false).value("type", "") != "welcome") die("login");
    relay = connectTo(port);
    sendAll(relay, meshproto::renderRelayHello(*meshproto::keyOfBytes(key.raw())));
    json rc = json::parse(readLine(relay), nullptr, false);
    std::string rnonce = rc.value("nonce", "");
    sendAll(relay, json{{"type", "relay-auth"},
                        {"sig", key.signHex(meshproto::relaySignInText(rnonce, key.publicHex()))}}
                           .dump() +
                       "\n");
    if (readLine(relay) != "{\"type\":\"relay-ok\"}") die("relay sign-in");
  }
};

// `serve` on a free loopback port of the state folder; its pid and port.
std::pair<pid_t, int> startServer(const std::string& state, const std::string& log) {
  pid_t pid = spawn({VESK_CONTROL_BIN, "serve", "--listen", "127.0.0.1:0", "--state", state}, log);
  const std::string marker = "listening on 127.0.0.1:";
  for (int i = 0; i < 500; ++i) {
    std::string text = readFile(log);
    if (auto at = text.find(marker); at != std::string::npos) {
      return {pid, std::atoi(text.c_str() + at + marker.size())};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the server did not start");
}

// Sends single frames until one comes out at `in` (the servers found each
// other), then reads until the stream is quiet.
void warmUp(int out, int in, const std::string& frame) {
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 1000; ++i) {
    sendAll(out, frame);
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 20) == 1) {
      while (::poll(&p, 1, 300) == 1) {
        if (::recv(in, buf.data(), buf.size(), 0) <= 0) die("the receiver's stream ended");
      }
      return;
    }
  }
  die("no frame came through the two servers");
}

// A loopback port nothing listens on now.
int freePort() {
  controlbench::BoundLoopback b = controlbench::bindLoopback();
  ::close(b.fd);
  return b.port;
}

// Sends `total` bytes as `chunk` repeated over `out` while at most kWindow
// bytes are unread at `in`; gives the wall time in seconds.
double transfer(int out, int in, const std::string& chunk, std::size_t total) {
  std::atomic<std::size_t> received{0};
  auto t0 = Clock::now();
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    while (received.load() < total) {
      ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
      if (n <= 0) die("the receiver's stream ended");
      received.fetch_add(static_cast<std::size_t>(n));
    }
  });
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    while (sent - received.load() > kWindow) std::this_thread::yield();
    sendAll(out, chunk);
  }
  reader.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string dir = tmpl;
  const std::string state = dir + "/state";
  std::filesystem::create_directory(state);

  auto [server, port] = startServer(state, dir + "/serve.log");
  auto joinKey = [&] {
    std::string cmd = std::string(VESK_CONTROL_BIN) + " authkey --state " + state;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    if (p == nullptr || std::fgets(buf, sizeof buf, p) == nullptr) die("authkey");
    ::pclose(p);
    std::string k = buf;
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
    return k;
  };
  Member a, b;
  a.join(port, joinKey());
  b.join(port, joinKey());

  // 64 KiB-ish chunks of whole frames a -> b.
  std::string frames;
  const std::string datagram(kDatagram, 'r');
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  while (frames.size() + meshproto::kRelayFrameHeader + kDatagram <= 64 * 1024) {
    meshproto::appendRelayFrame(frames, *meshproto::keyOfBytes(b.key.raw()), span);
  }
  const std::size_t total = (mib << 20) / frames.size() * frames.size();
  double cpu0 = cpuMs(server);
  double relaySecs = transfer(a.relay, b.relay, frames, total);
  double relayCpu = cpuMs(server) - cpu0;

  // Two servers of one store: c on the first, d on the second.
  auto [server2, port2] = startServer(state, dir + "/serve2.log");
  Member c, d;
  c.join(port, joinKey());
  d.join(port2, joinKey());
  std::string toD;
  while (toD.size() + meshproto::kRelayFrameHeader + kDatagram <= 64 * 1024) {
    meshproto::appendRelayFrame(toD, *meshproto::keyOfBytes(d.key.raw()), span);
  }
  warmUp(c.relay, d.relay, toD.substr(0, meshproto::kRelayFrameHeader + kDatagram));
  double first0 = cpuMs(server), second0 = cpuMs(server2);
  double pairSecs = transfer(c.relay, d.relay, toD, total);
  double firstCpu = cpuMs(server) - first0, secondCpu = cpuMs(server2) - second0;
  double pairCpu = firstCpu + secondCpu;

  // The reference: socat copying one loopback connection to another.
  auto [sink, sinkPort] = controlbench::bindLoopback();
  ::listen(sink, 1);
  int socatPort = freePort();
  pid_t socat = spawn(
      {"/usr/bin/socat", "TCP4-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr",
       "TCP4:127.0.0.1:" + std::to_string(sinkPort)},
      dir + "/socat.log");
  int into = connectTo(socatPort);
  int outOf = ::accept(sink, nullptr, nullptr);
  double socat0 = cpuMs(socat);
  double socatSecs = transfer(into, outOf, frames, total);
  double socatCpu = cpuMs(socat) - socat0;

  double bytes = static_cast<double>(total);
  double relayNs = relayCpu * 1e6 / bytes;
  double socatNs = socatCpu * 1e6 / bytes;
  double pairNs = pairCpu * 1e6 / bytes;
  std::printf("relayed %.0f MiB of %zu-byte datagrams\n", bytes / (1 << 20), kDatagram);
  std::printf("  vesk-mesh-control relay: %.2f ns CPU per byte, %.0f MiB/s\n", relayNs,
              bytes / (1 << 20) / relaySecs);
  std::printf("  two servers, both:       %.2f ns CPU per byte (%.2f + %.2f), %.0f MiB/s\n", pairNs,
              firstCpu * 1e6 / bytes, secondCpu * 1e6 / bytes, bytes / (1 << 20) / pairSecs);
  std::printf("  socat, TCP to TCP:       %.2f ns CPU per byte, %.0f MiB/s\n", socatNs,
              bytes / (1 << 20) / socatSecs);
  std::printf("  CPU per byte, relay / socat: %.2f\n", socatNs > 0 ? relayNs / socatNs : 0.0);
  std::printf("  CPU per byte, two servers / socat: %.2f (two servers / one: %.2f)\n",
              socatNs > 0 ? pairNs / socatNs : 0.0, relayNs > 0 ? pairNs / relayNs : 0.0);

  for (int fd : {a.control, a.relay, b.control, b.relay, c.control, c.relay, d.control, d.relay,
                 into, outOf, sink}) {
    ::close(fd);
  }
  for (pid_t p : gChildren) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
