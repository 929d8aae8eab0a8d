#include "sim_fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

#include "meshproto/control_messages.h"

namespace controlbench {

namespace {

FatalHandler gFatal = nullptr;

// A full peer list starts so; shorter lines are read whole.
constexpr std::string_view kListHead = "{\"type\":\"peers\"";
constexpr std::size_t kKeyHexSize = 64;
constexpr int kReceiveBuffer = 256 * 1024;
constexpr int kSourceAddresses = 64;  // 127.0.0.1 to .64, to spread the ports used

void sendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::yield();
      continue;
    }
    if (n <= 0) fatal(std::string("sending to the server: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

int connectLoopback(int port, std::size_t index) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fatal(std::string("socket: ") + std::strerror(errno) + " (raise ulimit -n)");
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  // A bounded window: ten thousand connections with lists in flight must
  // not take all the kernel's socket memory.
  int window = kReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in src = loopbackAddr(0);
  src.sin_addr.s_addr =
      htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(index % kSourceAddresses));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    fatal(std::string("binding a loopback source address: ") + std::strerror(errno));
  }
  sockaddr_in sa = loopbackAddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fatal("connecting to the server on 127.0.0.1:" + std::to_string(port) + ": " +
          std::strerror(errno));
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

}  // namespace

void setFatalHandler(FatalHandler handler) {
  gFatal = handler;
}

