// Small local TCP services for forwards to lead to, served on threads of the
// test process over real loopback sockets.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meshnet/conn.h"

namespace mesh::testing {

class Service {
 public:
  enum class Kind {
    answer,  // reads to the end of the stream, then writes "got " and what it read
    banner,  // writes "hello\n" and ends its sending side, then reads to the end
  };
  explicit Service(Kind kind);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  // Waits for the next text that a banner connection read to its end.
  std::string nextReceived();

 private:
  void serve(meshnet::ConnPtr c);

  Kind kind_;
  std::shared_ptr<meshnet::Listener> listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::vector<std::thread> workers_;
};

}  // namespace mesh::testing
