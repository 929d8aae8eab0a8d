// Test support for the mesh node: temporary folders, child processes, a real
// control server (vesk-mesh-control) on loopback, and nodes joined to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meshnet/node.h"

namespace meshtest {

using namespace std::chrono_literals;

// A folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process; killed (SIGKILL) and reaped on destruction.
class Process {
 public:
  // argv[0] is the program path; stdout and stderr go to the files given
  // (empty: inherited); standard input is a pipe that send() writes to.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                        const std::string& outFile = "",
                                        const std::string& errFile = "");
  ~Process();
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit; the status as waitpid gives it.
  int wait();
  bool send(const std::string& text);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
};

// Runs a program to its end; its standard output, or nothing when it fails.
std::optional<std::string> run(const std::vector<std::string>& argv);
// Runs a command line with /bin/sh; true when it exits with 0.
bool runShell(const std::string& cmd);
// A file's bytes (empty when it cannot be read), and its whole lines (a
// last line without its line feed is left out: it is still being written).
std::string fileText(const std::string& path);
std::vector<std::string> fileLines(const std::string& path);

// Waits until pred() holds, checking every few milliseconds; false on time-out.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 20s);

// vesk-mesh-control serving on a loopback port, with its state in a folder.
// It passes the nodes' loopback endpoints on unless `loopbackEndpoints` is
// false: then nodes on this computer have no direct path to each other and
// their sessions go through the relay.
class ControlServer {
 public:
  explicit ControlServer(const std::string& stateDir, std::vector<std::string> extra = {},
                         bool loopbackEndpoints = true);
  ~ControlServer();
  void start();
  void stop();  // SIGTERM and wait
  void kill();  // SIGKILL and wait
  // https:// when the server was given --tls-cert or --tls self-signed.
  std::string url() const;
  int port() const { return port_; }
  // A new join key; `options` go to `authkey` (--reusable, --expires ...).
  std::string authKey(const std::vector<std::string>& options = {}) const;
  bool approve(const std::string& id) const;
  bool remove(const std::string& id) const;
  std::string nodes() const;

 private:
  std::string state_;
  std::vector<std::string> extra_;
  bool loopbackEndpoints_;
  int port_;
  std::unique_ptr<Process> proc_;
};

const char* controlBinary();

struct NodeSetup {
  std::string name;
  std::string stateDir;
  std::string controlURL;
  std::string authKey;
};

meshnet::Config config(const NodeSetup& setup);
// A node brought up (fails the test on an error).
std::unique_ptr<meshnet::Node> upNode(const NodeSetup& setup, meshnet::Status* st = nullptr);

// Reads until the end of the stream; the bytes, or the error message with
// the prefix "error: ".
std::string readAll(meshnet::Conn& c);

// An echo service on a port of a node until it goes out of scope: each
// stream's bytes come back, and its end ends the reply.
struct EchoService {
  explicit EchoService(meshnet::Node& n, int port = 7);
  ~EchoService();
  meshnet::ListenerPtr l;
  std::jthread t;
};
bool writeAll(meshnet::Conn& c, const std::string& data);
std::string sha256Hex(const std::string& data);

// A SHA-256 digest fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, std::size_t n);
  std::string hex();  // ends the digest

 private:
  void* ctx_;
};

template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts {
      0, 10'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return pred();
}

}  // namespace meshtest
