// One JSON post to the brain's server, and the runner configuration that
// names the server and holds the runner's token.
//
// Thread safety: the helper calls these from its one thread; post() makes a
// new HTTP client every time and keeps nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "jsjson/value.h"

#include "base/result.h"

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
// made or sent, or no response within the limit, is an error; a response of
// any status is a reply.
[[nodiscard]] Result<reply> post(const std::string& url, std::string_view body,
                                 std::chrono::nanoseconds limit);

// The reply's body as JSON, a leading UTF-8 byte-order mark dropped; nothing
// when reading failed or the body is not exactly one JSON value.
[[nodiscard]] jsjson::V* json(const reply& r);

// The whole file parsed as one JSON value; nothing when it can't be read or
// parsed (a byte-order mark included).
[[nodiscard]] jsjson::V* readJSON(const std::string& path);

// The first of VESKPOD_CONFIG, HOME/.config/veskpod/runner.json and
// /etc/veskpod/runner.json that holds an object with a truthy "token";
// nothing when none does. here is not used.
[[nodiscard]] jsjson::V* runnerConfig(const std::string& here, const std::string& home);

// VESKHALL_SERVER, else the configuration's truthy "server" as text, else
// the build's default base URL; every trailing "/" removed. The folders are
// not used.
[[nodiscard]] std::string serverOf(const std::string& here, const std::string& home,
                                   const jsjson::V* config);

}  // namespace trainhelper
