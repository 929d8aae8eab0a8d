// What the doorway's tests share: a real loopback service to carry to, plain
// POSIX clients, and a doorway served in-process on a loopback listener with
// a dial function that dials this computer's own TCP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mesh/doorways/socks/socks.h"

namespace socks_test {

// Log lines and dial calls of one doorway; shared with its detached threads.
struct recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> logs;
  std::vector<std::string> dials;  // "host|port" as the dial function got them
  std::chrono::milliseconds dialDelay{0};
  // When set, the dial function waits for its limit to end (deadline or
  // stop) and fails with "operation canceled" or "i/o timeout".
  bool dialWaitsForLimit = false;

  void log(const std::string& line);
  // The log lines once there are at least n of them, or after 10 s.
  std::vector<std::string> waitLogs(std::size_t n);
  std::vector<std::string> dialed();
};

// A TCP service on a loopback address: `echo` sends back what it reads and
// half-closes when the client has half-closed; `http` answers one request
// with "HTTP/1.1 200 OK" and the body "through the doorway\n"; `greeter`
// sends "hello", half-closes at once, and keeps what it then reads until the
// client's end of stream (received()).
class loopbackService {
 public:
  enum kind { echo, http, greeter };
  explicit loopbackService(kind k, const std::string& ip = "127.0.0.1");
  ~loopbackService();
  int port() const { return port_; }
  // What greeter connections have read, waiting up to 10 s for `want`.
  std::string received(const std::string& want);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string received_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread accepter_;
};

// A connected TCP socket to ip:port, or -1.
int connectTo(const std::string& ip, int port);
// Writes all of bytes; with halfClose, then ends the sending direction.
void sendAll(int fd, std::string_view bytes, bool halfClose);
// Reads until the end of the stream or an error (a reset included).
std::string readAll(int fd);
// Reads exactly n bytes unless the stream ends first.
std::string readN(int fd, std::size_t n);

std::string bytes(std::initializer_list<int> b);

// A doorway on 127.0.0.1 (a free port) whose dial function knows the name
// "build-7" (any letter case) as 127.0.0.1, dials IP literals unchanged and
// refuses other names with "no computer named %q on this network".
class doorway {
 public:
  explicit doorway(mesh::SocksSettings settings = {});
  ~doorway();
  int port() const { return port_; }
  recorder& rec() { return *rec_; }
  // Raises the stop condition; the doorway goes on accepting.
  void raiseStop() { stop_.request_stop(); }

 private:
  std::shared_ptr<recorder> rec_ = std::make_shared<recorder>();
  std::shared_ptr<meshnet::Listener> listener_;
  std::stop_source stop_;
  std::thread server_;
  int port_ = 0;
};

// A shell command's exit status and standard output.
struct ran {
  int status = -1;
  std::string out;
};
ran run(const std::string& command);

}  // namespace socks_test
