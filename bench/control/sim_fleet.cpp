/*
 * Runs many simulated nodes on a few epoll threads. add() connects a node on the caller's thread,
 * sends its hello and hands it to a shard. From then on the shard's thread reads the socket in
 * loop(), and consume() cuts the bytes into lines. A full peer list goes piece by piece through
 * streamList() to finishList(); other lines go to handleLine(), which answers the login and passes
 * deltas on to applyDelta(). A shard's mutex orders add() against its loop, while other threads
 * follow progress through atomics.
 */
#include "sim_fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "meshproto/control_messages.h"
#include "peer_text.h"

namespace controlbench {

namespace {

// A plain pointer that any failing thread reads, so it is to be set before a Fleet starts its
// threads. While it is null, fatal() just prints and exits.
FatalHandler gFatal = nullptr;

// A full peer list starts so; shorter lines are read whole.
constexpr std::string_view kListHead = "{\"type\":\"peers\"";
// An empty list with the largest number is shorter; a NODE alone is longer.
constexpr std::size_t kEmptyListMax = 200;
constexpr int kReceiveBuffer = 256 * 1024;
constexpr int kSourceAddresses = 64;  // 127.0.0.1 to .64, to spread the ports used

// Returns only once the kernel has taken the whole text. The sockets do not block, so a full send
// buffer shows as EAGAIN and is tried again after a yield; on a shard's thread, the shard's other
// nodes wait meanwhile.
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
  // The socket still blocks here, so connect() comes back with the connection made or failed and
  // there is no EINPROGRESS to handle. It stops blocking afterwards, as loop() reads until EAGAIN.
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

// The handler must not call this again: the flag is already set, so its thread would sleep for
// good.
void fatal(const std::string& message) {
  // The first failure tells and cleans up; another thread's waits for the end.
  static std::atomic_flag failing;
  if (failing.test_and_set()) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (gFatal != nullptr) gFatal(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  // Skips destructors and exit handlers, so nothing tries to join the shard threads, one of which
  // may be the caller.
  std::_Exit(1);
}

// Steady clock time: only differences between two readings mean something.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Sim::~Sim() {
  if (fd >= 0) ::close(fd);
}

// Needs at least one thread, since add() takes the node count modulo the number of shards.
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
  // Each loop sees this within its 20 ms wait, or after the batch in hand. The epoll descriptor is
  // closed after the join, when no thread waits on it.
  stop_ = true;
  for (auto& sh : shards_) {
    sh->thread.join();
    ::close(sh->epoll);
  }
}

Sim& Fleet::add(const NodeSetup& setup) {
  Shard& sh = *shards_[all_.size() % shards_.size()];
  auto owned = std::make_unique<Sim>();
  Sim& s = *owned;
  s.pubHex = s.key.publicHex();
  s.leaveAfterWelcome = setup.leaveAfterWelcome;
  s.deltas = deltas_;
  if (setup.named) setup.named(s.pubHex);
  // The turn moves on only for nodes that name no server: with two ports they get 0, 1, 0 and so
  // on, whatever the named ones take in between.
  std::size_t server =
      setup.server >= 0 ? static_cast<std::size_t>(setup.server) : nextServer_++ % ports_.size();
  meshproto::HelloMsg hello;
  hello.nodeKey = s.key.raw();
  // Each its own host name, as build runners have: nodes asking for one
  // name get suffixes found one candidate at a time.
  hello.name = "sim" + std::to_string(nameSeq_.fetch_add(1));
  hello.os = "linux";
  hello.authKey = setup.joinKey;
  hello.endpoints = {"127.0.0.1:41641", "[fd00::1]:41641"};
  hello.deltas = s.deltas;
  std::string helloLine = meshproto::renderClientMessage(hello);
  // Taken before connecting, so times measured from here include the TCP handshake.
  s.connectedAtNs = nowNs();
  s.fd = connectLoopback(ports_[server], all_.size());
  {
    // loop() takes the same mutex before it touches a node. Its thread therefore cannot read or
    // answer on this socket until the hello is sent whole and the shard owns the node.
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

// Leaves each node's sawTarget as it is; where that is already true, the new key's appearance is
// not noted.
void Fleet::setTarget(const std::string& keyHex) {
  std::lock_guard lock(targetMu_);
  target_ = keyHex;
}

Traffic Fleet::traffic() const {
  Traffic t;
  for (const auto& sh : shards_) {
    t.listBytes += sh->listBytes;
    t.lists += sh->lists;
    t.deltaBytes += sh->deltaBytes;
    t.deltas += sh->deltas;
    t.otherBytes += sh->otherBytes;
    t.others += sh->others;
  }
  return t;
}

// Before the first list or delta `last` stays 0, which counts as quiet since the clock's origin.
bool Fleet::quietFor(std::chrono::milliseconds quiet) const {
  std::int64_t last = 0;
  for (const auto& sh : shards_) last = std::max(last, sh->lastPeerNs.load());
  return nowNs() - last >= std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
}

bool Fleet::settled(std::size_t count, std::size_t peers) const {
  if (all_.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const Sim& s = *all_[i];
    // The welcome is checked as well because peers starts at 0: waiting for 0 peers would
    // otherwise accept nodes still logging in.
    if (!s.welcomed || s.peers != peers) return false;
  }
  return true;
}

void Fleet::loop(Shard& sh) {
  std::vector<epoll_event> events(256);
  std::vector<char> buf(1 << 20);
  while (!stop_) {
    int n = ::epoll_wait(sh.epoll, events.data(), static_cast<int>(events.size()), 20);
    // Locked after the wait, not around it, so that add() is not held up by an idle shard.
    std::lock_guard lock(sh.mu);
    for (int i = 0; i < n; ++i) {
      Sim& s = *static_cast<Sim*>(events[static_cast<std::size_t>(i)].data.ptr);
      // Drains the socket until EAGAIN. The descriptor is tested each time because consume() may
      // close it when the node leaves.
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

// Takes a read that may hold part of a line or several. For "abc\nde", the first turn handles
// "abc" and steps 4 bytes on; the second keeps "de" in s.line for the next read.
void Fleet::consume(Shard& sh, Sim& s, const char* data, std::size_t size) {
  s.bytesIn += size;
  while (size > 0 && s.fd >= 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    std::size_t part = nl != nullptr ? static_cast<std::size_t>(nl - data) : size;
    if (s.streaming) {
      streamList(sh, s, data, part);
    } else {
      s.line.append(data, part);
      // Tested on the gathered line, not on the read, so a head split between reads is still
      // recognised. All bytes gathered so far then go to streamList() as the first piece.
      if (s.line.size() >= kListHead.size() && s.line.starts_with(kListHead)) {
        std::string head = std::move(s.line);
        s.line.clear();
        s.streaming = true;
        s.unscanned.clear();
        s.seam.clear();
        s.lineBytes = 0;
        s.lineHasTarget = false;
        // A full list replaces the view, so the old bits go before its entries are counted.
        std::fill(s.view.begin(), s.view.end(), 0);
        s.listed = 0;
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

std::string Fleet::target() const {
  std::lock_guard lock(targetMu_);
  return target_;
}

// A piece of a full list: each entry's address goes into the view, the
// watched key is looked for across the pieces' seams.
void Fleet::streamList(Shard&, Sim& s, const char* data, std::size_t size) {
  s.lineBytes += size;
  std::string watched = target();
  if (!watched.empty() && !s.lineHasTarget) {
    // The old seam joined to the start of this piece shows a key cut by the read boundary;
    // memmem() finds one lying wholly inside the piece.
    std::string seam = s.seam;
    seam.append(data, std::min(size, kKeyHexSize));
    if (seam.find(watched) != std::string::npos ||
        ::memmem(data, size, watched.data(), watched.size()) != nullptr) {
      s.lineHasTarget = true;
    }
  }
  // Kept up even when no key is watched, because finishList() reads the list's number from these
  // last bytes.
  s.seam.append(data, std::min(size, kKeyHexSize));
  if (size > kKeyHexSize) s.seam.assign(data + size - kKeyHexSize, kKeyHexSize);
  if (s.seam.size() > kKeyHexSize) s.seam.erase(0, s.seam.size() - kKeyHexSize);

  // Entries are counted by the bits they set, so one read twice (across
  // the seam and again in the piece) counts once.
  auto take = [&s](const EntryScan& r) {
    if (r.bad) fatal("a peer list entry without an IPv4 address of 100.64.0.0/10");
    s.listed += r.added;
  };
  if (!s.unscanned.empty()) {
    s.unscanned.append(data, std::min(size, kEntryStraddle));
    take(scanEntries(s.unscanned, s.view));
  }
  EntryScan r = scanEntries(std::string_view(data, size), s.view);
  take(r);
  s.unscanned.assign(data + r.rest, size - r.rest);
}

void Fleet::finishList(Shard& sh, Sim& s) {
  s.streaming = false;
  sh.lastPeerNs = nowNs();
  sh.listBytes += s.lineBytes + 1;
  sh.lists += 1;
  // Stops a change in the entries' format from passing as a list of no peers.
  if (s.listed == 0 && s.lineBytes > kEmptyListMax) {
    fatal("a full peer list whose entries do not start with their addresses");
  }
  s.peers = s.listed;
  s.lists += 1;
  if (s.deltas) {
    // A numbered list: `],"seq":N}` at its end.
    auto at = s.seam.rfind(kSeqField);
    if (at == std::string::npos) fatal("a full list to a node of deltas without its number");
    // strtoull() stops at the closing brace: `"seq":42}` gives 42, and applyDelta() then expects
    // 43.
    s.seq = std::strtoull(s.seam.c_str() + at + kSeqField.size(), nullptr, 10);
    s.awaitingList = false;
  }
  if (s.lineHasTarget && !s.sawTarget) {
    // The time is stored before the flag, so a thread that sees sawTarget true also finds the
    // time. It marks the end of the list, not the moment the key streamed past.
    s.sawAtNs = nowNs();
    s.sawTarget = true;
  }
}

void Fleet::applyDelta(Shard& sh, Sim& s, std::uint64_t seq, std::string_view nodeKeyHex,
                       std::string_view ipv4) {
  if (s.awaitingList) return;  // the full list asked for is on its way
  // With s.seq at 5 only 6 is applied; 7, or 5 once more, counts as a gap.
  if (seq != s.seq + 1 || nodeKeyHex.empty()) {
    // A gap, or a node gone: the view holds no ids, so it takes the full
    // list for a removal too (the benchmark removes none).
    if (seq != s.seq + 1) s.gaps += 1;
    // Holds back further requests and drops deltas until finishList() takes over the new list's
    // number.
    s.awaitingList = true;
    sendAll(s.fd, meshproto::renderClientMessage(meshproto::PeersRequestMsg{}));
    (void)sh;
    return;
  }
  // Moves on before the node's own record is skipped, or the next delta would look like a gap.
  s.seq = seq;
  if (nodeKeyHex == s.pubHex) return;  // its own record: lists never hold it
  auto index = addressIndex(ipv4);
  if (!index) fatal("a peer delta without an IPv4 address of 100.64.0.0/10");
  if (addToView(s.view, *index)) s.peers += 1;
  // An empty target cannot match, since empty keys have returned above.
  if (!s.sawTarget && nodeKeyHex == target()) {
    s.sawAtNs = nowNs();
    s.sawTarget = true;
  }
}

// Takes one whole line without its newline, which the byte counts add back. Ordinary deltas take
// the quick path; the rest, including deltas that quickDelta() declines, go through the full
// parser.
void Fleet::handleLine(Shard& sh, Sim& s) {
  if (auto d = quickDelta(s.line)) {
    if (!sh.quickChecked) {
      // The quick reading agrees with the protocol library's, once a thread.
      auto full = meshproto::parseServerMessage(s.line);
      const auto* m = full ? std::get_if<meshproto::PeerMsg>(&*full) : nullptr;
      if (m == nullptr || m->seq != d->seq || m->node.keyHex != d->keyHex ||
          m->node.addrs.empty() || m->node.addrs.front() != d->ipv4) {
        fatal("a peer delta reads otherwise than the protocol library reads it: " + s.line);
      }
      sh.quickChecked = true;
    }
    sh.lastPeerNs = nowNs();
    sh.deltaBytes += s.line.size() + 1;
    sh.deltas += 1;
    s.deltasIn += 1;
    applyDelta(sh, s, d->seq, d->keyHex, d->ipv4);
    s.line.clear();
    return;
  }
  auto msg = meshproto::parseServerMessage(s.line);
  if (!msg) fatal("a line from the server does not parse (" + msg.error().message + "): " + s.line);
  bool delta = std::holds_alternative<meshproto::PeerMsg>(*msg) ||
               std::holds_alternative<meshproto::PeerGoneMsg>(*msg);
  (delta ? sh.deltaBytes : sh.otherBytes) += s.line.size() + 1;
  (delta ? sh.deltas : sh.others) += 1;
  if (delta) sh.lastPeerNs = nowNs();
  if (delta) s.deltasIn += 1;
  // Answers the challenge that follows the hello, then notes the welcome. Kinds without a branch
  // are only counted.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, meshproto::ChallengeMsg>) {
          meshproto::AuthMsg auth;
          auth.sig = s.key.sign(meshproto::loginText(m.nonceHex, s.pubHex));
          sendAll(s.fd, meshproto::renderClientMessage(auth));
        } else if constexpr (std::is_same_v<M, meshproto::WelcomeMsg>) {
          // Stored before welcomed, so whoever sees the welcome also finds the size.
          s.recordBytes = meshproto::renderNode(m.self).size();
          s.welcomed = true;
          if (s.leaveAfterWelcome) leave(sh, s);
        } else if constexpr (std::is_same_v<M, meshproto::PeerMsg>) {
          if (m.node.addrs.empty()) fatal("a peer delta without addresses");
          applyDelta(sh, s, m.seq, m.node.keyHex, m.node.addrs.front());
        } else if constexpr (std::is_same_v<M, meshproto::PeerGoneMsg>) {
          applyDelta(sh, s, m.seq, {}, {});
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
  // Ends the loops in consume() and loop() and keeps ~Sim() from closing the number again. The Sim
  // itself stays with its shard, so pointers from add() remain valid.
  s.fd = -1;
  s.left = true;
  // Runs on the shard's thread with its mutex held, so the callback must not call add(), which may
  // lock the same mutex.
  if (onLeft_) onLeft_();
}

}  // namespace controlbench
