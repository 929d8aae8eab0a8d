// The admin API as the tests use it: the listener's port from the server's
// log, one request per connection (from a chosen loopback source), and an
// event stream read line by line.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "test_node.h"
#include "test_server.h"

namespace controltest {

// The port of `serve --admin 127.0.0.1:0`, once the server logged it
// (scheme "https" when it serves TLS).
int adminPort(const TestServer& server, const std::string& scheme = "http");

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // by lower-case name
  std::string body;
  json doc;  // the body as JSON, null when it is none
};

struct HttpCall {
  std::string method = "GET";
  std::string path;
  std::string token;  // "Authorization: Bearer TOKEN" when set
  std::string body;
  std::map<std::string, std::string> headers;
  const char* source = "127.0.0.1";
};

[[nodiscard]] inline HttpCall request(std::string method, std::string path, std::string token = "",
                                      std::string body = "") {
  HttpCall c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.token = std::move(token);
  c.body = std::move(body);
  return c;
}

HttpReply http(int port, const HttpCall& call);

// GET /api/v1/events, its head read; next() gives each event's type and data.
class EventStream {
 public:
  EventStream(int port, const std::string& token);
  [[nodiscard]] int status() const { return status_; }
  // The next event for which `holds` is true (others skipped); null when
  // none came within `wait`.
  json until(const std::function<bool(const std::string& type, const json& data)>& holds,
             std::chrono::milliseconds wait = 20s);

 private:
  std::unique_ptr<LineConn> conn_;
  int status_ = 0;
};

}  // namespace controltest
