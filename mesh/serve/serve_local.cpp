/*
 * Accepts local connections and answers one request line on each, on a serving worker. The first
 * word picks the branch; the other branches write their reply and reach the shared close, while a
 * successful DIAL gives the connection away, to the event loop or to the copying workers, and
 * returns before that close. The stop token is handed down to the status, lookup, dial and
 * diagnostic calls.
 */
#include "mesh/serve/serve_local.h"

#include <span>

#include "mesh/base/text_forms.h"
#include "mesh/serve/buf_conn.h"
#include "mesh/serve/conn_table.h"
#include "mesh/serve/line_reader.h"
#include "mesh/serve/pipe.h"
#include "mesh/serve/socket_conn.h"
#include "mesh/serve/workers.h"

namespace mesh {

namespace {

constexpr auto kDialLimit = std::chrono::seconds(15);

void send(meshnet::Conn& c, const std::string& text) {
  (void)c.write(std::as_bytes(std::span(text.data(), text.size())));
}

// The dialled connection, or nothing after the error reply has been sent.
meshnet::ConnPtr dial(meshnet::Conn& c, const LocalMesh& mesh, std::stop_token stop,
                      const std::string& arg) {
  auto hp = splitHostPort(arg);
  if (!hp) {
    send(c, "ERR " + hp.error().message + "\n");
    return nullptr;
  }
  meshnet::Limit untilStop{meshnet::Limit{}.deadline, stop};
  auto addr = mesh.resolve(untilStop, hp->host);
  if (!addr) {
    send(c, "ERR " + addr.error().message + "\n");
    return nullptr;
  }
  // The 15 seconds start here, after the lookup, so a slow lookup takes nothing from the dial.
  auto t = mesh.dial(meshnet::Limit::after(kDialLimit, stop), joinHostPort(*addr, hp->port));
  if (!t) {
    send(c, "ERR " + t.error().message + "\n");
    return nullptr;
  }
  // Sent before the caller starts any copying, so the client reads "OK" ahead of the peer's first
  // byte.
  send(c, "OK\n");
  return std::move(*t);
}

}  // namespace

Request parseRequest(std::string_view line) {
  std::string_view s = trimSpace(line);
  auto blank = s.find(' ');
  // Only the first blank splits: "PING 3 db" gives "PING" and "3 db". A lone word gets an empty
  // argument.
  if (blank == std::string_view::npos) return Request{std::string(s), ""};
  return Request{std::string(s.substr(0, blank)), std::string(s.substr(blank + 1))};
}

void serveLocalConn(meshnet::ConnPtr c, const LocalMesh& mesh, std::stop_token stop,
                    WorkerPool& copiers) {
  LineReader r(*c);
  auto line = r.readLine();
  if (line) {
    Request req = parseRequest(*line);
    if (req.word == "STATUS") {
      auto doc = mesh.status(meshnet::Limit{meshnet::Limit{}.deadline, stop});
      send(*c, doc ? *doc : "{\"error\":" + quote(doc.error().message) + "}\n");
    } else if (req.word == "CONNS") {
      send(*c, theConnTable().lines());
    } else if (req.word == "PING") {
      servePing(*c, mesh, stop, req.arg);
    } else if (req.word == "NETCHECK") {
      serveNetcheck(*c, mesh, stop, req.arg);
    } else if (req.word == "DIAL") {
      if (auto peer = dial(*c, mesh, stop, req.arg)) {
        // A client may send data right behind its request line. What the reader has already taken
        // in is no longer in the socket, so it must go to the peer ahead of later bytes.
        std::string early = r.take();
        auto* sock = dynamic_cast<PollableConn*>(c.get());
        if (mesh.bridge && sock) {
          // After release() the SocketConn no longer closes the descriptor, so the bridge is its
          // sole owner. On -1 nothing has been moved yet and the copying path below can still use
          // it all.
          if (int fd = sock->release(); fd >= 0) {
            mesh.bridge(fd, std::move(peer), std::move(early));
            return;
          }
        }
        (void)carry(bufConn(std::move(early), std::move(c)), std::move(peer), {}, copiers);
        return;
      }
    } else {
      send(*c, "ERR unknown " + quote(req.word) + "\n");
    }
  }
  c->close();
}

void serveLocal(std::stop_token stop, std::shared_ptr<const LocalMesh> mesh,
                std::shared_ptr<meshnet::Listener> listener) {
  for (;;) {
    auto c = listener->accept();
    if (!c) return;
    (void)servingWorkers().run(
        [c = std::move(*c), mesh, stop]() mutable { serveLocalConn(std::move(c), *mesh, stop); });
  }
}

}  // namespace mesh
