/*
 * Talks to the admin console over plain loopback sockets, building requests and splitting answers
 * by hand. A test first gets the port from adminPort(), which polls the server's log, then passes
 * it to http() for a single exchange or to EventStream for a connection that stays open. Failures
 * in adminPort() and http() are recorded without stopping the test, so callers go on with port 0
 * or an empty reply.
 */
#include "admin_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

namespace controltest {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string requestText(const HttpCall& call) {
  std::string r = call.method + " " + call.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!call.token.empty()) r += "Authorization: Bearer " + call.token + "\r\n";
  for (const auto& [name, value] : call.headers) r += name + ": " + value + "\r\n";
  // A POST or PUT without a body still states Content-Length: 0, so its end is explicit.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(call.body.size()) +
         "\r\n";
  }
  r += "Connection: close\r\n\r\n" + call.body;
  return r;
}

// The status and headers of a head's text (without its blank line).
int parseHead(const std::string& head, std::map<std::string, std::string>& headers) {
  std::size_t start = head.find("\r\n");
  // The code starts at offset 9, after "HTTP/1.1 "; atoi stops at the next space, so "HTTP/1.1 200
  // OK" gives 200. A head too short gives 0.
  int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  while (start != std::string::npos && start + 2 < head.size()) {
    std::size_t end = head.find("\r\n", start + 2);
    // The last header has no line end, since http() cuts the head before the blank line; npos then
    // takes the rest.
    std::string line = head.substr(start + 2, end == std::string::npos ? end : end - start - 2);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      std::string& slot = headers[lower(line.substr(0, colon))];
      // A repeated header is joined in order of arrival: "a" then "b" is kept as "a, b".
      slot = slot.empty() ? value : slot + ", " + value;
    }
    start = end;
  }
  return status;
}

}  // namespace

int adminPort(const TestServer& server, const std::string& scheme) {
  const std::string marker = "admin console on " + scheme + "://127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = server.log();
    if (auto at = text.find(marker); at != std::string::npos) {
      return std::atoi(text.c_str() + at + marker.size());
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the admin console never started: " << server.log();
  return 0;
}

HttpReply http(int port, const HttpCall& call) {
  LineConn conn(port, call.source);
  conn.sendRaw(requestText(call));
  std::string text = conn.recvBytes(1 << 22);
  HttpReply reply;
  auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << call.method << " " << call.path << ": no answer: " << text;
    return reply;
  }
  reply.status = parseHead(text.substr(0, end), reply.headers);
  reply.body = text.substr(end + 4);
  reply.doc = json::parse(reply.body, nullptr, false);
  // A failed parse yields a discarded value, which is not null, hence the conversion.
  if (reply.doc.is_discarded()) reply.doc = nullptr;
  return reply;
}

EventStream::EventStream(int port, const std::string& token)
    : conn_(std::make_unique<LineConn>(port)) {
  conn_->sendRaw("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                 token + "\r\n\r\n");
  std::string head;
  while (auto line = conn_->recvLine()) {
    // recvLine() leaves the carriage return on, so the blank line ending the head reads as "\r".
    if (*line == "\r") break;
    head += *line + "\n";
  }
  status_ = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
}

// Events passed over are consumed, so a later call cannot find them.
json EventStream::until(const std::function<bool(const std::string&, const json&)>& holds,
                        std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string type;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With under a millisecond left the cast truncates to 0; the wait is kept at 1ms or more.
    auto line = conn_->recvLine(std::max(left, 1ms));
    if (!line) break;
    // The type is kept until its data line arrives.
    if (line->starts_with("event: ")) type = line->substr(7);
    if (line->starts_with("data: ")) {
      json data = json::parse(line->substr(6), nullptr, false);
      if (!data.is_discarded() && holds(type, data)) return data;
    }
  }
  return nullptr;
}

}  // namespace controltest
