// One JSON post to the brain's server, and its reply.
//
// The brain request reaches the network only through a poster, so that a
// test can stand in for the server; httpsPoster() is the real one.
//
// Thread safety: the helper calls these from its one thread; post() makes a
// new HTTP client every time and keeps nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "jsjson/value.h"

namespace trainhelper {

// The result of one post.
struct reply {
  long status = 0;                 // the HTTP status code
  std::string body;                // the body as read, whole or up to a failure
  std::optional<std::string> err;  // the failure that ended reading the body
};

// POSTs body to url with the one header "Content-Type: application/json":
// HTTPS with HTTP/2 whenever the server offers it, no proxy, TLS trust from
// the system's store or SSL_CERT_FILE / SSL_CERT_DIR when set, the whole
// exchange (TLS handshake included) within limit. A request that can't be
// made or sent, or no response within the limit, is an error ("post URL:
// reason", or why libcurl can't be loaded); a response of any status is a
// reply.
[[nodiscard]] Result<reply> post(const std::string& url, std::string_view body,
                                 std::chrono::nanoseconds limit);

// Makes one post as post() above describes; a stand-in gives the reply (or
// error) that a test chose, without any server.
class poster {
 public:
  virtual ~poster() = default;
  [[nodiscard]] virtual Result<reply> send(const std::string& url, std::string_view body,
                                           std::chrono::nanoseconds limit) = 0;
};

// The poster that calls post(); one object for the whole process.
[[nodiscard]] poster& httpsPoster();

// The reply's body as JSON, a leading UTF-8 byte-order mark dropped; nothing
// when reading failed or the body is not exactly one JSON value.
[[nodiscard]] jsjson::V* json(const reply& r);

}  // namespace trainhelper
