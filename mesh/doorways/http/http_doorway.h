// The HTTP doorway: an HTTP proxy on a loopback address of this computer
// through which local programs that know http_proxy and https_proxy reach
// peers' services by name: CONNECT host:port opens a tunnel (https), and an
// absolute-form request (GET http://build-7:8080/x) is passed on to the peer
// in origin form. Requests of one client connection are served in turn
// (keep-alive); the connection to the peer is kept for the next request to
// the same host and port. Only peers are ever dialled (the dial function's
// names and mesh addresses).
//
// Refusals are answered and logged as one line "vesk-mesh http: ...": 400
// for a request outside the grammar or not meant for a proxy, 431 for a head
// over the bound, 502 with a one-line body for a name that is no peer or a
// dial that failed (its reason). The doorway goes on accepting.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "mesh/doorways/socks/socks.h"
#include "meshnet/conn.h"
#include "meshnet/node.h"

namespace mesh {

// Checks VESK_MESH_HTTP_PROXY's text as loopbackOnly() checks --socks; the
// errors name the variable and "the HTTP doorway".
[[nodiscard]] meshproto::Result<> httpDoorwayAddress(const std::string& address);

struct HttpDoorwaySettings {
  // Time for a request head to come, from the accept or the end of the last
  // answer; an idle connection is closed past it. On the loop the first head
  // and a CONNECT's dial share head + dial.
  std::chrono::milliseconds head = std::chrono::seconds(60);
  // Time limit of one dial (lookup and dial together).
  std::chrono::milliseconds dial = std::chrono::seconds(15);
  // The largest request head (a larger one gets 431); a peer's response head
  // may be four times larger.
  std::size_t maxHead = 16 * 1024;
  // Where the log lines go; empty means the standard log.
  LogFunc log;
};

// Serves the listener (one of listenTCP's; taken) on the node's event loop
// (meshnet/loop.h) and the doorway's own loop (one thread for all): no
// client connection takes a thread, whether it waits for its first request,
// is tunnelled or has its requests passed on one after another. The node
// closes the listener when it closes; `stop` ends the doorway's loop and
// the connections it carries.
[[nodiscard]] meshproto::Result<> serveHttpOnLoop(std::stop_token stop,
                                                  std::shared_ptr<meshnet::Node> node,
                                                  meshnet::Listener& listener,
                                                  HttpDoorwaySettings settings = {});

}  // namespace mesh
