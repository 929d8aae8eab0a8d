/*
 * Wraps POSIX calls and OpenSSL's EVP interface for the benchmarks. readFile() also feeds cpuMs(),
 * and loopbackAddr() gives bindLoopback() its address. A NodeKey owns one key pair for its
 * lifetime, and its hex methods encode what raw() and sign() return.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "meshproto/bytes.h"

namespace controlbench {

std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Lets a caller poll for a log that does not exist yet.
  if (fd < 0) return out;
  char buf[4096];
  // Reads to the end without asking for the size, which /proc files report as 0.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

double cpuMs(pid_t pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name start with the third; utime and
  // stime are the 14th and 15th.
  auto close = text.rfind(')');
  // The last parenthesis ends the name even if the name contains one, as in "7 (a)b) S".
  if (close == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Skips ") " and then eleven fields, the 3rd to the 13th; sscanf counts only the two it stores.
  if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &utime, &stime) != 2) {
    return 0;
  }
  // At 100 ticks a second, 250 ticks give 2500 ms.
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

sockaddr_in loopbackAddr(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// The caller owns the socket and must close it.
BoundLoopback bindLoopback() {
  BoundLoopback b;
  b.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopbackAddr();
  socklen_t len = sizeof sa;
  ::bind(b.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(b.fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // getsockname() has replaced port 0 with the kernel's choice.
  b.port = ntohs(sa.sin_port);
  return b;
}

NodeKey::NodeKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

NodeKey::~NodeKey() {
  EVP_PKEY_free(pkey_);
}

std::string NodeKey::raw() const {
  std::string out(32, '\0');
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(pkey_, reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string NodeKey::publicHex() const {
  return meshproto::hexEncode(raw());
}

std::string NodeKey::signHex(const std::string& message) const {
  return meshproto::hexEncode(sign(message));
}

std::string NodeKey::sign(const std::string& message) const {
  std::string sig(64, '\0');
  std::size_t len = 64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null, and signs the whole message in one call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace controlbench
