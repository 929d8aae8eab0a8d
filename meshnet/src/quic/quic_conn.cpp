/*
 * Runs one QUIC connection on ngtcp2 with a GnuTLS raw-key session, and handles the packets that
 * need no connection: header parsing, stateless resets and Retry tokens. client() and server()
 * both go through prepared(), which sets up the TLS session and the glue before the ngtcp2
 * connection is made. After that the owner drives it with read(), write() and handleExpiry(), and
 * ngtcp2's callbacks report back through QuicEvents during those calls. A fatal error is kept in
 * lastError_ and alert_, from which closePacket() picks the close to send. Sockets are left to the
 * caller, and times must come from the clock of nowTs().
 */
#include "quic_conn.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace meshnet::quic {

namespace {

constexpr std::uint64_t kMs = 1000000;  // ngtcp2 durations are nanoseconds

// The result holds raw bytes, zeros included, and is not printable; it must be handled by length,
// not as a C string.
std::string cidText(const ngtcp2_cid& c) {
  return std::string(reinterpret_cast<const char*>(c.data), c.datalen);
}

// The first byte is overwritten with the tag after the random fill, so one byte less than kCidLen
// is random.
ngtcp2_cid randomCid(std::uint8_t tag) {
  ngtcp2_cid c{};
  c.datalen = kCidLen;
  RAND_bytes(c.data, kCidLen);
  c.data[0] = tag;
  return c;
}

ngtcp2_cid toCid(const std::string& text) {
  ngtcp2_cid c{};
  // Clipping to the array's size keeps a longer string from writing past the CID.
  c.datalen = std::min(text.size(), sizeof c.data);
  std::memcpy(c.data, text.data(), c.datalen);
  return c;
}

// The result only points into p, so p must outlive the ngtcp2 call that uses it. The casts are
// there because ngtcp2's address fields are not const.
ngtcp2_path toPath(const Path& p) {
  ngtcp2_path out{};
  out.local.addr = const_cast<ngtcp2_sockaddr*>(p.local.sa());
  out.local.addrlen = p.local.len;
  out.remote.addr = const_cast<ngtcp2_sockaddr*>(p.remote.sa());
  out.remote.addrlen = p.remote.len;
  return out;
}

void fromAddr(const ngtcp2_addr& a, net::SockAddr& out) {
  std::memcpy(&out.ss, a.addr, a.addrlen);
  out.len = a.addrlen;
}

std::string libError(const char* what, int rv) {
  return std::string(what) + ": " + ngtcp2_strerror(rv);
}

}  // namespace

Timestamp nowTs() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

std::size_t packetSizeFor(const net::SockAddr& remote) {
  if (remote.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&remote.ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127 ? kLoopbackPacket : kMaxPacket;
  }
  if (remote.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&remote.ss);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return kLoopbackPacket;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127) {
      return kLoopbackPacket;
    }
  }
  return kMaxPacket;
}

bool readPacketHead(std::span<const std::uint8_t> pkt, PacketHead& out) {
  ngtcp2_version_cid vc{};
  // A short header does not carry the length of its CID, so the parser has to be told it. This
  // works because the CIDs this end hands out are kCidLen long; another length would split the
  // packet in the wrong place.
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) return false;
  out.dcid.assign(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  out.initial = false;
  // The top bit marks a long header, the only form an Initial can have. Reading pkt[0] is fine
  // here, as an empty packet has already failed to decode.
  if (pkt[0] & 0x80) {
    ngtcp2_pkt_hd hd{};
    out.initial = ngtcp2_accept(&hd, pkt.data(), pkt.size()) == 0;
  }
  return true;
}

