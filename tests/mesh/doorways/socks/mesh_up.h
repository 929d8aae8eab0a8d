// A real mesh on this computer for the doorway's end-to-end tests: a
// vesk-mesh-control server and `vesk-mesh up` processes joined to it, each
// logging to a file of its own in a temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace socks_test {

// A started program; stopped with SIGTERM (SIGKILL after 10 s) and waited
// for when destroyed.
class process {
 public:
  // Standard output and standard error go to logPath.
  process(const std::vector<std::string>& argv, const std::string& logPath)
      : program_(argv, logPath) {}
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  bool running() const { return program_.pid() > 0; }
  pid_t pid() const { return program_.pid(); }

 private:
  mesh::testing::Background program_;
};

// The whole text of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
// The first line of the file that contains `part`, waiting for it up to
// `limit`; "" when none came.
std::string waitForLine(const std::string& path, const std::string& part,
                        std::chrono::seconds limit = std::chrono::seconds(30));

class meshNetwork {
 public:
  // Whether the programs were built alongside the tests.
  static bool available();

  struct node {
    std::string name;
    std::string log;
    std::string ipv4, ipv6;  // its mesh addresses from its start-up line
    std::unique_ptr<process> proc;
  };

  // Starts the control server; without loopback endpoints the nodes have
  // no direct path and their sessions go through the server's relay.
  explicit meshNetwork(bool loopbackEndpoints = true);
  ~meshNetwork();
  bool ok() const { return !controlURL_.empty(); }

  // Starts `vesk-mesh up --name NAME` with a fresh join key and the extra
  // arguments, and waits until its log shows `ready` (and its start-up line).
  node& up(const std::string& name, const std::vector<std::string>& extra,
           const std::string& ready);

 private:
  std::string dir_;
  std::string controlURL_;
  std::unique_ptr<process> control_;
  std::list<node> nodes_;
};

// A port on 127.0.0.1 that was free a moment ago.
using mesh::testing::freePort;

}  // namespace socks_test