void fatal(const std::string& message) {
  if (gFatal != nullptr) gFatal(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::_Exit(1);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Sim::~Sim() {
  if (fd >= 0) ::close(fd);
}

Fleet::Fleet(std::vector<int> ports, int threads) : ports_(std::move(ports)) {
  for (int i = 0; i < threads; ++i) {
    auto sh = std::make_unique<Shard>();
    sh->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (sh->epoll < 0) fatal(std::string("epoll: ") + std::strerror(errno));
    shards_.push_back(std::move(sh));
  }
  for (auto& sh : shards_) sh->thread = std::thread([this, s = sh.get()] { loop(*s); });
}

Fleet::~Fleet() {
  stop_ = true;
  for (auto& sh : shards_) {
    sh->thread.join();
    ::close(sh->epoll);
  }
}

Sim& Fleet::add(const NodeSpec& spec) {
  Shard& sh = *shards_[all_.size() % shards_.size()];
  auto owned = std::make_unique<Sim>();
  Sim& s = *owned;
  s.pubHex = s.key.publicHex();
  s.leaveAfterWelcome = spec.leaveAfterWelcome;
  if (spec.named) spec.named(s.pubHex);
  std::size_t server =
      spec.server >= 0 ? static_cast<std::size_t>(spec.server) : nextServer_++ % ports_.size();
  meshproto::HelloMsg hello;
  hello.nodeKey = s.key.raw();
  // Each its own host name, as build runners have: nodes asking for one
  // name get suffixes found one candidate at a time.
  hello.name = "sim" + std::to_string(nameSeq_.fetch_add(1));
  hello.os = "linux";
  hello.authKey = spec.joinKey;
  hello.endpoints = {"127.0.0.1:41641", "[fd00::1]:41641"};
  std::string helloLine = meshproto::renderClientMessage(hello);
  s.connectedAtNs = nowNs();
  s.fd = connectLoopback(ports_[server], all_.size());
  {
    std::lock_guard lock(sh.mu);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &s;
    if (::epoll_ctl(sh.epoll, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
      fatal(std::string("epoll: ") + std::strerror(errno));
    }
    sendAll(s.fd, helloLine);
    sh.sims.push_back(std::move(owned));
  }
  all_.push_back(&s);
  return s;
}

void Fleet::setTarget(const std::string& keyHex) {
  std::lock_guard lock(targetMu_);
  target_ = keyHex;
}

Traffic Fleet::traffic() const {
  Traffic t;
  for (const auto& sh : shards_) {
    t.listBytes += sh->listBytes;
    t.lists += sh->lists;
    t.otherBytes += sh->otherBytes;
    t.others += sh->others;
  }
  return t;
}

bool Fleet::settled(std::size_t count, std::size_t peers) const {
  if (all_.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const Sim& s = *all_[i];
    if (!s.welcomed || s.peers != peers) return false;
  }
  return true;
}

void Fleet::loop(Shard& sh) {
  std::vector<epoll_event> events(256);
  std::vector<char> buf(1 << 20);
  while (!stop_) {
    int n = ::epoll_wait(sh.epoll, events.data(), static_cast<int>(events.size()), 20);
    std::lock_guard lock(sh.mu);
    for (int i = 0; i < n; ++i) {
      Sim& s = *static_cast<Sim*>(events[static_cast<std::size_t>(i)].data.ptr);
      while (s.fd >= 0) {
        ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
        if (got == 0) {
          fatal("the server closed the connection of a simulated node (see its log)");
        }
        if (got < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          fatal(std::string("reading from the server: ") + std::strerror(errno));
        }
        consume(sh, s, buf.data(), static_cast<std::size_t>(got));
      }
    }
  }
}

void Fleet::consume(Shard& sh, Sim& s, const char* data, std::size_t size) {
  s.bytesIn += size;
  while (size > 0 && s.fd >= 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    std::size_t part = nl != nullptr ? static_cast<std::size_t>(nl - data) : size;
    if (s.streaming) {
      streamList(sh, s, data, part);
    } else {
      s.line.append(data, part);
      if (s.line.size() >= kListHead.size() && s.line.starts_with(kListHead)) {
        std::string head = std::move(s.line);
        s.line.clear();
        s.streaming = true;
        s.braces = 0;
        s.lineBytes = 0;
        s.carry.clear();
        s.lineHasTarget = false;
        streamList(sh, s, head.data(), head.size());
      }
    }
    if (nl == nullptr) return;
    if (s.streaming) {
      finishList(sh, s);
    } else {
      handleLine(sh, s);
    }
    data += part + 1;
    size -= part + 1;
  }
}

// A piece of a full list: its entries are its objects (one brace each; the
// line's own is taken off at the end), the watched key is looked for across
// the pieces' seams.
void Fleet::streamList(Shard&, Sim& s, const char* data, std::size_t size) {
  s.braces += static_cast<std::size_t>(std::count(data, data + size, '{'));
  s.lineBytes += size;
  std::string target;
  {
    std::lock_guard lock(targetMu_);
    target = target_;
  }
  if (!target.empty() && !s.lineHasTarget) {
    std::string seam = s.carry;
    seam.append(data, std::min(size, kKeyHexSize));
    if (seam.find(target) != std::string::npos ||
        ::memmem(data, size, target.data(), target.size()) != nullptr) {
      s.lineHasTarget = true;
    }
  }
  if (size >= kKeyHexSize) {
    s.carry.assign(data + size - kKeyHexSize, kKeyHexSize);
  } else {
    s.carry.append(data, size);
    if (s.carry.size() > kKeyHexSize) s.carry.erase(0, s.carry.size() - kKeyHexSize);
  }
}

void Fleet::finishList(Shard& sh, Sim& s) {
  s.streaming = false;
  sh.listBytes += s.lineBytes + 1;
  sh.lists += 1;
  s.peers = s.braces > 0 ? s.braces - 1 : 0;
  s.lists += 1;
  if (s.lineHasTarget && !s.sawTarget) {
    s.sawAtNs = nowNs();
    s.sawTarget = true;
  }
}

void Fleet::handleLine(Shard& sh, Sim& s) {
  sh.otherBytes += s.line.size() + 1;
  sh.others += 1;
  auto msg = meshproto::parseServerMessage(s.line);
  if (!msg) fatal("a line from the server does not parse (" + msg.error().message + "): " + s.line);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, meshproto::ChallengeMsg>) {
          meshproto::AuthMsg auth;
          auth.sig = s.key.sign(meshproto::loginText(m.nonceHex, s.pubHex));
          sendAll(s.fd, meshproto::renderClientMessage(auth));
        } else if constexpr (std::is_same_v<M, meshproto::WelcomeMsg>) {
          s.recordBytes = meshproto::renderNode(m.self).size();
          s.welcomed = true;
          if (s.leaveAfterWelcome) leave(sh, s);
        } else if constexpr (std::is_same_v<M, meshproto::PingMsg>) {
          sendAll(s.fd, meshproto::renderClientMessage(meshproto::PongMsg{}));
        } else if constexpr (std::is_same_v<M, meshproto::ErrorMsg>) {
          fatal("the server refused a simulated node: " + m.message);
        } else if constexpr (std::is_same_v<M, meshproto::PendingMsg>) {
          fatal("the server holds a simulated node for approval: " + m.message);
        }
      },
      *msg);
  s.line.clear();
}

void Fleet::leave(Shard& sh, Sim& s) {
  ::epoll_ctl(sh.epoll, EPOLL_CTL_DEL, s.fd, nullptr);
  ::close(s.fd);
  s.fd = -1;
  s.left = true;
  if (onLeft_) onLeft_();
}

}  // namespace controlbench
