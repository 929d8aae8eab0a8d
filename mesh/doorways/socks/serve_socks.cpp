// The doorway's accepting task and the serving of one doorway connection.
#include "mesh/doorways/socks/buf_reader.h"
#include "mesh/doorways/socks/socks.h"
#include "mesh/doorways/socks/socks_request.h"
#include "mesh/serve/buf_conn.h"
#include "mesh/serve/pipe.h"
#include "mesh/serve/standard_log.h"
#include "mesh/serve/workers.h"

namespace mesh {

namespace {

struct doorway {
  std::stop_token stop;
  DialFunc dial;
  SocksSettings settings;
};

// Closes a connection on every way out of the scope that holds it, unless
// it has been handed on.
struct closer {
  meshnet::ConnPtr& conn;
  ~closer() {
    if (conn) conn->close();
  }
};

void serveOne(const doorway& d, meshnet::ConnPtr c) {
  closer closeC{c};
  auto handshakeEnd = std::chrono::steady_clock::now() + d.settings.handshake;
  c->setReadDeadline(handshakeEnd);
  c->setWriteDeadline(handshakeEnd);
  socks::bufReader r(*c);

  auto target = socksRequest(r, *c);
  if (!target) {
    d.settings.log("vesk-mesh socks: " + target.error().message);
    return;
  }

  auto t = [&] {
    auto limit = meshnet::Limit::after(d.settings.dial, d.stop);
    return d.dial(limit, target->host, target->port);
  }();
  if (!t) {
    (void)c->write(socks::hostUnreachable);
    d.settings.log("vesk-mesh socks: " + target->host + ":" + target->port + ": " +
                   t.error().message);
    return;
  }
  meshnet::ConnPtr peer = std::move(*t);
  closer closeT{peer};

  // The handshake deadline covers the dial too: once it has passed, the
  // success reply counts as a failed write, whether or not the socket would
  // still take it.
  if (std::chrono::steady_clock::now() >= handshakeEnd || !c->write(socks::succeeded)) return;
  c->setReadDeadline(std::chrono::steady_clock::time_point::max());
  c->setWriteDeadline(std::chrono::steady_clock::time_point::max());

  // Bytes the client sent behind its request travel first.
  std::string early = r.take();
  (void)carry(bufConn(std::move(early), std::move(c)), std::move(peer));
}

}  // namespace

void serveSocks(std::stop_token stop, std::shared_ptr<meshnet::Listener> listener, DialFunc dial,
                SocksSettings settings) {
  if (!settings.log) settings.log = logLine;
  auto d = std::make_shared<const doorway>(
      doorway{std::move(stop), std::move(dial), std::move(settings)});
  for (;;) {
    auto c = listener->accept();
    if (!c) return;
    // Without a worker to serve it, the connection is dropped (closed with
    // the function that held it) and accepting goes on.
    (void)servingWorkers().run(
        [d, conn = std::move(*c)]() mutable { serveOne(*d, std::move(conn)); });
  }
}

}  // namespace mesh
