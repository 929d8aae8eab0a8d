// The serving of one HTTP doorway client connection on a serving worker:
// read a head, dial the peer (or keep the last one), pass the request and
// its body on, and the response and its body back.
#include <span>

#include "mesh/base/text_forms.h"
#include "mesh/doorways/http/http_doorway.h"
#include "mesh/doorways/http/proxy_message.h"
#include "mesh/doorways/http/serve_http.h"
#include "mesh/serve/buf_conn.h"
#include "mesh/serve/pipe.h"
#include "mesh/serve/socket_conn.h"
#include "mesh/serve/standard_log.h"
#include "mesh/serve/workers.h"
#include "meshproto/http_request.h"

namespace mesh {

namespace {

using Clock = std::chrono::steady_clock;

struct doorway {
  std::stop_token stop;
  DialFunc dial;
  HttpDoorwaySettings settings;
};

// Closes a connection on every way out of the scope that holds it, unless
// it has been handed on.
struct closer {
  meshnet::ConnPtr& conn;
  ~closer() {
    if (conn) conn->close();
  }
};

meshproto::Result<> writeText(meshnet::Conn& c, std::string_view text) {
  return c.write(std::as_bytes(std::span(text.data(), text.size())));
}

// One side's bytes, with what was read ahead of the part in hand.
struct inbound {
  meshnet::Conn* conn = nullptr;
  std::string held;

  // Reads more behind `held`; 0 at the end of the stream.
  meshproto::Result<std::size_t> more() {
    std::size_t at = held.size();
    held.resize(at + 16384);
    auto got = conn->read(std::as_writable_bytes(std::span(held.data() + at, 16384)));
    held.resize(at + (got ? *got : 0));
    return got;
  }
};

enum class headOutcome { ok, ended, tooLarge, malformed, failed };

struct headRead {
  headOutcome outcome = headOutcome::ok;
  std::string head;
  std::string error;
};

// The next head from `in`, at most `max` bytes; `ended` when the stream
// ends before its first byte. A request head is read strictly; a response
// head takes bare LFs.
headRead readHead(inbound& in, std::size_t max, bool response = false) {
  for (;;) {
    std::string_view seen = std::string_view(in.held).substr(0, std::min(in.held.size(), max));
    auto end = response ? meshproto::Result<std::size_t>(http::responseHeadEnd(seen))
                        : meshproto::headEnd(seen);
    if (!end) return {headOutcome::malformed, "", end.error().message};
    if (*end > 0) {
      headRead r{headOutcome::ok, in.held.substr(0, *end), ""};
      in.held.erase(0, *end);
      return r;
    }
    if (in.held.size() >= max) return {headOutcome::tooLarge, "", ""};
    bool empty = in.held.empty();
    auto got = in.more();
    if (!got) return {headOutcome::failed, "", got.error().message};
    if (*got == 0) {
      if (empty) return {headOutcome::ended, "", ""};
      return {headOutcome::failed, "", "unexpected EOF"};
    }
  }
}

// Copies one body from `from` to `to` as its framing says.
meshproto::Result<> copyBody(http::bodyFrame& frame, inbound& from, meshnet::Conn& to) {
  for (;;) {
    if (!from.held.empty()) {
      auto k = frame.feed(from.held);
      if (!k) return std::unexpected(k.error());
      if (auto w = writeText(to, std::string_view(from.held).substr(0, *k)); !w) return w;
      from.held.erase(0, *k);
    }
    if (frame.done()) return {};
    auto got = from.more();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (frame.endsWithClose()) return {};
      return meshproto::fail("unexpected EOF in a body");
    }
  }
}

// Ends a refused client connection without destroying the answer in flight:
// the sending side closes and what the client still sends is read and
// dropped for a moment.
void finish(meshnet::Conn& c) {
  (void)c.closeWrite();
  c.setReadDeadline(Clock::now() + std::chrono::seconds(2));
  std::byte sink[4096];
  for (std::size_t total = 0; total < (1 << 20);) {
    auto got = c.read(sink);
    if (!got || *got == 0) return;
    total += *got;
  }
}

class connection {
 public:
  connection(const doorway& d, meshnet::ConnPtr& client, std::string early)
      : d_(d), client_(client) {
    from_.conn = client_.get();
    from_.held = std::move(early);
  }

  // Serves requests until one ends the connection.
  void serve() {
    closer closePeer{peer_};
    for (;;) {
      client_->setReadDeadline(Clock::now() + d_.settings.head);
      headRead h = readHead(from_, d_.settings.maxHead);
      client_->setReadDeadline(Clock::time_point::max());
      switch (h.outcome) {
        case headOutcome::ok:
          break;
        case headOutcome::ended:
        case headOutcome::failed:
          return;
        case headOutcome::tooLarge:
          return refuse(
              "431 Request Header Fields Too Large",
              "the request head is over " + std::to_string(d_.settings.maxHead) + " bytes");
        case headOutcome::malformed:
          return refuse("400 Bad Request", "malformed request: " + h.error);
      }
      auto req = http::readProxyRequest(h.head);
      if (!req) return refuse("400 Bad Request", "malformed request: " + req.error().message);
      if (req->connect) return tunnel(*req);
      if (!forward(*req)) return;
    }
  }

