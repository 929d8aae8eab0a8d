#include "mesh/doorways/http/proxy_client.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "mesh/base/text_forms.h"
#include "meshproto/http_request.h"

namespace mesh::http {

namespace {

using Clock = std::chrono::steady_clock;

// A refused or finished client's bytes are read and dropped for a moment
// after the answer, so that closing does not destroy the answer in flight.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

// Rounds of run() before the other clients get their turn.
constexpr int kRounds = 32;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Whether the other end of fd has gone, asked again: an event read in the
// same batch as the close of an earlier socket with the same number may
// belong to that one.
bool hungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

}  // namespace

proxyClient::proxyClient(clientHost& host, std::uint64_t id, int fd, std::string in,
                         const proxyLimits& limits)
    : host_(host), id_(id), limits_(limits) {
  client_.fd = fd;
  client_.in = std::move(in);
}

proxyClient::~proxyClient() {
  end();
}

void proxyClient::start() {
  host_.setDeadline(id_, Clock::now() + limits_.head);
  run();
}

void proxyClient::onClient(std::uint32_t events) {
  // A reset, or both directions ended (the client has gone).
  if (events & (EPOLLERR | EPOLLHUP)) return end();
  if (events & EPOLLIN) clientReadable_ = true;
  if (events & EPOLLOUT) clientWritable_ = true;
  run();
}

void proxyClient::onUpstream(std::uint32_t events) {
  if ((events & (EPOLLERR | EPOLLHUP)) && !upHup_ && hungUp(up_.fd)) {
    // Reported whatever is asked for: the socket is no longer watched; what
    // it still holds is read as it is wanted, and writes fail.
    upHup_ = true;
    host_.unwatch(up_.fd);
    upReadable_ = upWritable_ = true;
  }
  if (events & EPOLLIN) upReadable_ = true;
  if (events & EPOLLOUT) upWritable_ = true;
  run();
}

void proxyClient::onDialed(meshproto::Result<int> fd) {
  if (phase_ != phase::dialing) {
    if (fd) ::close(*fd);
    return;
  }
  if (!fd) {
    const std::string& why = fd.error().message;
    log(target_ + ": " + why);
    // The client may go on after a refusal when nothing of a body is left
    // unread.
    const bool keep = !req_.connect && req_.keepAlive && req_.body.done();
    client_.out += doorwayAnswer("502 Bad Gateway", why, keep);
    if (keep) {
      nextRequest();
    } else {
      closeWhenSent();
    }
    return run();
  }
  up_ = side{};
  up_.fd = *fd;
  upReadable_ = upHup_ = false;
  upWritable_ = true;
  watchedUp_ = ~0u;
  if (req_.connect) {
    client_.out += kEstablished;
    phase_ = phase::tunnel;
  } else {
    upTarget_ = target_;
    beginExchange();
  }
  run();
}

void proxyClient::onDeadline() {
  // An idle connection, or an answer that the client does not take.
  if (phase_ == phase::head || phase_ == phase::closing) end();
}

void proxyClient::log(const std::string& line) {
  host_.log("vesk-mesh http: " + line);
}

// Moves what can move, over and over, until nothing does.
void proxyClient::run() {
  for (int round = 0; phase_ != phase::ended; ++round) {
    if (round == kRounds) {
      host_.again(id_);
      break;
    }
    moved_ = false;
    if (clientReadable_ && wantClientRead()) {
      if (!readFrom(client_, clientCap(), clientReadable_)) return end();
    }
    if (upReadable_ && wantUpRead()) {
      // A broken connection to the peer reads as its end.
      if (!readFrom(up_, upCap(), upReadable_)) up_.eof = true;
    }
    step();
    if (phase_ == phase::ended) return;
    if (clientWritable_ && !client_.out.empty()) {
      if (!writeTo(client_, clientWritable_)) return end();
    }
    if (up_.fd >= 0 && upWritable_ && !up_.out.empty() && !writeTo(up_, upWritable_)) {
      // The peer's side has ended; what it sent is still read.
      upWriteFailed_ = true;
      up_.out.clear();
      if (phase_ == phase::tunnel) return end();
    }
    if (phase_ == phase::closing && !lingering_ && client_.out.empty()) {
      ::shutdown(client_.fd, SHUT_WR);
      lingering_ = true;
      host_.setDeadline(id_, Clock::now() + kLinger);
      moved_ = true;
    }
    if (!moved_) break;
  }
  if (phase_ != phase::ended) rewatch();
}

void proxyClient::step() {
  switch (phase_) {
    case phase::head:
      readHead();
      break;
    case phase::exchange:
      requestBody();
      if (phase_ == phase::exchange) responseHead();
      if (phase_ == phase::exchange) responseBody();
      if (phase_ == phase::exchange) maybeEndExchange();
      break;
    case phase::tunnel:
      tunnel();
      break;
    case phase::closing:
      if (lingering_) {
        dropped_ += client_.in.size();
        client_.in.clear();
        if (client_.eof || dropped_ >= kLingerBytes) end();
      }
      break;
    case phase::dialing:
    case phase::ended:
      break;
  }
}

std::size_t proxyClient::clientCap() const {
  return phase_ == phase::head ? limits_.maxHead : limits_.bound;
}

std::size_t proxyClient::upCap() const {
  return phase_ == phase::exchange && !headDone_ ? 4 * limits_.maxHead : limits_.bound;
}

bool proxyClient::wantClientRead() const {
  if (client_.eof) return false;
  if (phase_ == phase::closing) return lingering_;
  return client_.in.size() < clientCap();
}

bool proxyClient::wantUpRead() const {
  if (up_.fd < 0 || up_.eof) return false;
  switch (phase_) {
    case phase::head:  // a kept connection: any byte or its end drops it
      return true;
    case phase::exchange:
    case phase::tunnel:
      return client_.out.size() < limits_.bound && up_.in.size() < upCap();
    default:
      return false;
  }
}

void proxyClient::readHead() {
  // A kept connection to the peer that spoke or ended meanwhile is no
  // longer of use.
  if (up_.fd >= 0 && (up_.eof || !up_.in.empty())) dropUpstream();
  std::string_view seen(client_.in.data(), std::min(client_.in.size(), limits_.maxHead));
  auto end = meshproto::headEnd(seen);
  if (!end) return refuse("400 Bad Request", "malformed request: " + end.error().message);
  if (*end == 0) {
    if (client_.in.size() >= limits_.maxHead) {
      return refuse("431 Request Header Fields Too Large",
                    "the request head is over " + std::to_string(limits_.maxHead) + " bytes");
    }
    // A client that ends, whole heads or not, ends without a word.
    if (client_.eof) this->end();
    return;
  }
  auto req = readProxyRequest(seen.substr(0, *end));
  client_.in.erase(0, *end);
  moved_ = true;
  if (!req) return refuse("400 Bad Request", "malformed request: " + req.error().message);
  req_ = std::move(*req);
  target_ = joinHostPort(req_.host, req_.port);
  host_.setDeadline(id_, Clock::time_point::max());
  answered_ = headDone_ = redialed_ = upWriteFailed_ = false;
  bodiless_ = req_.body.done();
  resp_.reset();
  reused_ = !req_.connect && up_.fd >= 0 && upTarget_ == target_;
  if (reused_) return beginExchange();
  dial();
}

void proxyClient::dial() {
  dropUpstream();
  phase_ = phase::dialing;
  host_.dial(id_, req_.host, req_.port);
}

void proxyClient::beginExchange() {
  phase_ = phase::exchange;
  if (req_.expectContinue && !redialed_) client_.out += kContinue;
  up_.out += req_.upstream;
  moved_ = true;
}

void proxyClient::requestBody() {
  if (req_.body.done()) return;
  if (client_.in.empty()) {
    if (client_.eof) fail("request body: unexpected EOF in a body");
    return;
  }
  if (up_.out.size() >= limits_.bound) return;
  auto k = req_.body.feed(client_.in);
  if (!k) return fail("request body: " + k.error().message);
  // Bytes for a peer that has stopped reading are dropped; its answer
  // still comes.
  if (!upWriteFailed_) up_.out.append(client_.in, 0, *k);
  client_.in.erase(0, *k);
  moved_ = moved_ || *k > 0;
}

void proxyClient::responseHead() {
  if (headDone_) return;
  const std::size_t max = 4 * limits_.maxHead;
  std::string_view seen(up_.in.data(), std::min(up_.in.size(), max));
  std::size_t end = responseHeadEnd(seen);
  if (end == 0) {
    if (up_.in.size() >= max) return fail("response head too large");
    if (!up_.eof) return;
    if (up_.in.empty() && reused_ && !redialed_ && bodiless_) {
      // A kept connection that the peer closed meanwhile: dial once more,
      // since the request can be sent again whole.
      redialed_ = true;
      reused_ = false;
      moved_ = true;
      return dial();
    }
    return fail(up_.in.empty() ? "the peer ended the connection before answering"
                               : "response: unexpected EOF");
  }
  auto r = readProxyResponse(seen.substr(0, end), req_.head, req_.keepAlive);
  up_.in.erase(0, end);
  moved_ = true;
  if (!r) return fail("response: " + r.error().message);
  answered_ = true;
  client_.out += r->client;
  if (r->interim) return;
  headDone_ = true;
  resp_ = std::move(*r);
}

void proxyClient::responseBody() {
  if (!headDone_ || resp_->body.done() || up_.in.empty()) return;
  if (client_.out.size() >= limits_.bound) return;
  auto k = resp_->body.feed(up_.in);
  if (!k) return fail("response body: " + k.error().message);
  client_.out.append(up_.in, 0, *k);
  up_.in.erase(0, *k);
  moved_ = moved_ || *k > 0;
}

void proxyClient::maybeEndExchange() {
  if (!headDone_) return;
  bool bodyEnded = resp_->body.done();
  if (!bodyEnded && up_.eof && up_.in.empty()) {
    if (!resp_->body.endsWithClose()) return fail("response body: unexpected EOF in a body");
    bodyEnded = true;
  }
  if (!bodyEnded || !req_.body.done() || !up_.out.empty()) return;
  moved_ = true;
  // The connection to the peer is kept for the next request when it said
  // so and is clean.
  if (!resp_->keepAlive || up_.eof || !up_.in.empty() || upWriteFailed_) dropUpstream();
  if (req_.keepAlive && !resp_->body.endsWithClose()) {
    nextRequest();
  } else {
    closeWhenSent();
  }
}

void proxyClient::nextRequest() {
  phase_ = phase::head;
  resp_.reset();
  host_.setDeadline(id_, Clock::now() + limits_.head);
  moved_ = true;
}

void proxyClient::tunnel() {
  if (!client_.in.empty() && up_.out.size() < limits_.bound) {
    up_.out += client_.in;
    client_.in.clear();
    moved_ = true;
  }
  if (!up_.in.empty() && client_.out.size() < limits_.bound) {
    client_.out += up_.in;
    up_.in.clear();
    moved_ = true;
  }
  // Each direction ends its destination's sending direction once its
  // source has ended and all of it has gone.
  if (client_.eof && client_.in.empty() && up_.out.empty() && !up_.shut) {
    ::shutdown(up_.fd, SHUT_WR);
    up_.shut = moved_ = true;
  }
  if (up_.eof && up_.in.empty() && client_.out.empty() && !client_.shut) {
    ::shutdown(client_.fd, SHUT_WR);
    client_.shut = moved_ = true;
  }
  if (up_.shut && client_.shut) end();
}

void proxyClient::refuse(std::string_view status, const std::string& why) {
  log(why);
  client_.out += doorwayAnswer(status, why, false);
  closeWhenSent();
}

void proxyClient::fail(const std::string& why) {
  log(target_ + ": " + why);
  if (!answered_) client_.out += doorwayAnswer("502 Bad Gateway", why, false);
  closeWhenSent();
}

void proxyClient::closeWhenSent() {
  dropUpstream();
  phase_ = phase::closing;
  client_.in.clear();
  // Time for the answer to go out.
  host_.setDeadline(id_, Clock::now() + limits_.head);
  moved_ = true;
}

void proxyClient::dropUpstream() {
  if (up_.fd >= 0) {
    if (!upHup_) host_.unwatch(up_.fd);
    ::close(up_.fd);
  }
  up_ = side{};
  upTarget_.clear();
  upReadable_ = upWritable_ = upHup_ = false;
  watchedUp_ = ~0u;
}

void proxyClient::end() {
  if (phase_ == phase::ended) return;
  dropUpstream();
  if (client_.fd >= 0) {
    host_.unwatch(client_.fd);
    ::close(client_.fd);
    client_.fd = -1;
  }
  phase_ = phase::ended;
}

bool proxyClient::readFrom(side& s, std::size_t cap, bool& readable) {
  static thread_local std::array<char, 64 * 1024> scratch;
  while (s.in.size() < cap) {
    const std::size_t want = std::min(cap - s.in.size(), scratch.size());
    ssize_t n = ::recv(s.fd, scratch.data(), want, MSG_DONTWAIT);
    if (n > 0) {
      s.in.append(scratch.data(), static_cast<std::size_t>(n));
      moved_ = true;
      // Less than asked for: most likely all there was.
      if (static_cast<std::size_t>(n) < want) {
        readable = &s == &up_ && upHup_;
        return true;
      }
      continue;
    }
    if (n == 0) {
      s.eof = moved_ = true;
      readable = false;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable = false;
      return true;
    }
    return false;
  }
  return true;
}

bool proxyClient::writeTo(side& s, bool& writable) {
  while (!s.out.empty()) {
    ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      s.out.erase(0, static_cast<std::size_t>(n));
      moved_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writable = false;
      return true;
    }
    return false;
  }
  return true;
}

void proxyClient::rewatch() {
  std::uint32_t c = 0;
  if (wantClientRead()) c |= EPOLLIN;
  if (!client_.out.empty()) c |= EPOLLOUT;
  if (c != watchedClient_) {
    host_.watch(id_, client_.fd, false, c);
    watchedClient_ = c;
  }
  if (up_.fd < 0 || upHup_) return;
  std::uint32_t u = 0;
  if (wantUpRead()) u |= EPOLLIN;
  if (!up_.out.empty()) u |= EPOLLOUT;
  if (u != watchedUp_) {
    host_.watch(id_, up_.fd, true, u);
    watchedUp_ = u;
  }
}

}  // namespace mesh::http
