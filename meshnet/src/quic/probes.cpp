/*
 * Builds this node's signed probes, sorts out which datagrams might be probes, and keeps the
 * timing state around them. ProbeLedger matches replies to probes by nonce and endpoint,
 * ServerProbeSchedule spaces out the probes to the server, and PunchPacer books times for punch
 * requests. The caller passes in the time, except that a server probe carries the wall clock's.
 */
#include "probes.h"

#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace meshnet::quic {

namespace {

constexpr std::size_t kReplyV4 = 1 + 16 + 1 + 4 + 2, kReplyV6 = 1 + 16 + 1 + 16 + 2;

template <typename Sig>
bool putSignature(const Identity& id, const std::string& bytes, Sig& into) {
  auto sig = id.sign(bytes);
  // The target has a fixed size, so a signature of another length is refused rather than copied
  // past its end or left partly filled.
  if (!sig || sig->size() != into.size()) return false;
  std::copy(sig->begin(), sig->end(), into.begin());
  return true;
}

}  // namespace

bool mayBeProbe(std::span<const std::uint8_t> d) {
  if (d.empty()) return false;
  switch (static_cast<meshproto::DatagramType>(d[0])) {
    case meshproto::DatagramType::PeerProbe:
    case meshproto::DatagramType::PeerProbeReply:
      return d.size() == meshproto::kPeerProbeBytes;
    case meshproto::DatagramType::ServerProbeReply:
      return d.size() == kReplyV4 || d.size() == kReplyV6;
    default:
      return false;
  }
}

std::optional<meshproto::ProbeEndpoint> probeEndpointOf(const net::SockAddr& a) {
  meshproto::ProbeEndpoint e;
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    std::memcpy(e.addr.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
    return e;
  }
  // The family is tested before the cast, as the storage is read as sockaddr_in6 from here on.
  if (a.family() != AF_INET6) return std::nullopt;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  e.port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    std::memcpy(e.addr.data(), in6->sin6_addr.s6_addr + 12, 4);
    return e;
  }
  e.family = 6;
  std::memcpy(e.addr.data(), in6->sin6_addr.s6_addr, 16);
  return e;
}

meshproto::Result<std::vector<std::uint8_t>> signedPeerProbe(const Identity& id,
                                                             const PublicKey& to,
                                                             const meshproto::Nonce& nonce,
                                                             const meshproto::ProbeEndpoint& sentTo,
                                                             bool reply) {
  meshproto::PeerProbe p;
  p.reply = reply;
  p.from = id.publicKey();
  p.to = to;
  p.nonce = nonce;
  p.sentTo = sentTo;
  // The signature covers bytes built from p, so the other fields must be final before this point;
  // a field changed later would no longer match it.
  if (!putSignature(id, meshproto::signedBytesPeerProbe(p), p.sig)) {
    return meshproto::fail("peer probe: signing failed");
  }
  return meshproto::encodePeerProbe(p);
}

meshproto::Result<std::vector<std::uint8_t>> signedServerProbe(const Identity& id,
                                                               const meshproto::Nonce& nonce) {
  meshproto::ServerProbe p;
  p.nodeKey = id.publicKey();
  p.nonce = nonce;
  p.unixMillis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  if (!putSignature(id, meshproto::signedBytesServerProbe(p), p.sig)) {
    return meshproto::fail("server probe: signing failed");
  }
  return meshproto::encodeServerProbe(p);
}

meshproto::Nonce randomNonce() {
  meshproto::Nonce n{};
  RAND_bytes(n.data(), static_cast<int>(n.size()));
  return n;
}

void ProbeLedger::sent(const meshproto::Nonce& nonce, const meshproto::ProbeEndpoint& to,
                       std::uint64_t now) {
  // The subtraction is unsigned and expects now to be no earlier than sentAt. A probe exactly 10 s
  // old still waits, here as in waits().
  std::erase_if(waiting_, [&](const Waiting& w) { return now - w.sentAt > kProbeAnswerWait; });
  // Entries are appended in sending order, so the first is the oldest; its reply will no longer be
  // accepted.
  if (waiting_.size() >= kMaxWaitingProbes) waiting_.erase(waiting_.begin());
  waiting_.push_back(Waiting{nonce, to, now});
}

bool ProbeLedger::waits(const meshproto::Nonce& nonce, const meshproto::ProbeEndpoint& from,
                        std::uint64_t now) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
    return w.nonce == nonce && w.to == from && now - w.sentAt <= kProbeAnswerWait;
  });
}

bool ProbeLedger::answered(const meshproto::Nonce& nonce, const meshproto::ProbeEndpoint& from,
                           std::uint64_t now) {
  if (!waits(nonce, from, now)) return false;
  // Removing the entry is what makes a second copy of the same reply fail.
  std::erase_if(waiting_, [&](const Waiting& w) { return w.nonce == nonce; });
  return true;
}

namespace {
constexpr std::uint64_t kSecond = 1000000000;
constexpr std::uint64_t kFirstRetry = kSecond / 2;
constexpr std::uint64_t kMaxRetry = 8 * kSecond;
constexpr std::uint64_t kKeepAlive = 25 * kSecond;
}  // namespace

void ServerProbeSchedule::restart(std::uint64_t now) {
  next_ = now;
  gap_ = kFirstRetry;
  answered_ = false;
}

void ServerProbeSchedule::sent(std::uint64_t now) {
  lastSent_ = now;
  if (answered_) {
    next_ = now + kKeepAlive;
    return;
  }
  // Without an answer the gaps run 0.5, 1, 2, 4, 8 and then 8 s again, counted from each send.
  next_ = now + gap_;
  gap_ = std::min(gap_ * 2, kMaxRetry);
}

void ServerProbeSchedule::answered() {
  // Later answers change nothing, because sent() has already set the next keep-alive by then.
  if (answered_) return;
  answered_ = true;
  // The 25 s count from the last probe, not from its answer, and replace the shorter retry time
  // set by sent().
  next_ = lastSent_ + kKeepAlive;
}

std::uint64_t PunchPacer::book(std::uint64_t now) {
  std::lock_guard lock(mu_);
  // Taking the later of the two means idle time earns no credit beyond the burst.
  const std::uint64_t paidOff = std::max(due_, now);
  const std::uint64_t slack = (kBurst - 1) * kGap;
  due_ = paidOff + kGap;
  // With 300 ms a request and a slack of 600 ms, five requests at time T after a quiet spell find
  // paidOff at T, T+300, T+600, T+900 and T+1200. The first three go at T, the fourth at T+300 and
  // the fifth at T+600.
  return paidOff > now + slack ? paidOff - slack : now;
}

}  // namespace meshnet::quic
