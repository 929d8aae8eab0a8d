#include "quic_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <openssl/evp.h>

#include <chrono>

#include "net.h"
#include "quic/quic_conn.h"

namespace meshtest {

namespace {

using namespace meshnet;
using namespace meshnet::quic;

struct Client final : QuicEvents {
  bool ready = false, ended = false;
  std::string got;
  // Any key of the node will do: what is tested is how the node takes the client's key.
  bool acceptPeerKey(const PublicKey&) override { return true; }
  void onReady() override { ready = true; }
  void onStreamOpen(std::int64_t) override {}
  void onStreamData(std::int64_t, std::span<const std::uint8_t> d, bool fin) override {
    got.append(reinterpret_cast<const char*>(d.data()), d.size());
    if (fin) ended = true;
  }
  void onStreamAcked(std::int64_t, std::uint64_t) override {}
  // An abort or a close ends the wait just as a normal end does; text received before it is kept.
  void onStreamAbort(std::int64_t) override { ended = true; }
  void onStreamClosed(std::int64_t) override { ended = true; }
  void onStreamCredit(std::int64_t) override {}
  void onStreamsCredit() override {}
  void onNewCid(const std::string&) override {}
  void onRetiredCid(const std::string&) override {}
};

}  // namespace

meshproto::Result<std::string> requestOverQuic(const std::string& endpoint, const PublicKey& pub,
                                               const KeySeed& seed, const std::string& request) {
  auto creds = RawKeyCredentials::make(pub, seed);
  if (!creds) return meshproto::fail("key not loaded: " + creds.error().message);
  auto to = net::parseIPPort(endpoint);
  if (!to) return std::unexpected(to.error());
  net::Fd fd(::socket(to->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Path path;
  path.remote = *to;
  path.local.ss.ss_family = static_cast<sa_family_t>(to->family());
  path.local.len = to->len;
  Client ev;
  auto conn = QuicConn::client(**creds, path, QuicLimits{}, ev);
  if (!conn) return std::unexpected(conn.error());
  QuicConn& c = **conn;
  std::int64_t id = -1;
  std::size_t sentReq = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::uint8_t buf[kMaxPacket];
  while (std::chrono::steady_clock::now() < until && !ev.ended &&
         ev.got.find('\n') == std::string::npos) {
    if (ev.ready && id < 0 && !c.openStream(id)) return meshproto::fail("no stream");
    for (;;) {
      Path out;
      iovec v{const_cast<char*>(request.data() + sentReq), request.size() - sentReq};
      bool withData = id >= 0 && sentReq < request.size();
      WriteResult w = withData ? c.write(out, buf, id, std::span(&v, 1), false, false, nowTs())
                               : c.write(out, buf, -1, {}, false, false, nowTs());
      if (w.kind == WriteResult::kFatal) return meshproto::fail(w.error);
      if (withData && w.consumed > 0) sentReq += static_cast<std::size_t>(w.consumed);
      if (w.kind != WriteResult::kPacket) break;
      ::sendto(fd.get(), buf, w.packetLen, 0, to->sa(), to->len);
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      net::SockAddr from;
      from.len = sizeof from.ss;
      ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.ss),
                             &from.len);
      if (n > 0) {
        Path in{path.local, from};
        if (auto r = c.read(in, std::span(buf, static_cast<std::size_t>(n)), nowTs()); !r) {
          return meshproto::fail("refused: " + r.error().message);
        }
      }
    }
    if (c.expiry() <= nowTs()) {
      if (auto r = c.handleExpiry(nowTs()); !r) return meshproto::fail(r.error().message);
    }
  }
  Path out;
  if (std::size_t n = c.closePacket(out, buf, "done", nowTs()); n > 0) {
    ::sendto(fd.get(), buf, n, 0, to->sa(), to->len);
  }
  if (!ev.ready) return meshproto::fail("refused: no session");
  if (ev.got.empty()) return meshproto::fail("refused after the handshake");
  return ev.got;
}

meshproto::Result<InitialFlood> InitialFlood::make(const std::string& endpoint,
                                                   const std::vector<std::string>& sources) {
  InitialFlood f;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return meshproto::fail("no key");
  PublicKey pub{};
  KeySeed seed{};
  std::size_t n = pub.size();
  EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
  n = seed.size();
  EVP_PKEY_get_raw_private_key(key, seed.data(), &n);
  EVP_PKEY_free(key);
  auto creds = RawKeyCredentials::make(pub, seed);
  if (!creds) return std::unexpected(creds.error());
  f.creds_ = *creds;
  auto to = net::parseIPPort(endpoint);
  if (!to) return std::unexpected(to.error());
  f.to_ = *to;
  for (const auto& src : sources) {
    auto at = net::parseIPPort(src + ":0");
    if (!at) return std::unexpected(at.error());
    net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || ::bind(fd.get(), at->sa(), at->len) != 0)
      return meshproto::fail("cannot bind " + src);
    f.socks_.push_back(std::move(fd));
  }
  return f;
}

std::size_t InitialFlood::sendRound() {
  struct Silent final : QuicEvents {
    bool acceptPeerKey(const PublicKey&) override { return false; }
    void onReady() override {}
    void onStreamOpen(std::int64_t) override {}
    void onStreamData(std::int64_t, std::span<const std::uint8_t>, bool) override {}
    void onStreamAcked(std::int64_t, std::uint64_t) override {}
    void onStreamAbort(std::int64_t) override {}
    void onStreamClosed(std::int64_t) override {}
    void onStreamCredit(std::int64_t) override {}
    void onStreamsCredit() override {}
    void onNewCid(const std::string&) override {}
    void onRetiredCid(const std::string&) override {}
  } ev;
  std::size_t sent = 0;
  std::uint8_t buf[kMaxPacket];
  for (auto& fd : socks_) {
    Path path;
    path.remote = to_;
    path.local.ss.ss_family = AF_INET;
    path.local.len = to_.len;
    auto conn = QuicConn::client(*creds_, path, QuicLimits{}, ev);
    if (!conn) continue;
    Path out;
    WriteResult w = (*conn)->write(out, buf, -1, {}, false, false, nowTs());
    if (w.kind != WriteResult::kPacket) continue;
    if (::sendto(fd.get(), buf, w.packetLen, 0, to_.sa(), to_.len) > 0) ++sent;
  }
  return sent;
}

}  // namespace meshtest
