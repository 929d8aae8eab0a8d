// Connections to the control server: the URL, its addresses, opening a
// connection (plain for http://, TLS checked against the system's trust store
// or a pinned certificate for https://), and a reader of newline-delimited
// messages on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meshnet/limit.h"
#include "meshproto/result.h"
#include "net.h"
#include "stream.h"
#include "tls.h"

namespace meshnet {

struct ControlURL {
  bool tls = false;
  std::string host;  // without brackets
  int port = 0;
  std::string text;  // as given
};

meshproto::Result<ControlURL> parseControlURL(const std::string& url);

// Where the control server is reached: each "IP:PORT" of `given`, or, when
// none are given, every address the URL's host has (IPv4 and IPv6). Several
// addresses are several servers of one network.
meshproto::Result<std::vector<net::SockAddr>> controlAddresses(
    const ControlURL& url, const std::vector<std::string>& given);

// addrs turned around to start at `at` (with `after`, at the address after
// it); left as they are when `at` is not among them.
void startFrom(std::vector<net::SockAddr>& addrs, const net::SockAddr& at, bool after);

// How long one address of several may take to accept a connection before
// the next is tried (the last one has all that is left of the limit).
constexpr std::chrono::milliseconds kAddressConnectWait{2000};

struct OpenedControl {
  std::unique_ptr<Stream> stream;
  net::SockAddr addr;  // the address it reached
};

// Opens one connection to the control server under the limit, trying addrs
// in their order until one connects and, for https, passes its check: every
// address is checked against the URL's host. ctx is used for https (may be
// null for http). Each address given up on while others are left is a line
// on `log` (when set).
meshproto::Result<OpenedControl> openControl(
    const ControlURL& url, const std::vector<net::SockAddr>& addrs, SSL_CTX* ctx,
    const Limit& limit, const std::function<void(const std::string&)>& log = {});

// The wait before reaching the control server again after a connection
// failed or was lost: the first wait, then twice the last one up to the most.
constexpr std::chrono::milliseconds kReconnectWaitFirst{250};
constexpr std::chrono::milliseconds kReconnectWaitMost{8000};
inline std::chrono::milliseconds longerReconnectWait(std::chrono::milliseconds last) {
  return std::min(last * 2, kReconnectWaitMost);
}

// Reads lines in chunks from a stream, keeping what follows a line.
class LineReader {
 public:
  explicit LineReader(Stream& s) : s_(s) {}
  // The next line without its newline; an error when the limit passes (what
  // was read so far is kept for the next call) or the stream ends.
  meshproto::Result<std::string> next(const Limit& limit);
  // A whole line is read already: next() gives it without waiting.
  [[nodiscard]] bool hasLine() const { return buf_.find('\n') != std::string::npos; }

 private:
  Stream& s_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

}  // namespace meshnet
