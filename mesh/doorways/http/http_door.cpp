// The HTTP doorway on the node's event loop: the loop reads each client's
// first request head; a CONNECT is dialled and its tunnel carried on the
// loop (no thread), and any other request (an absolute-form one, or one to
// refuse) goes with the client's socket to the doorway's own loop
// (proxy_loop.h), which serves that client connection from then on. Its
// connections to peers are mesh streams that the node's loop joins to one
// end of a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "mesh/base/sys_reason.h"
#include "mesh/base/text_forms.h"
#include "mesh/doorways/http/http_doorway.h"
#include "mesh/doorways/http/proxy_loop.h"
#include "mesh/doorways/http/proxy_message.h"
#include "mesh/serve/resolve.h"
#include "mesh/serve/socket_conn.h"
#include "mesh/serve/standard_log.h"
#include "meshnet/node.h"
#include "meshproto/http_request.h"

namespace mesh {

namespace {

class HttpClient final : public meshnet::DoorClient {
 public:
  explicit HttpClient(std::size_t maxHead) : maxHead_(maxHead) {}

  meshnet::DoorStep onBytes(std::string& in) override {
    using meshnet::DoorStep;
    DoorStep st;
    std::string_view seen = std::string_view(in).substr(0, std::min(in.size(), maxHead_));
    auto end = meshproto::headEnd(seen);
    if (end && *end == 0) {
      if (in.size() < maxHead_) return st;  // more to come
    }
    st.kind = DoorStep::kHandOver;
    if (!end || *end == 0) return st;  // a refusal, answered off the loop
    auto req = http::readProxyRequest(std::string_view(in).substr(0, *end));
    if (!req || !req->connect) return st;
    in.erase(0, *end);  // what follows goes into the tunnel first
    target_ = joinHostPort(req->host, req->port);
    st.kind = DoorStep::kDial;
    st.host = req->host;
    st.port = req->port;
    return st;
  }

  // A client that ends before its first head ends without a word.
  std::string onEnd(const std::string&, const std::string&) override { return ""; }

  meshnet::DoorStep onDialed(const meshproto::Result<>& dialled) override {
    meshnet::DoorStep st;
    if (dialled) {
      st.kind = meshnet::DoorStep::kCarry;
      st.reply = "HTTP/1.1 200 Connection established\r\n\r\n";
      return st;
    }
    st.kind = meshnet::DoorStep::kClose;
    st.reply = http::doorwayAnswer("502 Bad Gateway", dialled.error().message, false);
    st.log = "vesk-mesh http: " + target_ + ": " + dialled.error().message;
    return st;
  }

 private:
  std::size_t maxHead_;
  std::string target_;
};

// Dials a peer on the node's loop; the stream is joined to one end of a
// socket pair there, and the doorway gets the other end.
http::UpstreamDial meshUpstream(std::weak_ptr<meshnet::Node> weak, std::chrono::milliseconds time) {
  return [weak, time, target = doorTargetResolver(weak)](
             const std::string& host, const std::string& port, http::UpstreamDone done) {
    auto address = target(host, port);
    if (!address) return done(std::unexpected(address.error()));
    auto n = weak.lock();
    if (!n) return done(meshproto::fail("the node is closed"));
    n->dialOnLoop(
        std::chrono::steady_clock::now() + time, *address,
        [weak, done](meshproto::Result<meshnet::ConnPtr> stream) {
          if (!stream) return done(std::unexpected(stream.error()));
          int pair[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            int err = errno;
            (*stream)->close();
            return done(meshproto::fail("socketpair: " + sysReason(err)));
          }
          auto node = weak.lock();
          if (!node) {
            (*stream)->close();
            ::close(pair[0]);
            ::close(pair[1]);
            return done(meshproto::fail("the node is closed"));
          }
          node->bridge(pair[0], std::move(*stream), {});
          done(pair[1]);
        });
  };
}

}  // namespace

meshproto::Result<> serveHttpOnLoop(std::stop_token stop, std::shared_ptr<meshnet::Node> node,
                                    meshnet::Listener& listener, HttpDoorwaySettings settings) {
  int fd = releaseListener(listener);
  if (fd < 0) return meshproto::fail("the doorway's listener is not a socket of this computer");
  if (!settings.log) settings.log = logLine;
  meshnet::DoorSettings d;
  d.handshake = settings.head + settings.dial;
  d.dial = settings.dial;
  d.log = settings.log;
  const std::size_t maxHead = settings.maxHead;
  d.newClient = [maxHead] { return std::make_unique<HttpClient>(maxHead); };
  d.address = doorTargetResolver(node);
  http::proxyLoopSettings p;
  p.limits.head = settings.head;
  p.limits.maxHead = settings.maxHead;
  // Loops of their own let keep-alive clients' requests move in parallel
  // (each waits on its peer's answer); their number does not grow with the
  // clients.
  p.threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  p.dial = meshUpstream(node, settings.dial);
  p.log = settings.log;
  auto loop = http::proxyLoop::start(std::move(p));
  if (!loop) {
    ::close(fd);
    return meshproto::fail("the doorway's loop: " + loop.error().message);
  }
  // The doorway's loop ends when `up` stops, or with the node's doorway.
  using stopper = std::stop_callback<std::function<void()>>;
  auto stopLoop = std::make_shared<stopper>(stop, std::function<void()>([l = std::weak_ptr(*loop)] {
                                              if (auto running = l.lock()) running->stop();
                                            }));
  d.handOver = [loop = *loop, stopLoop](int client, std::string in) {
    loop->take(client, std::move(in));
  };
  return node->serveDoor(fd, std::move(d));
}

}  // namespace mesh
