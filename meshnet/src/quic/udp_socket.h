// The node's UDP sockets: one per address family, both on one port. Sends
// batches with segmentation offload (UDP_SEGMENT) and sendmmsg, receives
// with receive offload (UDP_GRO) and recvmmsg, on socket buffers of several
// MiB. Nonblocking; the event loop waits for readiness.
//
// Thread safety: one thread (the loop) uses a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "meshproto/result.h"
#include "net.h"

namespace meshnet::quic {

class UdpSocket {
 public:
  // Binds the wildcard address of family (AF_INET or AF_INET6, the latter
  // IPv6 only) on port (0 picks one); `join`: the port is another socket's
  // of this process that allowSharing (one socket per loop).
  static meshproto::Result<UdpSocket> open(int family, int port, bool join = false);
  // Lets the sockets that open() with `join` share this one's port. The
  // first socket binds without sharing, so its port is one that nothing
  // else held; a port that something else takes is not shared with it.
  meshproto::Result<> allowSharing();
  // Of the `loops` sockets that share this one's port, in the order they
  // were bound: a QUIC datagram goes to the one that the first byte of its
  // destination connection ID names (modulo loops), with its fixed bit set
  // or greased; probes (and the short headers that begin as one) to the
  // first.
  meshproto::Result<> steerByConnectionId(std::size_t loops);
  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  int family() const { return family_; }
  // The wildcard address it is bound to, with its port.
  const net::SockAddr& local() const { return local_; }

  // Receives what is queued, calling got(from, datagram) for each datagram
  // (offloaded batches split by their segment size). Stops at EAGAIN or
  // after a bounded number of batches.
  // batchDone runs after each recvmmsg's datagrams, so that what they call
  // for (acknowledgements) goes out before the next batch is read.
  void receive(const std::function<void(const net::SockAddr&, std::span<const std::uint8_t>)>& got,
               const std::function<void()>& batchDone);

  // Sends the datagrams; consecutive ones to one address of one size (the
  // last may be shorter) leave as one offloaded send. Drops what the socket
  // cannot take now (datagram semantics: QUIC retransmits).
  struct Datagram {
    const net::SockAddr* to;
    std::span<const std::uint8_t> data;
  };
  void send(std::span<const Datagram> batch);
  // Sends one datagram that lives for `hops` routers at most (its IP TTL or
  // hop limit, for this datagram only). Dropped when the socket cannot take
  // it now.
  void sendWithHopLimit(const net::SockAddr& to, std::span<const std::uint8_t> data, int hops);

 private:
  net::Fd fd_;
  int port_ = 0;
  int family_ = 0;
  net::SockAddr local_;
  bool gso_ = true;
  std::vector<std::uint8_t> rxBuf_;
};

}  // namespace meshnet::quic
