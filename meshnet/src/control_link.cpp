/*
 * Opens a control connection in stages: a URL is parsed into host and port, turned into a list of
 * socket addresses, and the list is tried in order until one address connects and, for https,
 * completes its TLS handshake. Failures travel back as Result errors whose text names the URL or
 * address concerned. The line reader then works on the opened stream and keeps its own buffer
 * between calls, so one reader has to serve a stream for as long as lines are wanted from it.
 */
#include "control_link.h"

#include <openssl/x509v3.h>

#include "meshproto/address_text.h"
#include "net.h"
#include "server_pin.h"

namespace meshnet {

meshproto::Result<ControlURL> parseControlURL(const std::string& url) {
  ControlURL u;
  u.text = url;
  std::string_view rest(url);
  if (rest.starts_with("https://")) {
    u.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return meshproto::fail("control URL " + url + ": want http://HOST:PORT or https://HOST:PORT");
  }
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return meshproto::fail("control URL " + url + ": no host");
  std::string_view host = rest, port;
  if (rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return meshproto::fail("control URL " + url + ": missing ']'");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return meshproto::fail("control URL " + url + ": bad host");
      port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  u.host = std::string(host);
  u.port = u.tls ? 443 : 80;
  if (!port.empty()) {
    auto p = meshproto::parsePort(port);
    if (!p) return meshproto::fail("control URL " + url, p.error());
    u.port = *p;
  }
  // The earlier check sees only a wholly empty rest; ":8080" and "[]" get past it and are caught
  // here.
  if (u.host.empty()) return meshproto::fail("control URL " + url + ": no host");
  return u;
}

// One bad entry in the given list fails the whole call. Given entries need a port of their own, as
// the URL's port is used only for the lookup.
meshproto::Result<std::vector<net::SockAddr>> controlAddresses(
    const ControlURL& url, const std::vector<std::string>& given) {
  if (given.empty()) return net::resolveStream(url.host, url.port);
  std::vector<net::SockAddr> out;
  for (const auto& text : given) {
    auto a = net::parseIPPort(text);
    if (!a) return meshproto::fail("control server address " + text + ": " + a.error().message);
    out.push_back(*a);
  }
  return out;
}

// With [A, B, C], starting after B gives [C, A, B]; starting after C wraps round and leaves [A, B,
// C]. The order around the circle is kept, so no address is lost.
void startFrom(std::vector<net::SockAddr>& addrs, const net::SockAddr& at, bool after) {
  auto it = std::find(addrs.begin(), addrs.end(), at);
  if (it == addrs.end()) return;
  if (after && ++it == addrs.end()) it = addrs.begin();
  std::rotate(addrs.begin(), it, addrs.end());
}

namespace {

// Makes one attempt at one address. The two limits differ on purpose: connectLimit bounds only the
// TCP connect, while the TLS handshake may use all of limit.
meshproto::Result<std::unique_ptr<Stream>> openAt(const ControlURL& url, const net::SockAddr& addr,
                                                  SSL_CTX* ctx, const Limit& connectLimit,
                                                  const Limit& limit) {
  const std::string where = "dial tcp " + net::formatAddr(addr) + ": ";
  auto fd = net::startConnect(addr);
  if (!fd) return meshproto::fail(where + fd.error().message);
  if (auto done = net::finishConnect(fd->get(), connectLimit); !done) {
    return meshproto::fail(where + done.error().message);
  }
  if (!url.tls) return std::make_unique<Stream>(std::move(*fd), nullptr);
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) return meshproto::fail("tls: cannot make a session");
  attachSocket(ssl, fd->get());
  SSL_set_connect_state(ssl);
  // The server name extension carries DNS names only, so it is left out when the host is an IP
  // address.
  if (!meshproto::canonicalIP(url.host)) {
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(url.host.c_str()));
  }
  // Ties the certificate check to the URL's host. A valid chain alone would also fit a certificate
  // issued for some other host.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (meshproto::canonicalIP(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
  }
  auto s = std::make_unique<Stream>(std::move(*fd), ssl);
  if (auto h = s->handshake(limit); !h) {
    long v = SSL_get_verify_result(ssl);
    // The pin's refusal comes first because its words are more exact than the general verification
    // error, which in turn goes before the bare handshake error.
    if (std::string pinned = pinRefusal(ssl, url.text); !pinned.empty())
      return meshproto::fail(pinned);
    if (v != X509_V_OK) {
      return meshproto::fail("control server " + url.text + ": certificate not trusted: " +
                             X509_verify_cert_error_string(v) + untrustedHint(v));
    }
    return meshproto::fail("control server " + url.text + ": " + h.error().message);
  }
  return s;
}

}  // namespace

meshproto::Result<OpenedControl> openControl(const ControlURL& url,
                                             const std::vector<net::SockAddr>& addrs, SSL_CTX* ctx,
                                             const Limit& limit,
                                             const std::function<void(const std::string&)>& log) {
  if (addrs.empty())
    return meshproto::fail("dial tcp " + meshproto::joinEndpoint(url.host, url.port) +
                           ": no addresses");
  std::string why;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    // Each address but the last gets at most kAddressConnectWait to connect. With 10 s left and
    // three silent addresses, the first two take 2 s each and the last has the remaining 6 s.
    Limit connectLimit = limit;
    if (i + 1 < addrs.size()) {
      connectLimit.deadline =
          std::min(limit.deadline, std::chrono::steady_clock::now() + kAddressConnectWait);
    }
    auto s = openAt(url, addrs[i], ctx, connectLimit, limit);
    if (s) return OpenedControl{std::move(*s), addrs[i]};
    // Servers of one network that present one certificate fail alike: the
    // reason is told once.
    if (why.find(s.error().message) == std::string::npos) {
      if (!why.empty()) why += "; ";
      why += s.error().message;
    }
    // Once the shared limit has passed, further addresses could only fail too, so the reasons
    // gathered so far are returned.
    if (limit.expired()) break;
    if (log && i + 1 < addrs.size()) {
      log(s.error().message + "; trying " + net::formatAddr(addrs[i + 1]));
    }
  }
  return meshproto::fail(why);
}

// Loops until the buffer holds a newline, then cuts one line off the front. From "ab\ncd" it
// returns "ab" and keeps "cd" for the next call.
meshproto::Result<std::string> LineReader::next(const Limit& limit) {
  for (;;) {
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // The bytes that remain have not been searched from their new start and may hold another
      // whole line, so the scan begins at 0 again.
      scanned_ = 0;
      return line;
    }
    // Everything up to here has no newline; the next search skips it, which keeps a long line that
    // arrives in many chunks from being searched over and over.
    scanned_ = buf_.size();
    // At this point the buffer is one unfinished line. The bound of 64 MiB is tested before a
    // read, so the buffer can exceed it by up to one chunk.
    if (buf_.size() > (64u << 20)) return meshproto::fail("control message too long");
    char chunk[16384];
    auto n = s_.readSome(std::as_writable_bytes(std::span(chunk)), limit);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return meshproto::fail("control connection closed");
    buf_.append(chunk, *n);
  }
}

}  // namespace meshnet
