// Real loopback sockets for the tests.
#pragma once

#include <string>
#include <utility>

#include "meshnet/conn.h"

namespace mesh::testing {

// Two ends of one TCP connection on 127.0.0.1: {dialled, accepted}.
std::pair<meshnet::ConnPtr, meshnet::ConnPtr> tcpPair();
// A TCP port on 127.0.0.1 on which nothing listens (at the moment).
int closedPort();
// Reads until the end of the stream; stops on an error.
std::string readAll(meshnet::Conn& c);
bool writeText(meshnet::Conn& c, const std::string& text);

}  // namespace mesh::testing