// Deriving the key from the identity gives the same key after a restart, so resets can still be
// written for CIDs handed out before it. If the raw key cannot be had, the key is random and that
// no longer works. ResetKey must have room for the 32 bytes of a SHA-256 digest.
ResetKey resetKeyOf(const Identity& id) {
  ResetKey key{};
  std::uint8_t seed[32];
  std::size_t n = sizeof seed;
  if (EVP_PKEY_get_raw_private_key(id.pkey(), seed, &n) != 1) {
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    return key;
  }
  static constexpr char kLabel[] = "mesh stateless reset key";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // The label keeps this digest apart from other uses of the same seed; the minus one leaves out
  // the string's closing zero.
  EVP_DigestUpdate(md, kLabel, sizeof kLabel - 1);
  EVP_DigestUpdate(md, seed, n);
  EVP_DigestFinal_ex(md, key.data(), &len);
  EVP_MD_CTX_free(md);
  // A plain memset of a buffer that is not read again could be dropped by the optimiser.
  OPENSSL_cleanse(seed, sizeof seed);
  return key;
}

std::size_t writeStatelessReset(std::span<std::uint8_t> buf, const ResetKey& key,
                                const std::string& dcid, std::size_t triggerLen) {
  // The size of a small short-header packet, and only for longer ones: a
  // reset never answers a reset, so two ends that both lost their state
  // cannot keep answering each other.
  const std::size_t len = kStatelessResetLen;
  // A trigger of exactly the reset's own length gets no answer either, which is what stops two
  // ends from resetting each other in turn.
  if (triggerLen <= len || len > buf.size()) return 0;
  ngtcp2_cid cid = toCid(dcid);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  // This is the derivation Glue::resetToken uses, so with the same key it yields the token the
  // peer was given along with this CID.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, key.data(), key.size(), &cid) != 0) {
    return 0;
  }
  // The random bytes make the first byte too.
  std::uint8_t rand[64];
  // The random part must fit the 64-byte array above, which limits how far kStatelessResetLen can
  // be raised.
  const std::size_t randLen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  RAND_bytes(rand, static_cast<int>(randLen));
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), len, token, rand, randLen);
  return n == static_cast<ngtcp2_ssize>(len) ? len : 0;
}

// The secret belongs to this object, so a token passes verify() only on the AddressCheck that
// issued it.
AddressCheck::AddressCheck() {
  RAND_bytes(secret_.data(), static_cast<int>(secret_.size()));
}

// Answers an Initial with a Retry and keeps no state for it: the token itself carries the original
// DCID and the time, bound to the client's address and the new SCID. Returns 0 when the packet is
// no acceptable Initial or the Retry cannot be written.
std::size_t AddressCheck::writeRetry(std::span<std::uint8_t> buf,
                                     std::span<const std::uint8_t> initial,
                                     const net::SockAddr& remote, Timestamp ts,
                                     std::uint8_t cidTag) const {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return 0;
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_cid scid = randomCid(cidTag);
  ngtcp2_ssize n =
      ngtcp2_crypto_generate_retry_token(token, secret_.data(), secret_.size(), hd.version,
                                         remote.sa(), remote.len, &scid, &hd.dcid, ts);
  if (n < 0) return 0;
  // The client's SCID becomes the Retry's destination. Its first DCID is passed as well, because
  // the Retry's integrity tag is computed over it.
  ngtcp2_ssize w = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid,
                                             &hd.dcid, token, static_cast<std::size_t>(n));
  return w < 0 ? 0 : static_cast<std::size_t>(w);
}

// Checks the token a client brings back after a Retry. The address, the version and the DCID now
// in use must be those the token was made for, and it must be at most 10 s old. An empty result
// also covers an Initial without a Retry token, so it does not by itself mean a forged one.
std::optional<RetryProof> AddressCheck::verify(std::span<const std::uint8_t> initial,
                                               const net::SockAddr& remote, Timestamp ts) const {
  constexpr Timestamp kTokenLife = 10000 * kMs;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return std::nullopt;
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid odcid{};
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret_.data(),
                                       secret_.size(), hd.version, remote.sa(), remote.len,
                                       &hd.dcid, kTokenLife, ts) != 0) {
    return std::nullopt;
  }
  // The original DCID was recovered from the token, while hd.dcid is the SCID chosen by
  // writeRetry(); server() needs both. The token is copied out of the datagram.
  return RetryProof{cidText(odcid), cidText(hd.dcid),
                    std::string(reinterpret_cast<const char*>(hd.token.base), hd.token.len)};
}

