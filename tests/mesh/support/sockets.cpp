/*
 * Wraps the mesh socket calls in short blocking helpers that report failure through empty, zero or
 * false results.
 */
#include "support/sockets.h"

#include <span>

#include "mesh/base/text_forms.h"
#include "mesh/serve/socket_conn.h"

namespace mesh::testing {

std::pair<meshnet::ConnPtr, meshnet::ConnPtr> tcpPair() {
  auto l = listenTCP("127.0.0.1:0");
  if (!l) return {};
  auto d = dialTCP((*l)->addr(), std::chrono::seconds(5));
  if (!d) return {};
  // Accepting after dialling works on one thread because the kernel completes the connection and
  // queues it on the listener.
  auto a = (*l)->accept();
  if (!a) return {};
  return {std::move(*d), std::move(*a)};
}

int closedPort() {
  auto l = listenTCP("127.0.0.1:0");
  if (!l) return 0;
  auto hp = splitHostPort((*l)->addr());
  return hp ? std::stoi(hp->port) : 0;
}

std::string readAll(meshnet::Conn& c) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = c.read(std::as_writable_bytes(std::span(buf)));
    // An error and the end of the stream look the same to the caller.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

bool writeText(meshnet::Conn& c, const std::string& text) {
  return c.write(std::as_bytes(std::span(text.data(), text.size()))).has_value();
}

}  // namespace mesh::testing
