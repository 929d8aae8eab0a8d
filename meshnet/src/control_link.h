// Connections to the control server: the URL, opening a connection (plain for
// http://, TLS checked against the system's trust store or a pinned
// certificate for https://), and a reader of newline-delimited messages on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "meshnet/limit.h"
#include "meshnet/result.h"
#include "stream.h"
#include "tls.h"

namespace meshnet {

struct ControlURL {
  bool tls = false;
  std::string host;  // without brackets
  int port = 0;
  std::string text;  // as given
};

Result<ControlURL> parseControlURL(const std::string& url);

// Opens one connection to the control server under the limit; ctx is used for
// https (may be null for http).
Result<std::unique_ptr<Stream>> openControl(const ControlURL& url, SSL_CTX* ctx,
                                            const Limit& limit);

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
  Result<std::string> next(const Limit& limit);

 private:
  Stream& s_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

}  // namespace meshnet