// ngtcp2's callbacks, turned into QuicEvents.
struct QuicConn::Glue {
  // Two user pointers are in play: the TLS side reaches the connection through this ref, whose
  // user_data is the Glue, while ngtcp2's own callbacks get the QuicConn directly.
  ngtcp2_crypto_conn_ref ref{};
  QuicConn* self = nullptr;

  static QuicConn& of(void* user) { return *static_cast<QuicConn*>(user); }
  static bool resetToken(const QuicConn& c, const ngtcp2_cid& cid, std::uint8_t* token) {
    // Without a reset key the token is random, so it cannot be worked out again from the CID once
    // the connection's state is gone.
    if (!c.resetKey_) return RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) == 1;
    return ngtcp2_crypto_generate_stateless_reset_token(token, c.resetKey_->data(),
                                                        c.resetKey_->size(), &cid) == 0;
  }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* r) {
    return static_cast<Glue*>(r->user_data)->self->conn_;
  }
  // GnuTLS calls this during the handshake, and a non-zero return makes the handshake fail. A peer
  // key that cannot be read is refused just like one the owner does not accept.
  static int verify(gnutls_session_t s) {
    auto* r = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    QuicConn& c = *static_cast<Glue*>(r->user_data)->self;
    PublicKey key{};
    if (!peerRawKey(s, key) || !c.ev_->acceptPeerKey(key)) return -1;
    return 0;
  }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    RAND_bytes(dest, static_cast<int>(len));
  }
  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                    void* user) {
    cid->datalen = len;
    if (RAND_bytes(cid->data, static_cast<int>(len)) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
    // The tag has to be in place before the token is made, as the token is derived from the
    // finished CID.
    if (len > 0) cid->data[0] = of(user).cidTag_;
    if (!resetToken(of(user), *cid, token)) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Together with onRetiredCid this lets the owner keep track of which CIDs lead to this
    // connection. The first one is not announced here; it is kept in scid_.
    of(user).ev_->onNewCid(cidText(*cid));
    return 0;
  }
  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    of(user).ev_->onRetiredCid(cidText(*cid));
    return 0;
  }
  static int completed(ngtcp2_conn*, void* user) {
    // A client counts the session only once confirmed: the server checks the
    // client's key after the client's handshake completes.
    if (of(user).server_) {
      of(user).tlsDone_ = true;
      of(user).ev_->onReady();
    }
    return 0;
  }
  static int confirmed(ngtcp2_conn*, void* user) {
    if (!of(user).server_) {
      of(user).tlsDone_ = true;
      of(user).ev_->onReady();
    }
    return 0;
  }
  // Once the TLS session is gone, CRYPTO data of the application level
  // (a session ticket, which this end never uses) is dropped.
  static int cryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* user) {
    if (!ngtcp2_conn_get_tls_native_handle(conn)) return 0;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
  }
  static int streamOpen(ngtcp2_conn*, std::int64_t id, void* user) {
    of(user).ev_->onStreamOpen(id);
    return 0;
  }
  static int streamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user, void*) {
    // Receiving does not reopen the flow-control window; that waits for consumed(). The data may
    // be empty when just the FIN arrives, and the span is valid for this call only.
    of(user).ev_->onStreamData(id, std::span(data, len), flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  }
  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                   void* user, void*) {
    // ngtcp2 reports acknowledged data in stream order, so the end of the range says it all:
    // offset 1000 with length 500 means the bytes below 1500 have arrived.
    of(user).ev_->onStreamAcked(id, offset + len);
    return 0;
  }
  static int streamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                         void*) {
    of(user).ev_->onStreamClosed(id);
    return 0;
  }
  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user,
                         void*) {
    // A reset from the peer and its request to stop sending both become onStreamAbort, so the
    // owner cannot tell which direction was given up.
    of(user).ev_->onStreamAbort(id);
    return 0;
  }
  static int stopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    of(user).ev_->onStreamAbort(id);
    return 0;
  }
  static int streamCredit(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    of(user).ev_->onStreamCredit(id);
    return 0;
  }
  static int streamsCredit(ngtcp2_conn*, std::uint64_t, void* user) {
    of(user).ev_->onStreamsCredit();
    return 0;
  }
};

