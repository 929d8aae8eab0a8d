#include "relay_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "meshproto/control_messages.h"
#include "meshproto/relay_frames.h"

namespace meshnet {

namespace {

using namespace std::chrono_literals;
// One limit for the whole sign-in, from opening the connection to the last answer, not per step.
constexpr auto kSignInLimit = 10s;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kReadBudget = 1 << 20;  // per wake, so that writes get their turn

// The link sends nothing while no session needs the relay: TCP keep-alives
// find a connection whose server or path is gone.
void keepAlive(int fd) {
  // A silent connection is probed after 25 s, then every 5 s; three unanswered probes end it, so a
  // dead path shows after about 40 s.
  int one = 1, idle = 25, interval = 5, count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// WantWrite comes only from reads: TLS may have to send before it can deliver more, and pump must
// then poll for POLLOUT.
enum class Step { Done, WouldBlock, WantWrite, Failed };

struct IoStep {
  Step step;
  std::size_t bytes = 0;
  std::string error = {};
};

// One read, which may return fewer than n bytes. An orderly end by the server counts as Failed,
// because the link is meant to stay up. An interrupted call counts as WouldBlock, as pump polls
// and tries again anyway.
IoStep readSome(int fd, SSL* ssl, char* buf, std::size_t n) {
  if (ssl == nullptr) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) return {Step::Done, static_cast<std::size_t>(r)};
    if (r == 0) return {Step::Failed, 0, "the control server closed the relay connection"};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Step::WouldBlock};
    return {Step::Failed, 0, net::errText(errno)};
  }
  std::size_t got = 0;
  // SSL_get_error also looks at the thread's error queue, so an old entry there could turn a plain
  // want-read into a failure.
  ERR_clear_error();
  if (SSL_read_ex(ssl, buf, n, &got) == 1) return {Step::Done, got};
  switch (SSL_get_error(ssl, 0)) {
    case SSL_ERROR_WANT_READ:
      return {Step::WouldBlock};
    case SSL_ERROR_WANT_WRITE:
      return {Step::WantWrite};
    case SSL_ERROR_ZERO_RETURN:
      return {Step::Failed, 0, "the control server closed the relay connection"};
    default:
      return {Step::Failed, 0, "tls: the relay connection broke"};
  }
}

IoStep writeSome(int fd, SSL* ssl, const char* buf, std::size_t n) {
  if (ssl == nullptr) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return {Step::Done, static_cast<std::size_t>(r)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Step::WouldBlock};
    return {Step::Failed, 0, net::errText(errno)};
  }
  std::size_t put = 0;
  ERR_clear_error();
  if (SSL_write_ex(ssl, buf, n, &put) == 1) return {Step::Done, put};
  int e = SSL_get_error(ssl, 0);
  // The two need no distinction here: pump polls for input in each round, and for output while
  // bytes are left.
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return {Step::WouldBlock};
  return {Step::Failed, 0, "tls: the relay connection broke"};
}

}  // namespace

// One SSL object is read on the host's thread and written on others: its
// calls take turns under io. The decoder and the order of delivery belong
// to whoever holds `reading`.
struct RelayLink::Live {
  net::Fd fd;
  std::unique_ptr<SSL, SslFree> ssl;  // freed before fd closes
  net::Fd wakeLink;                   // the link's eventfd (a duplicate)
  DatagramSink onDatagram;
  std::atomic<bool> broken{false};
  std::mutex io;
  std::string why;                 // under io: what broke the connection
  bool readWantsWritable = false;  // under io
  std::mutex reading;
  meshproto::RelayFrameDecoder decoder;  // under reading
  std::string readBuf;                   // under reading

