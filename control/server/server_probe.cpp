// The server's UDP port: a node's signed probe is answered with the source
// address the server saw, which becomes the node's observed endpoint in the
// peer lists. The port after it answers the same probes, without taking
// what it sees as the endpoint: a node compares the two ports it was seen at.
// Only probes of registered nodes, signed, timely and with a
// fresh nonce are answered, at a bounded rate per source address.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "control/base/log.h"
#include "control/base/udp_socket.h"
#include "control/server/endpoint_policy.h"
#include "control/server/server.h"
#include "meshproto/address_text.h"
#include "meshproto/udp_datagrams.h"

namespace control {

namespace {

constexpr int kProbesPerWake = 64;  // then other descriptors get their turn

std::uint64_t unixMillisNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void ControlServer::readProbes(int fd, bool mappingPort) {
  std::uint8_t buf[2048];
  for (int i = 0; i < kProbesPerWake; ++i) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;  // EAGAIN, or an error of one datagram's path
    answerProbe(fd, mappingPort, std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                from, fromLen);
  }
}

void ControlServer::answerProbe(int fd, bool mappingPort, std::span<const std::uint8_t> datagram,
                                const sockaddr_storage& from, socklen_t fromLen) {
  auto probe = meshproto::decodeServerProbe(datagram);
  if (!probe) return;
  auto now = Clock::now();
  SourceAddress source = sourceAddressOf(from);
  if (!probeGuard_.allowSource(source.ip, now)) return;
  if (!ProbeGuard::timely(probe->unixMillis, unixMillisNow())) return;
  std::string key = meshproto::keyBytes(probe->nodeKey);
  if (!directory_.contains(key)) return;
  if (!meshproto::verifyServerProbe(*probe)) return;
  if (!probeGuard_.freshNonce(key, probe->nonce, now)) return;

  meshproto::ServerProbeReply reply;
  reply.nonce = probe->nonce;
  reply.family = source.family;
  std::copy(std::begin(source.addr), std::end(source.addr), reply.addr.begin());
  reply.port = source.port;
  auto bytes = meshproto::encodeServerProbeReply(reply);
  ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from),
           fromLen);
  // The node learns where it was seen in any case; its peers only hear of an
  // endpoint they could dial.
  if (mappingPort) return;
  std::string observed = meshproto::endpointOf(reply);
  if (!options_.allowLoopbackEndpoints && isLoopbackOrUnspecified(observed)) return;
  if (directory_.setObserved(key, observed)) {
    peersDirty_ = true;
    if (onlineConns_.contains(key)) queueSession(key, true);
  }
}

}  // namespace control