namespace {

// Retry packets go from server to client, so that handler is set for a client alone. Members not
// set here stay null, which ngtcp2 takes as an optional callback that is not wanted.
ngtcp2_callbacks callbacks(bool server) {
  using G = QuicConn::Glue;
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = G::cryptoData;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = G::rand;
  cb.get_new_connection_id = G::newCid;
  cb.remove_connection_id = G::removeCid;
  cb.handshake_completed = G::completed;
  cb.handshake_confirmed = G::confirmed;
  cb.stream_open = G::streamOpen;
  cb.recv_stream_data = G::streamData;
  cb.acked_stream_data_offset = G::acked;
  cb.stream_close = G::streamClose;
  cb.stream_reset = G::streamReset;
  cb.stream_stop_sending = G::stopSending;
  cb.extend_max_stream_data = G::streamCredit;
  cb.extend_max_local_streams_bidi = G::streamsCredit;
  return cb;
}

void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicLimits& lim) {
  ngtcp2_settings_default(&s);
  // The later ts arguments are compared with this start time, so they have to come from the same
  // clock.
  s.initial_ts = nowTs();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // These two are ceilings up to which ngtcp2 may grow the receive windows; the initial_max values
  // below are where the windows start.
  s.max_window = lim.maxConnWindow;
  s.max_stream_window = lim.maxStreamWindow;
  s.handshake_timeout = lim.handshakeTimeoutMs * kMs;
  s.max_tx_udp_payload_size = lim.maxPacket;
  // Past the 1200 bytes every path carries, packets grow only as far as
  // probes found, unless the path is known.
  s.no_tx_udp_payload_size_shaping = lim.maxPacket > kMaxPacket;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = lim.maxStreams;
  // Streams are bidirectional only: with a limit of zero the peer cannot open a unidirectional
  // one.
  p.initial_max_streams_uni = 0;
  p.initial_max_stream_data_bidi_local = lim.streamWindow;
  p.initial_max_stream_data_bidi_remote = lim.streamWindow;
  p.initial_max_data = lim.connWindow;
  p.max_idle_timeout = lim.idleTimeoutMs * kMs;
  p.active_connection_id_limit = 4;
  p.max_udp_payload_size = kLoopbackPacket;  // what this end can receive
}

}  // namespace

// Needs glue_ already filled in, because the session is given a pointer to its ref and the verify
// callback follows it.
meshproto::Result<> QuicConn::setupTls(const RawKeyCredentials& creds, bool server) {
  tls_ = newRawKeySession(creds, server, &Glue::verify);
  if (!tls_) return meshproto::fail("tls: cannot make a session");
  int r = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                 : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (r != 0) return meshproto::fail("tls: cannot prepare the session for quic");
  // The session's pointer belongs to ngtcp2's crypto glue.
  gnutls_session_set_ptr(tls_, &glue_->ref);
  return {};
}

meshproto::Result<std::unique_ptr<QuicConn>> QuicConn::prepared(const RawKeyCredentials& creds,
                                                                const QuicLimits& lim,
                                                                QuicEvents& ev, bool server) {
  std::unique_ptr<QuicConn> c(new QuicConn());
  c->ev_ = &ev;
  c->maxPacket_ = lim.maxPacket;
  c->keepAlive_ = lim.keepAliveMs * kMs;
  if (lim.resetKey) c->resetKey_ = *lim.resetKey;
  c->server_ = server;
  // The glue and the connection both live on the heap, so the raw pointers stored here stay valid
  // when the unique_ptr is moved to the caller.
  c->glue_ = std::make_unique<Glue>();
  c->glue_->self = c.get();
  c->glue_->ref.get_conn = Glue::getConn;
  c->glue_->ref.user_data = c->glue_.get();
  // On failure the destructor releases what exists so far; it accepts a missing conn_ or tls_.
  if (auto t = c->setupTls(creds, server); !t) return std::unexpected(t.error());
  return c;
}