  void wakeTheLink() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeLink.get(), &one, sizeof one);
  }

  void breakWith(const std::string& message) {
    {
      std::lock_guard lock(io);
      if (why.empty()) why = message;
    }
    broken.store(true);
    wakeTheLink();
  }

  // Reads what the socket has and hands out its datagrams; true when it
  // stopped at its budget with more to read.
  bool readSome() {
    std::lock_guard lock(reading);
    if (readBuf.empty()) readBuf.resize(kReadChunk);
    std::size_t budget = kReadBudget;
    while (!broken.load()) {
      IoStep r;
      {
        std::lock_guard ioLock(io);
        r = meshnet::readSome(fd.get(), ssl.get(), readBuf.data(), readBuf.size());
        if (r.step == Step::WantWrite) readWantsWritable = true;
      }
      // The link's thread reads again once the socket is writable.
      if (r.step == Step::WantWrite) wakeTheLink();
      if (r.step == Step::Failed) breakWith(r.error);
      if (r.step != Step::Done) return false;
      decoder.feed(std::string_view(readBuf.data(), r.bytes));
      for (;;) {
        auto f = decoder.next();
        if (!f) {
          breakWith("control server: " + f.error().message);
          return false;
        }
        if (!*f) break;
        if (onDatagram) onDatagram((*f)->peer, (*f)->datagram);
      }
      if (budget <= r.bytes) return true;
      budget -= r.bytes;
    }
    return false;
  }

  // Writes as much of bytes as the socket takes now; how much that was.
  std::size_t writeSome(std::string_view bytes) {
    std::lock_guard lock(io);
    std::size_t put = 0;
    while (put < bytes.size() && !broken.load()) {
      IoStep w = meshnet::writeSome(fd.get(), ssl.get(), bytes.data() + put, bytes.size() - put);
      if (w.step == Step::Failed) {
        if (why.empty()) why = w.error;
        broken.store(true);
        wakeTheLink();
      }
      if (w.step != Step::Done) break;
      put += w.bytes;
    }
    return put;
  }
};

// If the eventfd cannot be made, wake_ is invalid and start does nothing, so the link simply never
// connects.
RelayLink::RelayLink(ControlURL url, CtxPtr tls, Identity id, DatagramSink onDatagram, LogSink log)
    : url_(std::move(url)),
      tls_(std::move(tls)),
      id_(std::move(id)),
      onDatagram_(std::move(onDatagram)),
      log_(std::move(log)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RelayLink::~RelayLink() {
  stop();
}

void RelayLink::start() {
  std::lock_guard lock(mu_);
  // A second start while the thread exists has no effect; after stop, a new one may be started.
  if (thread_.joinable() || !wake_.valid()) return;
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

// Can be called repeatedly. Not to be called from the datagram or log sink while the thread runs
// them, since it would then join itself.
void RelayLink::stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the join happens without mu_: the thread takes mu_ itself, and would never
    // finish if it were held here.
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  // Before the wake, so that the woken thread already sees the request.
  t.request_stop();
  wake();
  t.join();
}

bool RelayLink::send(const PublicKey& to, std::span<const std::uint8_t> datagram) {
  if (!connected_.load()) return false;
  if (datagram.empty() || datagram.size() > meshproto::kMaxRelayDatagram) return false;
  bool wakeThread = false;
  {
    std::lock_guard lock(mu_);
    if (queued_.size() + meshproto::kRelayFrameHeader + datagram.size() > kMaxQueuedBytes) {
      return false;
    }
    if (live_ && queued_.empty()) {
      // Hosted: out at once; what the socket does not take waits for the
      // link's thread, and later frames queue behind it.
      frame_.clear();
      (void)meshproto::appendRelayFrame(frame_, to, datagram);
      std::size_t put = live_->writeSome(frame_);
      if (put < frame_.size() && !live_->broken.load()) {
        queued_.append(frame_, put);
        wakeThread = true;
      }
    } else {
      wakeThread = queued_.empty();
      (void)meshproto::appendRelayFrame(queued_, to, datagram);
    }
  }
  if (wakeThread) wake();
  return true;
}

// The eventfd adds up its writes, so several wakes before the thread looks are cleared by one read
// in takeWake.
void RelayLink::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void RelayLink::takeWake() {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(wake_.get(), &value, sizeof value);
}

void RelayLink::rest(std::chrono::milliseconds d, const std::stop_token& stop) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop.stop_requested()) {
    // Rounded up, as rounding down would turn the last fraction of a millisecond into polls with
    // timeout 0, a busy loop. A wake that is not a stop is consumed and the rest goes on for the
    // time left.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{wake_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) takeWake();
  }
}

