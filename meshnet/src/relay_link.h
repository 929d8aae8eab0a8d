// The node's datagram relay connection: one TCP connection (TLS for
// https://) to the control server's listener that carries session datagrams
// for peers without a direct path. It signs the server's fresh challenge
// with the node key, then sends and receives frames naming the peer.
//
// start() returns at once; a thread of the link's own (one per node)
// connects, signs in, reads, writes what send() queued (a host loop may take
// the reading and most writing over, see Host), and reconnects with backoff
// (250 ms doubling to 8 s) whenever the connection ends (TCP keep-alives
// notice a dead one within about 40 s). send(), connected() and stop() may
// be called from any thread; onDatagram runs on the link's thread (or the
// host's) and must not block for long (queue and wake your own loop); its
// bytes are valid only during the call. The destructor stops the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "control_link.h"
#include "identity.h"
#include "net.h"
#include "tls.h"

namespace meshnet {

class RelayLink {
 public:
  using DatagramSink = std::function<void(const PublicKey& from, std::span<const std::uint8_t>)>;
  using LogSink = std::function<void(const std::string& line)>;

  // Bytes of frames queued for the server at most; send() drops beyond.
  static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

  // `tls` is used for https:// control URLs (may be null for http://).
  RelayLink(ControlURL url, CtxPtr tls, Identity id, DatagramSink onDatagram, LogSink log);
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // "IP:PORT"s to reach the control server at instead of looking up the
  // URL's host (ControlClient::useAddresses). Before start().
  void useAddresses(std::vector<std::string> ipPorts) { given_ = std::move(ipPorts); }
  // Connects to this address of the control server first from now on: the
  // server of the node's control connection, when the host has several.
  void preferServer(const net::SockAddr& addr);

  // The event loop that serves the signed-in connection's socket: reads run
  // there (onDatagram then runs on that loop's thread) and send() writes at
  // once on its caller's thread, so that a datagram waits for no thread of
  // the link's. The link's thread still connects, signs in, writes what the
  // socket could not take at once, and reconnects. Set before start();
  // without a host the link's thread does all of it.
  struct Host {
    // Calls `readable` on the loop's thread while fd is readable; true back
    // from it asks for another turn soon.
    std::function<void(int fd, std::function<bool()> readable)> watch;
    // Stops that; the loop drops `readable`, and what it holds, later.
    std::function<void(int fd)> unwatch;
  };
  void hostOn(Host host) { host_ = std::move(host); }

  // The node's key rotated: later sign-ins use the new key. (The server
  // moves the signed-in connection to the new key itself.)
  void setIdentity(Identity id);

  // Starts the link's thread; a second call does nothing.
  void start();
  // Queues one datagram for the peer; never blocks. False (dropped) when the
  // link is not signed in, the datagram is empty or over 1500 bytes, or the
  // queue is full.
  bool send(const PublicKey& to, std::span<const std::uint8_t> datagram);
  // True while a connection is signed in.
  [[nodiscard]] bool connected() const { return connected_.load(); }
  // Ends the connection and the thread; the link does not start again.
  void stop();

 private:
  void run(std::stop_token stop);
  // One connection: connect, sign in, then carry frames until it ends.
  meshproto::Result<> connectOnce(std::stop_token stop, bool& signedIn);
  meshproto::Result<std::unique_ptr<Stream>> signIn(const Limit& limit);
  meshproto::Result<> pump(int fd, SSL* ssl, std::stop_token stop);
  struct Live;  // a signed-in connection that the host serves
  meshproto::Result<> pumpHosted(std::shared_ptr<Live> c, std::stop_token stop);
  void wake();
  void takeWake();
  // Waits until the duration passes or the link is stopped.
  void rest(std::chrono::milliseconds d, const std::stop_token& stop);

  ControlURL url_;
  CtxPtr tls_;
  Identity id_;  // under mu_
  DatagramSink onDatagram_;
  LogSink log_;
  std::vector<std::string> given_;
  net::Fd wake_;  // an eventfd: send() and stop() wake the thread's poll

  std::atomic<bool> connected_{false};
  std::mutex mu_;
  std::string queued_;                   // frames for the server, under mu_
  std::optional<net::SockAddr> prefer_;  // under mu_
  std::shared_ptr<Live> live_;           // under mu_: the hosted connection
  std::string frame_;                    // under mu_: send()'s frame
  Host host_;
  std::jthread thread_;
};

}  // namespace meshnet