 private:
  void log(const std::string& line) { d_.settings.log("vesk-mesh http: " + line); }

  void refuse(std::string_view status, const std::string& why) {
    log(why);
    (void)writeText(*client_, http::doorwayAnswer(status, why, false));
    finish(*client_);
  }

  // Dials host:port; on failure answers 502 (keeping the client's
  // connection when `keep`) and gives false.
  bool dial(const http::proxyRequest& req, bool keep) {
    dropPeer();
    auto limit = meshnet::Limit::after(d_.settings.dial, d_.stop);
    auto t = d_.dial(limit, req.host, req.port);
    std::string target = joinHostPort(req.host, req.port);
    if (!t) {
      log(target + ": " + t.error().message);
      (void)writeText(*client_, http::doorwayAnswer("502 Bad Gateway", t.error().message, keep));
      return false;
    }
    peer_ = std::move(*t);
    peerIn_ = inbound{peer_.get(), {}};
    peerTarget_ = target;
    return true;
  }

  void dropPeer() {
    if (peer_) peer_->close();
    peer_.reset();
    peerTarget_.clear();
  }

  void tunnel(const http::proxyRequest& req) {
    if (!dial(req, false)) return finish(*client_);
    if (!writeText(*client_, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    meshnet::ConnPtr peer = std::move(peer_);
    // Bytes the client sent behind its request travel first.
    (void)carry(bufConn(std::move(from_.held), std::move(client_)), std::move(peer));
  }

  // One request and its response; false when the client connection ends.
  bool forward(http::proxyRequest& req) {
    std::string target = joinHostPort(req.host, req.port);
    bool reused = peer_ && peerTarget_ == target;
    // The client may go on after a refusal when nothing of a body is left
    // unread.
    const bool keep = req.keepAlive && req.body.done();
    if (!reused && !dial(req, keep)) {
      if (keep) return true;
      finish(*client_);
      return false;
    }
    if (req.expectContinue && !writeText(*client_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    for (int attempt = 0;; ++attempt) {
      auto sent = send(req);
      if (sent) break;
      // A kept connection that the peer closed meanwhile: dial once more,
      // when the request can be sent again whole.
      if (reused && attempt == 0 && resendable_) {
        if (!dial(req, keep)) return keep;
        continue;
      }
      log(target + ": " + sent.error().message);
      if (!answered_) {
        (void)writeText(*client_,
                        http::doorwayAnswer("502 Bad Gateway", sent.error().message, false));
      }
      finish(*client_);
      return false;
    }
    return req.keepAlive && !closeAfter_;
  }

  // Sends the request and passes the response back. Sets resendable_ when
  // the peer's connection ended before any answer and the request had no
  // body.
  meshproto::Result<> send(http::proxyRequest& req) {
    answered_ = false;
    closeAfter_ = false;
    resendable_ = false;
    const bool bodiless = req.body.done();
    if (!writeText(*peer_, req.upstream)) {
      resendable_ = bodiless;
      return meshproto::fail("the peer ended the connection before answering");
    }
    if (auto b = copyBody(req.body, from_, *peer_); !b) {
      return meshproto::fail("request body: " + b.error().message);
    }
    for (;;) {
      headRead h = readHead(peerIn_, 4 * d_.settings.maxHead, true);
      if (h.outcome == headOutcome::ended) {
        resendable_ = bodiless;
        return meshproto::fail("the peer ended the connection before answering");
      }
      if (h.outcome == headOutcome::tooLarge) return meshproto::fail("response head too large");
      if (h.outcome != headOutcome::ok) return meshproto::fail("response: " + h.error);
      auto r = http::readProxyResponse(h.head, req.head, req.keepAlive);
      if (!r) return meshproto::fail("response: " + r.error().message);
      answered_ = true;
      if (auto w = writeText(*client_, r->client); !w) return w;
      if (r->interim) continue;
      if (auto b = copyBody(r->body, peerIn_, *client_); !b) {
        closeAfter_ = true;
        return meshproto::fail("response body: " + b.error().message);
      }
      if (!r->keepAlive) dropPeer();
      closeAfter_ = r->body.endsWithClose();
      return {};
    }
  }

  const doorway& d_;
  meshnet::ConnPtr& client_;
  inbound from_;
  meshnet::ConnPtr peer_;
  inbound peerIn_;
  std::string peerTarget_;  // HOST:PORT that peer_ leads to
  bool answered_ = false;   // the client got a response head to this request
  bool closeAfter_ = false;
  bool resendable_ = false;
};

void serveOne(const doorway& d, meshnet::ConnPtr c, std::string early = {}) {
  closer closeC{c};
  connection(d, c, std::move(early)).serve();
}

}  // namespace

HandOverFunc httpHandOver(std::stop_token stop, DialFunc dial, HttpDoorwaySettings settings) {
  if (!settings.log) settings.log = logLine;
  auto d = std::make_shared<const doorway>(
      doorway{std::move(stop), std::move(dial), std::move(settings)});
  return [d](int fd, std::string in) {
    (void)servingWorkers().run(
        [d, c = meshnet::ConnPtr(socketConn(fd)), in = std::move(in)]() mutable {
          serveOne(*d, std::move(c), std::move(in));
        });
  };
}

}  // namespace mesh