meshproto::Result<std::unique_ptr<QuicConn>> QuicConn::client(const RawKeyCredentials& creds,
                                                              const Path& path,
                                                              const QuicLimits& lim,
                                                              QuicEvents& ev) {
  auto prep = prepared(creds, lim, ev, false);
  if (!prep) return prep;
  std::unique_ptr<QuicConn> c = std::move(*prep);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillSettings(s, p, lim);
  // Later CIDs get this tag in Glue::newCid, so they start with the same byte as the first SCID.
  c->cidTag_ = lim.cidTag;
  // The server has not named a CID yet, so the first packets go to a made-up DCID. It starts with
  // initialTag rather than this end's own cidTag.
  ngtcp2_cid dcid = randomCid(lim.initialTag), scid = randomCid(lim.cidTag);
  c->scid_ = cidText(scid);
  ngtcp2_callbacks cb = callbacks(false);
  ngtcp2_path np = toPath(path);
  int r = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &np, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                 nullptr, c.get());
  if (r != 0) return meshproto::fail(libError("quic", r));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, lim.keepAliveMs * kMs);
  return c;
}

meshproto::Result<std::unique_ptr<QuicConn>> QuicConn::server(const RawKeyCredentials& creds,
                                                              const Path& path,
                                                              std::span<const std::uint8_t> initial,
                                                              const QuicLimits& lim, QuicEvents& ev,
                                                              const RetryProof* proof) {
  ngtcp2_pkt_hd hd{};
  // Checking the packet first means that something other than an Initial does not cost a TLS
  // session.
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0)
    return meshproto::fail("not an initial");
  auto prep = prepared(creds, lim, ev, true);
  if (!prep) return prep;
  std::unique_ptr<QuicConn> c = std::move(*prep);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillSettings(s, p, lim);
  // The client compares this parameter with the DCID it first used and drops the handshake on a
  // mismatch. Without a Retry that is the DCID of this Initial.
  p.original_dcid = hd.dcid;
  if (proof) {
    // The client's Initials go to the Retry's SCID (hd.dcid) now.
    p.original_dcid = toCid(proof->originalDcid);
    // The client also checks that this equals the SCID of the Retry it followed, so after a Retry
    // it must be present, and without one absent.
    p.retry_scid = toCid(proof->retryScid);
    p.retry_scid_present = 1;
    s.token.base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(proof->token.data()));
    s.token.len = proof->token.size();
  }
  c->cidTag_ = lim.cidTag;
  ngtcp2_cid scid = randomCid(lim.cidTag);
  c->scid_ = cidText(scid);
  // This is the DCID the client's packets carry until it learns scid. After a Retry it is the
  // Retry's SCID, not the original DCID.
  c->odcid_ = cidText(hd.dcid);
  // The first CID's token travels in the transport parameters, which only a server may do; tokens
  // for later CIDs come from Glue::newCid.
  p.stateless_reset_token_present = 1;
  if (!Glue::resetToken(*c, scid, p.stateless_reset_token))
    return meshproto::fail("quic: no reset token");
  ngtcp2_callbacks cb = callbacks(true);
  ngtcp2_path np = toPath(path);
  // The client's SCID becomes this end's destination. The last argument is the pointer the
  // callbacks receive as user.
  int r = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &np, hd.version, &cb, &s, &p, nullptr,
                                 c.get());
  if (r != 0) return meshproto::fail(libError("quic", r));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, lim.keepAliveMs * kMs);
  return c;
}

