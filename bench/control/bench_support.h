// Pieces the control server's benchmarks share: reading a file and a
// process's CPU time, loopback addresses and sockets, and Ed25519 node keys.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/types.h>

#include <string>

namespace controlbench {

// A file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

// utime + stime of a process, in milliseconds; 0 when it cannot be read.
double cpuMs(pid_t pid);

// 127.0.0.1 with `port`.
sockaddr_in loopbackAddr(int port = 0);

// A TCP socket bound to 127.0.0.1 on a port the kernel picked.
struct BoundLoopback {
  int fd = -1;
  int port = 0;
};
BoundLoopback bindLoopback();

// A fresh Ed25519 key.
class NodeKey {
 public:
  NodeKey();
  ~NodeKey();
  NodeKey(const NodeKey&) = delete;
  NodeKey& operator=(const NodeKey&) = delete;
  std::string raw() const;  // the 32 bytes of the public key
  std::string publicHex() const;
  std::string sign(const std::string& message) const;  // 64 raw bytes
  std::string signHex(const std::string& message) const;

 private:
  EVP_PKEY* pkey_;
};

}  // namespace controlbench
