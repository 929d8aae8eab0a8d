// One QUIC connection (RFC 9000) of a peer session: ngtcp2's connection and
// its GnuTLS handshake with raw keys. This is the only file that speaks
// ngtcp2's API (0.12, before its 1.0 renames); the session logic above it
// sees plain calls and the callbacks of QuicEvents.
//
// Thread safety: none. One event loop owns a QuicConn and calls everything,
// callbacks included, on its thread.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "identity.h"
#include "meshproto/result.h"
#include "net.h"
#include "rawpk_tls.h"

struct ngtcp2_conn;

namespace meshnet::quic {

// Nanoseconds of the steady clock, ngtcp2's time stamps.
using Timestamp = std::uint64_t;
Timestamp nowTs();
inline constexpr Timestamp kNever = UINT64_MAX;

// Connection IDs are this long; the loop routes short-header packets by them.
inline constexpr std::size_t kCidLen = 16;
// The largest UDP payload the engine sends on a network path (Path MTU
// discovery finds what fits, up to this).
inline constexpr std::size_t kMaxPacket = 1452;
// On a loopback path (MTU 64 KiB) packets are this large, unshaped: a
// fortieth of the packets to seal, open and acknowledge. The receive buffers
// hold this much.
inline constexpr std::size_t kLoopbackPacket = 65000;
// The packet size for a path to remote.
std::size_t packetSizeFor(const net::SockAddr& remote);

// Which connection a datagram is for, from its header.
struct PacketHead {
  std::string dcid;
  bool initial = false;  // a client's first packet: may start a connection
};
// Parses the header of a QUIC datagram; nothing when it is not one.
bool readPacketHead(std::span<const std::uint8_t> pkt, PacketHead& out);

// The static key of a node's stateless reset tokens (RFC 9000 10.3), made
// from its identity: the same after a restart, so that a node that lost its
// sessions can end them at the peers that still send to them.
using ResetKey = std::array<std::uint8_t, 32>;
ResetKey resetKeyOf(const Identity& id);
// A Stateless Reset (kStatelessResetLen bytes) for a packet of triggerLen
// bytes to dcid, one of this node's connection IDs (of a session it no
// longer has), in buf; 0 when the trigger is not longer than a reset.
inline constexpr std::size_t kStatelessResetLen = 43;
std::size_t writeStatelessReset(std::span<std::uint8_t> buf, const ResetKey& key,
                                const std::string& dcid, std::size_t triggerLen);

// A client's proof that it receives at its source address: the token of a
// Retry it answered (RFC 9000 8.1.2), with the connection IDs it binds.
struct RetryProof {
  std::string originalDcid;  // the DCID of the client's first Initial
  std::string retryScid;     // the SCID of the Retry (the DCID from then on)
  std::string token;
};

// Address validation with QUIC Retry under a secret of this process's: a
// token only the source address can bring back, valid for a few seconds.
class AddressCheck {
 public:
  AddressCheck();
  // A Retry packet in buf for the client's first packet `initial` from
  // remote; its length, 0 when none can be made.
  // The Retry's connection ID begins with cidTag.
  std::size_t writeRetry(std::span<std::uint8_t> buf, std::span<const std::uint8_t> initial,
                         const net::SockAddr& remote, Timestamp ts, std::uint8_t cidTag) const;
  // The proof when `initial` carries a valid token of a Retry of this
  // process's for remote; nothing when it carries none or another.
  std::optional<RetryProof> verify(std::span<const std::uint8_t> initial,
                                   const net::SockAddr& remote, Timestamp ts) const;