QuicConn::~QuicConn() {
  // The connection goes first, as it may still hold the TLS session as its native handle.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void QuicConn::dropTls() {
  // Later keys (key updates) come from the secrets ngtcp2 keeps; the TLS
  // session and its buffers are not needed past the handshake.
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  // The handle was cleared first so that cryptoData sees no session and drops late data instead of
  // using a freed one. Setting tls_ to null keeps the destructor from freeing it again.
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

meshproto::Result<> QuicConn::read(const Path& path, std::span<const std::uint8_t> pkt,
                                   Timestamp ts) {
  ngtcp2_path np = toPath(path);
  ngtcp2_pkt_info pi{};
  int r = ngtcp2_conn_read_pkt(conn_, &np, &pi, pkt.data(), pkt.size(), ts);
  if (r == 0) {
    // The callbacks only set tlsDone_, and the session is freed here, once ngtcp2 has returned:
    // they run inside the read call, where the session may still be in use.
    if (tlsDone_ && tls_) dropTls();
    return {};
  }
  // Both values are kept for closePacket(), which tells the peer the reason after this call has
  // failed.
  lastError_ = r;
  alert_ = ngtcp2_conn_get_tls_alert(conn_);
  if (r == NGTCP2_ERR_CRYPTO) {
    if (alert_ == 42 || alert_ == 43 || alert_ == 46)
      return meshproto::fail("tls: the peer's key is refused");
    return meshproto::fail("tls: handshake failed (alert " + std::to_string(alert_) + ")");
  }
  // Draining means the peer sent a close, so the reason is taken from that close and not from a
  // local alert.
  if (r == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ce{};
    ngtcp2_conn_get_connection_close_error(conn_, &ce);
    // QUIC carries a TLS alert as 0x100 plus its number, so 0x12a gives 42. A smaller code wraps
    // round to a huge value and matches none of the alerts below.
    const std::uint64_t alert = ce.error_code - NGTCP2_CRYPTO_ERROR;
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        (alert == 42 || alert == 43 || alert == 46)) {
      return meshproto::fail("tls: the peer refused this end's key");
    }
    return meshproto::fail("the peer closed the session");
  }
  return meshproto::fail(libError("quic", r));
}

WriteResult QuicConn::write(Path& outPath, std::span<std::uint8_t> buf, std::int64_t id,
                            std::span<const iovec> data, bool fin, bool more, Timestamp ts) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint32_t flags = 0;
  if (more) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  // It stays at -1 when no stream data went into the packet, which differs from 0, where an empty
  // piece such as a lone FIN was taken.
  ngtcp2_ssize consumed = -1;
  // An id of -1 writes a packet without stream data. The cast of the data relies on iovec and
  // ngtcp2_vec having the same layout, a pointer followed by a length.
  ngtcp2_ssize n =
      ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &consumed, flags, id,
                                reinterpret_cast<const ngtcp2_vec*>(data.data()), data.size(), ts);
  WriteResult w;
  w.consumed = consumed;
  if (n > 0) {
    w.kind = WriteResult::kPacket;
    w.packetLen = static_cast<std::size_t>(n);
    fromAddr(ps.path.local, outPath.local);
    fromAddr(ps.path.remote, outPath.remote);
    return w;
  }
  // Nothing was written, either because there is nothing to send or because congestion control
  // does not allow it now.
  if (n == 0) return w;
  switch (n) {
    // The data was taken but the packet is still open. The caller has to go on writing with the
    // same buffer until a packet comes out, before it uses the connection for anything else.
    case NGTCP2_ERR_WRITE_MORE:
      w.kind = WriteResult::kMore;
      return w;
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      // Neither this case nor a stream that is gone touches lastError_, as they concern one stream
      // and the connection carries on.
      w.kind = WriteResult::kStreamBlocked;
      return w;
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_NOT_FOUND:
      w.kind = WriteResult::kStreamGone;
      return w;
    default:
      lastError_ = static_cast<int>(n);
      w.kind = WriteResult::kFatal;
      w.error = libError("quic", static_cast<int>(n));
      return w;
  }
}

// Writes the closing packet, or returns 0 when none should go out. A failed handshake is reported
// by its TLS alert, another library error by its transport code, and a close by this end's own
// choice as application error 1 with the reason text.
std::size_t QuicConn::closePacket(Path& outPath, std::span<std::uint8_t> buf,
                                  const std::string& reason, Timestamp ts) {
  // An end that has received the peer's close must not send any more packets.
  if (ngtcp2_conn_is_in_draining_period(conn_)) return 0;
  ngtcp2_connection_close_error ce;
  if (lastError_ == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert_, nullptr, 0);
  } else if (lastError_ != 0) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, lastError_, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_application_error(
        &ce, 1, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  }
  // An idle timeout ends a connection silently on both sides, so no close is sent.
  if (lastError_ == NGTCP2_ERR_IDLE_CLOSE) return 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ce, ts);
  if (n <= 0) return 0;
  fromAddr(ps.path.local, outPath.local);
  fromAddr(ps.path.remote, outPath.remote);
  return static_cast<std::size_t>(n);
}

