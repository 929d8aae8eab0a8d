// The computer's own sockets (TCP and unix stream) as connections and
// listeners of the same shape as mesh streams.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "meshnet/conn.h"
#include "meshnet/result.h"

namespace mesh {

// A connected socket; closes its descriptor in close() and the destructor.
meshnet::ConnPtr socketConn(int fd);

// TCP "HOST:PORT" with a time limit; the error reads like
// "dial tcp 127.0.0.1:9: connect: connection refused".
meshnet::Result<meshnet::ConnPtr> dialTCP(const std::string& address,
                                          std::chrono::milliseconds limit);
meshnet::Result<meshnet::ListenerPtr> listenTCP(const std::string& address);
meshnet::Result<meshnet::ListenerPtr> listenUnix(const std::string& path);
meshnet::Result<meshnet::ConnPtr> dialUnix(const std::string& path);

}  // namespace mesh
