// A request to the admin listener: the head as http_request.h reads it
// (strictly), the headers the API looks at, and a body of a stated length.
// Pure.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace control {

struct AdminRequest {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // after '?', empty when none
  std::map<std::string, std::string> headers;  // by lower-case name; repeats joined by ", "
  std::string body;
  std::string source;  // the client's address, as the audit log names it
  bool keepAlive = true;

  [[nodiscard]] std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  // The value of `name` in the query ("since=1h"), percent-decoded; empty
  // when missing.
  [[nodiscard]] std::string queryValue(std::string_view name) const;
};

struct AdminRequestLimits {
  std::size_t maxHeadBytes = 8192;
  std::size_t maxBodyBytes = 65536;
};

// What the front of a connection's bytes holds.
struct FramedRequest {
  int refusal = 0;       // an HTTP status to answer and close with; 0: none
  std::size_t size = 0;  // bytes of a whole request (head and body); 0: not all here yet
  AdminRequest request;  // when size > 0
};

[[nodiscard]] FramedRequest frameRequest(std::string_view bytes, const AdminRequestLimits& limits);

}  // namespace control