Timestamp QuicConn::smoothedRtt() {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return st.smoothed_rtt;
}

// This is a point in time, not a duration. Reading and writing packets can move it, so it should
// be asked for again after them.
Timestamp QuicConn::expiry() {
  return ngtcp2_conn_get_expiry(conn_);
}

// Success only updates the timers and loss state; whatever became due, such as a retransmission,
// leaves with the next write().
meshproto::Result<> QuicConn::handleExpiry(Timestamp ts) {
  int r = ngtcp2_conn_handle_expiry(conn_, ts);
  if (r == 0) return {};
  lastError_ = r;
  if (r == NGTCP2_ERR_IDLE_CLOSE)
    return meshproto::fail("the peer stopped answering (idle timeout)");
  if (r == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return meshproto::fail("the handshake timed out");
  return meshproto::fail(libError("quic", r));
}

std::size_t QuicConn::sendQuantum() {
  return ngtcp2_conn_get_send_quantum(conn_);
}

// To be called after a burst of packets was sent, so that ngtcp2's pacing can work out when the
// next burst may go.
void QuicConn::updateTxTime(Timestamp ts) {
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void QuicConn::pingEvery(Timestamp every) {
  // Zero goes back to the interval from the limits given at creation.
  ngtcp2_conn_set_keep_alive_timeout(conn_, every != 0 ? every : keepAlive_);
}

// False usually means the peer's stream limit is reached; onStreamsCredit reports when it is
// raised.
bool QuicConn::openStream(std::int64_t& id) {
  return ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) == 0;
}

// Gives up both directions with application code 1, whereas stopReading() ends just the receiving
// side and leaves sending open.
void QuicConn::resetStream(std::int64_t id) {
  ngtcp2_conn_shutdown_stream(conn_, id, 1);
}

void QuicConn::stopReading(std::int64_t id) {
  ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
}

// Received bytes count against the stream's window and the connection's, so both are extended.
// With the stream's alone, the whole connection would stall once its own window was used up.
void QuicConn::consumed(std::int64_t id, std::uint64_t n) {
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// The peer's stream limit is a running total, so it needs one more for each of its streams that
// ends; otherwise it could open no more after the first maxStreams.
void QuicConn::allowOneMoreStream() {
  ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
}

// Switches to the new path at once instead of waiting until it is validated. In ngtcp2 only the
// client side may start a migration.
meshproto::Result<> QuicConn::migrate(const Path& path, Timestamp ts) {
  ngtcp2_path np = toPath(path);
  int r = ngtcp2_conn_initiate_immediate_migration(conn_, &np, ts);
  if (r != 0) return meshproto::fail(libError("migration", r));
  return {};
}

bool QuicConn::isStatelessReset(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) {
    return false;
  }
  std::vector<ngtcp2_cid_token> ids(ngtcp2_conn_get_num_active_dcid(conn_));
  // The list is sized for the active CIDs and then cut to the number actually filled in.
  ids.resize(ngtcp2_conn_get_active_dcid(conn_, ids.data()));
  // A stateless reset looks like an ordinary short-header packet; its token is simply the last
  // bytes of the datagram.
  const std::uint8_t* tail = datagram.data() + datagram.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  return std::any_of(ids.begin(), ids.end(), [&](const ngtcp2_cid_token& t) {
    // CIDs for which the peer gave no token are passed over. The comparison takes the same time
    // wherever the bytes differ, so timing does not reveal how much of a token matched.
    return t.token_present && CRYPTO_memcmp(t.token, tail, NGTCP2_STATELESS_RESET_TOKENLEN) == 0;
  });
}

bool QuicConn::closingOrDraining() {
  return ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_);
}

}  // namespace meshnet::quic
