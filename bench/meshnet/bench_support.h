// What the meshnet benchmarks share: free loopback ports, a command's
// output, and vesk-mesh-control as a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "meshnet/node.h"

namespace bench {

// A port free for TCP on loopback and for UDP on every address: the control
// server takes the UDP port of its listener's number as well.
int freePort();

// What the shell command prints on stdout, without trailing newlines.
std::string runOut(const std::string& cmd);

// A node's settings for a benchmark on this computer: its state in
// dir/name, endpoints on loopback only.
meshnet::Config loopbackNode(const std::string& dir, const std::string& name,
                             const std::string& controlURL, std::string authKey);

// Starts vesk-mesh-control with args (after the program's name), its stderr
// appended to logPath; the child's pid, or -1.
pid_t spawnControl(const std::vector<std::string>& args, const std::string& logPath);

// One control server as a child process on a free loopback port, with its
// state folder and its log beside it (state + ".log"). Stopped with SIGTERM
// and reaped at the latest when this goes.
class ControlServer {
 public:
  // loopbackEndpoints: the server passes nodes' loopback endpoints on.
  ControlServer(const std::string& stateDir, bool loopbackEndpoints);
  ~ControlServer() { stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // True once the server takes TCP connections (within 10 s).
  [[nodiscard]] bool listening() const;
  [[nodiscard]] std::string url() const { return "http://" + listen_; }
  [[nodiscard]] const std::string& listenAddr() const { return listen_; }
  [[nodiscard]] std::string lastLogLine() const;
  // A fresh join key; empty while the server has not made its network yet.
  [[nodiscard]] std::string authkey() const;
  // SIGTERM and reap; nothing once stopped.
  void stop();

 private:
  std::string state_;
  std::string listen_;
  pid_t pid_ = -1;
};

}  // namespace bench
