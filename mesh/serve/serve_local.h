// The local socket: a unix stream socket on which local programs ask for the
// network's status ("STATUS"), the forwarded connections ("CONNS"), a TCP
// connection over the mesh ("DIAL HOST:PORT"), round trips to a peer ("PING
// COUNT HOST") or the network check ("NETCHECK", "NETCHECK json"), one
// request line per connection.
//
// Replies: the status document or "{"error":%q}\n"; the lines of the
// connection table; "OK\n" and then the dialled connection's bytes, or
// "ERR %v\n"; "ERR unknown %q\n" for any other word. PING: "ERR %v\n", or
// one line per round trip, a second apart, as `vesk-mesh ping` prints them,
// then its summary. NETCHECK: the check as `vesk-mesh netcheck` prints it
// (with "json", as its JSON document), or "ERR %v\n". A connection that
// ends before a full line gets nothing. Nothing is logged.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "mesh/serve/workers.h"
#include "meshnet/conn.h"
#include "meshnet/limit.h"
#include "meshnet/node.h"
#include "meshproto/result.h"

namespace mesh {

// What the local socket needs of the mesh; localMesh() makes it of a node.
struct LocalMesh {
  std::function<meshproto::Result<std::string>(const meshnet::Limit&)> status;
  std::function<meshproto::Result<std::string>(const meshnet::Limit&, const std::string& name)>
      resolve;
  std::function<meshproto::Result<meshnet::ConnPtr>(const meshnet::Limit&, const std::string& addr)>
      dial;
  std::function<meshproto::Result<meshnet::PingReply>(const meshnet::Limit&,
                                                      const std::string& addr)>
      ping;
  std::function<meshproto::Result<meshnet::NetCheck>(const meshnet::Limit&)> netcheck;
  // The host name of the computer that owns a mesh address, or the address.
  std::function<std::string(const meshnet::Limit&, const std::string& addr)> nameOf;
  // Joins a socket (taken) to a dialled stream on the node's event loop,
  // the early bytes first (meshnet/loop.h); empty: the copying workers
  // carry the connection instead.
  std::function<void(int fd, meshnet::ConnPtr stream, std::string early)> bridge;
};
// Keeps the node alive for as long as the functions live.
[[nodiscard]] LocalMesh localMesh(std::shared_ptr<meshnet::Node> node);

// The request word and the argument of a request line: white space removed
// from both ends, split at the first blank.
struct Request {
  std::string word, arg;
};
[[nodiscard]] Request parseRequest(std::string_view line);

// Serves one connection of the local socket on the calling thread, and closes
// it; a dialled connection goes to the node's event loop (mesh.bridge), or,
// without one, to two workers of `copiers` (pipe.h); both close both ends
// once both directions have ended. `stop` bounds
// status readings, name lookups and dials.
void serveLocalConn(meshnet::ConnPtr c, const LocalMesh& mesh, std::stop_token stop,
                    WorkerPool& copiers = copyingWorkers());

// serve_diag.cpp: the PING and NETCHECK requests, answered on c.
void servePing(meshnet::Conn& c, const LocalMesh& mesh, std::stop_token stop,
               const std::string& arg);
void serveNetcheck(meshnet::Conn& c, const LocalMesh& mesh, std::stop_token stop,
                   const std::string& arg);

// The accepting task: accepts until accepting fails (at the latest when up
// closes the listener), each connection on a serving worker (workers.h;
// without a free one it is closed at once).
void serveLocal(std::stop_token stop, std::shared_ptr<const LocalMesh> mesh,
                std::shared_ptr<meshnet::Listener> listener);

}  // namespace mesh