void RelayLink::run(std::stop_token stop) {
  std::chrono::milliseconds backoff = kReconnectWaitFirst;
  while (!stop.stop_requested()) {
    bool signedIn = false;
    auto r = connectOnce(stop, signedIn);
    // Before the queue is cleared, so that new sends are already refused and stale frames do not
    // pile up for the next connection.
    connected_.store(false);
    {
      std::lock_guard lock(mu_);
      queued_.clear();  // datagrams: the sessions retransmit what matters
    }
    if (stop.stop_requested()) break;
    if (!r && log_) log_("relay: " + r.error().message);
    // A connection that got through sign-in starts the waits over, even if it broke soon after;
    // only failed sign-ins in a row make them grow.
    if (signedIn) backoff = kReconnectWaitFirst;
    rest(backoff, stop);
    backoff = longerReconnectWait(backoff);
  }
}

void RelayLink::setIdentity(Identity id) {
  std::lock_guard lock(mu_);
  id_ = std::move(id);
}

// Takes effect at the next sign-in; a connection that is up stays where it is.
void RelayLink::preferServer(const net::SockAddr& addr) {
  std::lock_guard lock(mu_);
  prefer_ = addr;
}

meshproto::Result<std::unique_ptr<Stream>> RelayLink::signIn(const Limit& limit) {
  auto addrs = controlAddresses(url_, given_);
  if (!addrs) return std::unexpected(addrs.error());
  Identity me = [&] {
    std::lock_guard lock(mu_);
    if (prefer_) startFrom(*addrs, *prefer_, false);
    return id_;
  }();
  auto opened = openControl(url_, *addrs, tls_.get(), limit, [this](const std::string& line) {
    if (log_) log_("relay: " + line);
  });
  if (!opened) return std::unexpected(opened.error());
  auto s = std::move(opened->stream);
  Stream& stream = *s;
  if (auto w = stream.writeText(meshproto::renderRelayHello(me.publicKey()), limit); !w) {
    return std::unexpected(w.error());
  }
  auto answer = [&]() -> meshproto::Result<meshproto::ServerMsg> {
    auto line = stream.readLine(limit, meshproto::kMaxLineBytes);
    if (!line) return std::unexpected(line.error());
    auto msg = meshproto::parseServerMessage(*line);
    if (!msg) return meshproto::fail("control server", msg.error());
    if (auto* e = std::get_if<meshproto::ErrorMsg>(&*msg)) {
      return meshproto::fail("refused: " + e->message);
    }
    return msg;
  };
  auto challenge = answer();
  if (!challenge) return std::unexpected(challenge.error());
  auto* c = std::get_if<meshproto::RelayChallengeMsg>(&*challenge);
  if (c == nullptr) return meshproto::fail("control server: relay-challenge expected");
  auto sig = me.sign(meshproto::relaySignInText(c->nonceHex, me.publicKeyHex()));
  if (!sig) return std::unexpected(sig.error());
  if (auto w = stream.writeText(meshproto::renderRelayAuth(*sig), limit); !w) {
    return std::unexpected(w.error());
  }
  auto ok = answer();
  if (!ok) return std::unexpected(ok.error());
  if (!std::holds_alternative<meshproto::RelayOkMsg>(*ok)) {
    return meshproto::fail("control server: relay-ok expected");
  }
  return s;
}

meshproto::Result<> RelayLink::connectOnce(std::stop_token stop, bool& signedIn) {
  auto stream = signIn(Limit::after(kSignInLimit, stop));
  if (!stream) return std::unexpected(stream.error());
  auto [fd, rawSsl] = (*stream)->detach();
  std::unique_ptr<SSL, SslFree> ssl(rawSsl);
  if (ssl)
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  keepAlive(fd.get());
  signedIn = true;
  connected_.store(true);
  if (log_) log_("relay connection to " + url_.text + " signed in");
  if (host_.watch) {
    auto c = std::make_shared<Live>();
    c->wakeLink = net::Fd(::fcntl(wake_.get(), F_DUPFD_CLOEXEC, 0));
    if (!c->wakeLink.valid()) return meshproto::fail("relay: " + net::errText(errno));
    c->fd = std::move(fd);
    c->ssl = std::move(ssl);
    c->onDatagram = onDatagram_;
    return pumpHosted(std::move(c), stop);
  }
  return pump(fd.get(), ssl.get(), stop);
}

