// The HTTP doorway on the node's event loop: the loop reads each client's
// first request head; a CONNECT is dialled and its tunnel carried on the
// loop (no thread), and any other request (an absolute-form one, or one to
// refuse) goes with the client's socket to a serving worker
// (serve_http.h), which serves that client connection from then on.
#include "mesh/base/text_forms.h"
#include "mesh/doorways/http/http_doorway.h"
#include "mesh/doorways/http/proxy_message.h"
#include "mesh/doorways/http/serve_http.h"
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
  // The node owns the doorway, which holds these functions: weak pointers,
  // so that the two do not hold each other.
  std::weak_ptr<meshnet::Node> weak = node;
  d.address = [weak](const std::string& host,
                     const std::string& port) -> meshproto::Result<std::string> {
    auto n = weak.lock();
    if (!n) return meshproto::fail("the node is closed");
    auto address = resolve(meshnet::Limit{}, *n, host);
    if (!address) return std::unexpected(address.error());
    return joinHostPort(*address, port);
  };
  DialFunc dial = [weak](const meshnet::Limit& limit, const std::string& host,
                         const std::string& port) -> meshproto::Result<meshnet::ConnPtr> {
    auto n = weak.lock();
    if (!n) return meshproto::fail("the node is closed");
    return meshDial(*n)(limit, host, port);
  };
  d.handOver = httpHandOver(std::move(stop), std::move(dial), std::move(settings));
  return node->serveDoor(fd, std::move(d));
}

}  // namespace mesh