 private:
  std::array<std::uint8_t, 32> secret_{};
};

// What the connection tells its owner, on the loop thread.
struct QuicEvents {
  virtual ~QuicEvents() = default;
  // The peer's key during the handshake: true accepts it.
  virtual bool acceptPeerKey(const PublicKey& key) = 0;
  // The session can carry streams (client: confirmed; server: completed).
  virtual void onReady() = 0;
  virtual void onStreamOpen(std::int64_t id) = 0;  // the peer opened a stream
  virtual void onStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void onStreamAcked(std::int64_t id, std::uint64_t upTo) = 0;
  // The peer reset its sending direction or asked this side to stop sending.
  virtual void onStreamAbort(std::int64_t id) = 0;
  virtual void onStreamClosed(std::int64_t id) = 0;
  virtual void onStreamCredit(std::int64_t id) = 0;  // more stream flow-control credit
  virtual void onStreamsCredit() = 0;                // more streams may be opened
  virtual void onNewCid(const std::string& cid) = 0;
  virtual void onRetiredCid(const std::string& cid) = 0;
};

// The tunables of a connection.
struct QuicLimits {
  std::uint64_t maxStreams = 4096;            // concurrent streams the peer may open
  std::uint64_t streamWindow = 4u << 20;      // initial per stream
  std::uint64_t maxStreamWindow = 16u << 20;  // auto-tuned up to
  std::uint64_t connWindow = 16u << 20;
  std::uint64_t maxConnWindow = 64u << 20;
  std::uint64_t idleTimeoutMs = 15000;
  std::uint64_t keepAliveMs = 5000;
  std::uint64_t handshakeTimeoutMs = 10000;
  std::size_t maxPacket = kMaxPacket;  // packetSizeFor the path
  const ResetKey* resetKey = nullptr;  // random reset tokens when null
  // The first byte of every connection ID this side issues (the node's
  // loop that owns the connection), and of a client's first Initial's
  // destination ID (which of the peer's loops takes the new connection):
  // the kernel steers a datagram to a loop by it.
  std::uint8_t cidTag = 0;
  std::uint8_t initialTag = 0;
};

// A network path: the local wildcard address of the socket and the remote.
struct Path {
  net::SockAddr local, remote;
};

// What writing one packet gave.
struct WriteResult {
  enum Kind { kPacket, kNothing, kMore, kStreamBlocked, kStreamGone, kFatal } kind = kNothing;
  std::size_t packetLen = 0;   // kPacket
  std::int64_t consumed = -1;  // stream bytes taken in (kPacket, kMore), -1 when none
  std::string error;           // kFatal
};

class QuicConn {
 public:
  static meshproto::Result<std::unique_ptr<QuicConn>> client(const RawKeyCredentials& creds,
                                                             const Path& path,
                                                             const QuicLimits& lim, QuicEvents& ev);
  // For a client's first packet `initial` that arrived on path; proof when
  // it answered a Retry.
  static meshproto::Result<std::unique_ptr<QuicConn>> server(const RawKeyCredentials& creds,
                                                             const Path& path,
                                                             std::span<const std::uint8_t> initial,
                                                             const QuicLimits& lim, QuicEvents& ev,
                                                             const RetryProof* proof = nullptr);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // Takes in one packet; an error ends the connection (send closePacket).
  meshproto::Result<> read(const Path& path, std::span<const std::uint8_t> pkt, Timestamp ts);
  // Writes one packet into buf: stream data of stream id (or none when id is
  // -1), with FIN when fin. more asks to coalesce (kMore: call again).
  // The stream bytes must stay unchanged until acknowledged.
  WriteResult write(Path& outPath, std::span<std::uint8_t> buf, std::int64_t id,
                    std::span<const iovec> data, bool fin, bool more, Timestamp ts);
  // A packet with CONNECTION_CLOSE (an application error with reason, or the
  // transport error that ended the connection); 0 when none can be written.
  std::size_t closePacket(Path& outPath, std::span<std::uint8_t> buf, const std::string& reason,
                          Timestamp ts);

  Timestamp expiry();
  // The smoothed round trip so far, in nanoseconds.
  Timestamp smoothedRtt();
  // Runs timers; an error ends the connection (idle timeout, handshake
  // timeout, too many retransmissions).
  meshproto::Result<> handleExpiry(Timestamp ts);
  std::size_t sendQuantum();
  void updateTxTime(Timestamp ts);
  // PINGs whenever the peer was silent this long; 0 goes back to the
  // keep-alive of the limits.
  void pingEvery(Timestamp every);

  // Opens a bidirectional stream; false when the peer's limit is reached.
  bool openStream(std::int64_t& id);
  void resetStream(std::int64_t id);                // RESET_STREAM and STOP_SENDING
  void stopReading(std::int64_t id);                // STOP_SENDING
  void consumed(std::int64_t id, std::uint64_t n);  // gives back flow-control credit
  void allowOneMoreStream();                        // after a peer's stream ended
  // Moves the connection to a new path (client side).
  meshproto::Result<> migrate(const Path& path, Timestamp ts);
  bool closingOrDraining();
  // Whether datagram (one no connection ID routed) is the peer's Stateless
  // Reset: its last bytes are the token of a connection ID this end sends to.
  bool isStatelessReset(std::span<const std::uint8_t> datagram);
  bool isServer() const { return server_; }
  // The largest packet write() makes: its buffer needs this much.
  std::size_t maxPacket() const { return maxPacket_; }
  // The first connection ID this side uses, for routing.
  std::string scid() const { return scid_; }
  std::string originalDcid() const { return odcid_; }

  struct Glue;  // ngtcp2's callbacks (quic_conn.cpp)

 private:
  friend struct Glue;
  QuicConn() = default;
  // A connection of either side with its events, limits, ngtcp2 glue and TLS
  // session, before ngtcp2's connection is made.
  static meshproto::Result<std::unique_ptr<QuicConn>> prepared(const RawKeyCredentials& creds,
                                                               const QuicLimits& lim,
                                                               QuicEvents& ev, bool server);
  meshproto::Result<> setupTls(const RawKeyCredentials& creds, bool server);
  // Frees the TLS session once the handshake is over (about 13 KiB).
  void dropTls();

  ::ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::unique_ptr<Glue> glue_;
  QuicEvents* ev_ = nullptr;
  bool server_ = false;
  bool tlsDone_ = false;  // the handshake is over for this end: tls_ may go
  std::size_t maxPacket_ = kMaxPacket;
  Timestamp keepAlive_ = 0;
  std::optional<ResetKey> resetKey_;
  std::uint8_t cidTag_ = 0;
  std::string scid_, odcid_;
  int lastError_ = 0;  // the ngtcp2 error that ended it, 0 if none
  std::uint8_t alert_ = 0;
};

}  // namespace meshnet::quic