meshproto::Result<> RelayLink::pumpHosted(std::shared_ptr<Live> c, std::stop_token stop) {
  const int fd = c->fd.get();
  {
    std::lock_guard lock(mu_);
    live_ = c;
  }
  host_.watch(fd, [c] { return c->readSome(); });
  meshproto::Result<> r;
  while (!stop.stop_requested() && !c->broken.load()) {
    bool backlog = false;
    {
      std::lock_guard lock(mu_);
      backlog = !queued_.empty();
    }
    bool readWantsWritable = false;
    {
      std::lock_guard lock(c->io);
      readWantsWritable = c->readWantsWritable;
    }
    short events = backlog || readWantsWritable ? POLLOUT : 0;
    pollfd p[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      r = meshproto::fail("poll: " + net::errText(errno));
      break;
    }
    if (p[1].revents != 0) takeWake();
    if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) {
      r = meshproto::fail("the relay connection broke");
      break;
    }
    if ((p[0].revents & POLLHUP) != 0) {
      r = meshproto::fail("the control server closed the relay connection");
      break;
    }
    if ((p[0].revents & POLLOUT) == 0) continue;
    if (readWantsWritable) {
      {
        std::lock_guard lock(c->io);
        c->readWantsWritable = false;
      }
      (void)c->readSome();
    }
    std::lock_guard lock(mu_);
    queued_.erase(0, c->writeSome(queued_));
  }
  if (r && c->broken.load()) {
    std::lock_guard lock(c->io);
    r = meshproto::fail(c->why);
  }
  {
    std::lock_guard lock(mu_);
    live_.reset();
  }
  host_.unwatch(fd);
  return r;
}

meshproto::Result<> RelayLink::pump(int fd, SSL* ssl, std::stop_token stop) {
  meshproto::RelayFrameDecoder decoder;
  std::string readBuf(kReadChunk, '\0');
  std::string writing;
  std::size_t written = 0;
  bool readWantsWritable = false;
  bool moreToRead = false;
  while (!stop.stop_requested()) {
    if (written == writing.size()) {
      writing.clear();
      written = 0;
      std::lock_guard lock(mu_);
      writing.swap(queued_);
    }
    short events = POLLIN;
    if (written < writing.size() || readWantsWritable) events |= POLLOUT;
    pollfd p[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, moreToRead ? 0 : -1) < 0 && errno != EINTR) {
      return meshproto::fail("poll: " + net::errText(errno));
    }
    if (p[1].revents != 0) takeWake();
    if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) {
      return meshproto::fail("the relay connection broke");
    }
    bool readable = (p[0].revents & (POLLIN | POLLHUP)) != 0 ||
                    (readWantsWritable && (p[0].revents & POLLOUT) != 0) || moreToRead;
    moreToRead = false;
    if (readable) {
      readWantsWritable = false;
      std::size_t budget = kReadBudget;
      for (;;) {
        IoStep r = readSome(fd, ssl, readBuf.data(), readBuf.size());
        if (r.step == Step::Failed) return meshproto::fail(r.error);
        if (r.step == Step::WantWrite) readWantsWritable = true;
        if (r.step != Step::Done) break;
        decoder.feed(std::string_view(readBuf.data(), r.bytes));
        for (;;) {
          auto f = decoder.next();
          if (!f) return meshproto::fail("control server: " + f.error().message);
          if (!*f) break;
          if (onDatagram_) onDatagram_((*f)->peer, (*f)->datagram);
        }
        if (budget <= r.bytes) {
          moreToRead = true;
          break;
        }
        budget -= r.bytes;
      }
    }
    while (written < writing.size()) {
      IoStep w = writeSome(fd, ssl, writing.data() + written, writing.size() - written);
      if (w.step == Step::Failed) return meshproto::fail(w.error);
      if (w.step != Step::Done) break;
      written += w.bytes;
    }
  }
  return {};
}

}  // namespace meshnet
