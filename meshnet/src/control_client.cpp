#include "control_client.h"

#include <algorithm>

namespace meshnet {

namespace {

using namespace std::chrono_literals;
constexpr auto kPingEvery = 10s;
constexpr auto kSilentDead = 30s;
constexpr auto kBackoffFirst = 250ms;
constexpr auto kBackoffMax = 8s;
// Two computers with one node key: the one replaced waits this long, twice
// as long each further time, before it takes the connection back.
constexpr std::chrono::seconds kClashWaitFirst = 60s;
constexpr std::chrono::seconds kClashWaitMax = 16min;

}  // namespace

ControlClient::ControlClient(ControlURL url, CtxPtr tlsCtx, Identity id, std::string hostName,
                             std::string authKey, ControlEvents& events)
    : url_(std::move(url)),
      ctx_(std::move(tlsCtx)),
      id_(std::move(id)),
      hostName_(std::move(hostName)),
      authKey_(std::move(authKey)),
      ev_(events),
      notices_([this](const std::string& line) { ev_.notice(line); }) {}

ControlClient::~ControlClient() {
  stop();
}

void ControlClient::setCurrent(Stream* s) {
  std::lock_guard lock(mu_);
  current_ = s;
}

void ControlClient::stop() {
  {
    std::lock_guard lock(mu_);
    stopSrc_.request_stop();
    if (thread_.joinable()) thread_.request_stop();
    if (current_) current_->close();
  }
  cv_.notify_all();
  // thread_ is only set under mu_ before a stop, so it is settled here.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  first_.reset();
}

Result<> ControlClient::start(const Limit& limit) {
  if (url_.text.starts_with("http://")) {
    ev_.log("control server " + url_.text + " without TLS (meant for loopback and tests)");
  }
  auto s = openControl(url_, ctx_.get(), limit);
  if (!s) return fail("can't reach the control server: " + s.error().message);
  {
    std::lock_guard lock(mu_);
    if (stopSrc_.stop_requested()) return fail("the node was closed");
    current_ = s->get();
  }
  auto reader = std::make_unique<LineReader>(**s);
  welcomed_ = gotPeers_ = false;
  if (auto l = login(**s, *reader, limit); !l) {
    setCurrent(nullptr);
    return l;
  }
  std::lock_guard lock(mu_);
  if (stopSrc_.stop_requested()) {
    current_ = nullptr;
    return fail("the node was closed");
  }
  first_ = std::move(*s);
  firstReader_ = std::move(reader);
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  return {};
}

Result<> ControlClient::handle(const wire::Json& msg, Stream& s, const Limit& limit) {
  const std::string type = wire::str(msg, "type");
  auto send = [&](const wire::Json& j) { return s.writeText(wire::dump(j) + "\n", limit); };
  if (type == "challenge") {
    const std::string nonce = wire::str(msg, "nonce");
    auto sig = id_.sign("vesk-mesh login\n" + nonce + "\n" + id_.publicKeyHex());
    if (!sig) return std::unexpected(sig.error());
    return send({{"type", "auth"}, {"sig", toHex(*sig)}});
  }
  if (type == "welcome") {
    auto self = wire::node(msg.contains("self") ? msg["self"] : wire::Json());
    if (!self) return fail("control server sent a bad welcome: " + self.error().message);
    welcomed_ = true;
    authKey_.clear();  // used up; the node key logs in from now on
    ev_.onWelcome(*self, wire::str(msg, "domain"), wire::str(msg, "relayName"));
    return {};
  }
  if (type == "pending") {
    std::string id = wire::str(msg, "id");
    if (id != pendingId_) {
      pendingId_ = id;
      ev_.onPending(id, wire::str(msg, "message"));
    }
    return {};
  }
  if (type == "peers") {
    auto peers = wire::nodes(msg, "peers");
    if (!peers) return fail("control server sent a bad peer list: " + peers.error().message);
    gotPeers_ = welcomed_;
    ev_.onPeers(std::move(*peers));
    return {};
  }
  if (type == "error") {
    const std::string m = wire::str(msg, "message");
    if (m.find("removed from the network") != std::string::npos) removed_ = true;
    if (isReplacedRefusal(m)) replaced_ = true;
    return fail("control server refused this node: " + m);
  }
  if (type == "ping") return send({{"type", "pong"}});
  if (type == "relay-request") {
    ev_.onRelayRequest(wire::str(msg, "session"), wire::str(msg, "from"));
    return {};
  }
  return {};  // pong and messages of later versions
}

Result<> ControlClient::login(Stream& s, LineReader& r, const Limit& limit) {
  sentEndpoints_ = ev_.endpoints();
  wire::Json hello = {{"type", "hello"},
                      {"version", 1},
                      {"nodeKey", id_.publicKeyHex()},
                      {"name", hostName_},
                      {"os", "linux"},
                      {"authKey", authKey_},
                      {"endpoints", sentEndpoints_}};
  if (auto w = s.writeText(wire::dump(hello) + "\n", limit); !w) {
    return fail("control server: " + w.error().message);
  }
  auto lastRecv = std::chrono::steady_clock::now();
  auto nextPing = lastRecv + kPingEvery;
  while (!(welcomed_ && gotPeers_)) {
    Limit slice{std::min(limit.deadline, nextPing), limit.stop};
    auto line = r.next(slice);
    auto now = std::chrono::steady_clock::now();
    if (!line) {
      if (limit.expired()) {
        if (limit.stop.stop_requested()) return fail("canceled");
        return fail(pendingId_.empty() ? "timed out joining the network"
                                       : "timed out waiting for approval");
      }
      if (now >= nextPing && line.error().message == "i/o timeout") {
        if (now - lastRecv > kSilentDead) return fail("control server: connection silent for 30 s");
        if (auto w = s.writeText("{\"type\":\"ping\"}\n", limit); !w) {
          return fail("control server: " + w.error().message);
        }
        nextPing = now + kPingEvery;
        continue;
      }
      return fail("control server: " + line.error().message);
    }
    lastRecv = now;
    auto msg = wire::parseLine(*line);
    if (!msg) return fail("control server: " + msg.error().message);
    if (auto h = handle(*msg, s, limit); !h) return h;
  }
  return {};
}

std::string ControlClient::serve(Stream& s, LineReader& r, std::stop_token stop) {
  const Limit forever{};  // stop() closes the stream, which wakes every wait
  auto lastRecv = std::chrono::steady_clock::now();
  auto nextPing = lastRecv + kPingEvery;
  while (!stop.stop_requested()) {
    auto line = r.next(Limit{nextPing, {}});
    auto now = std::chrono::steady_clock::now();
    if (!line) {
      if (stop.stop_requested()) return "";
      if (line.error().message != "i/o timeout") {
        ev_.log("control connection lost: " + line.error().message);
        return line.error().message;
      }
      if (now - lastRecv > kSilentDead) {
        ev_.log("control connection silent for 30 s; reconnecting");
        return "silent for 30 s";
      }
      if (auto w = s.writeText("{\"type\":\"ping\"}\n", forever); !w) return w.error().message;
      auto eps = ev_.endpoints();
      if (eps != sentEndpoints_) {
        sentEndpoints_ = eps;
        wire::Json m = {{"type", "endpoints"}, {"endpoints", eps}};
        if (auto w = s.writeText(wire::dump(m) + "\n", forever); !w) return w.error().message;
      }
      nextPing = now + kPingEvery;
      continue;
    }
    lastRecv = now;
    auto msg = wire::parseLine(*line);
    if (!msg) {
      ev_.log("control server: " + msg.error().message);
      return "control server: " + msg.error().message;
    }
    if (auto h = handle(*msg, s, forever); !h) {
      ev_.log(h.error().message);
      if (removed_) ev_.onRemoved(h.error().message);
      return h.error().message;
    }
  }
  return "";
}

std::chrono::milliseconds ControlClient::afterLoss(const std::string& why) {
  if (!replaced_) {
    if (!why.empty()) notices_.lost(why);
    return std::chrono::duration_cast<std::chrono::milliseconds>(kBackoffFirst);
  }
  replaced_ = false;
  clashWait_ = clashWait_.count() == 0 ? kClashWaitFirst : std::min(clashWait_ * 2, kClashWaitMax);
  notices_.replaced(clashWait_);
  return clashWait_;
}

void ControlClient::run(std::stop_token stop) {
  std::stop_callback relay(stop, [this] { stopSrc_.request_stop(); });
  std::string why = serve(*first_, *firstReader_, stop);
  if (removed_) {
    ev_.onOnline(false);
    setCurrent(nullptr);
    return;
  }
  auto backoff = afterLoss(why);
  while (!stop.stop_requested()) {
    ev_.onOnline(false);
    setCurrent(nullptr);
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, backoff, [] { return false; });
    }
    if (stop.stop_requested()) break;
    backoff =
        std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kBackoffMax));
    auto s = openControl(url_, ctx_.get(), Limit::after(10s, stop));
    if (!s) {
      ev_.log("reconnecting to the control server: " + s.error().message);
      notices_.lost(s.error().message);
      continue;
    }
    setCurrent(s->get());
    struct Forget {  // no longer reachable by stop() once s goes
      ControlClient* c;
      ~Forget() { c->setCurrent(nullptr); }
    } forget{this};
    if (stop.stop_requested()) break;
    LineReader r(**s);
    welcomed_ = gotPeers_ = false;
    if (auto l = login(**s, r, Limit::after(30s)); !l) {
      ev_.log("logging in again: " + l.error().message);
      if (removed_) {
        ev_.onRemoved(l.error().message);
        break;
      }
      notices_.lost(l.error().message);
      continue;
    }
    ev_.log("control connection back");
    notices_.back();
    why = serve(**s, r, stop);
    if (removed_) break;
    backoff = afterLoss(why);
  }
  setCurrent(nullptr);
}

Result<std::unique_ptr<Stream>> ControlClient::openRelay(const wire::Json& first,
                                                         const Limit& limit) {
  auto s = openControl(url_, ctx_.get(), limit);
  if (!s) return fail("relay: " + s.error().message);
  if (auto w = (*s)->writeText(wire::dump(first) + "\n", limit); !w) {
    return fail("relay: " + w.error().message);
  }
  auto line = (*s)->readLine(limit, 65536);
  if (!line) return fail("relay: " + line.error().message);
  auto msg = wire::parseLine(*line);
  if (!msg) return fail("relay: " + msg.error().message);
  if (wire::str(*msg, "type") != "relay-ok") {
    std::string m = wire::str(*msg, "message");
    return fail("relay: " + (m.empty() ? std::string("refused") : m));
  }
  return std::move(*s);
}

}  // namespace meshnet
