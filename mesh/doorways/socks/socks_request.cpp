#include "mesh/doorways/socks/socks_request.h"

#include <string>

#include "mesh/doorways/socks/ip_text.h"

namespace mesh {

namespace {

unsigned char byteAt(const std::string& s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

template <std::size_t N>
std::array<unsigned char, N> bytesOf(const std::string& s) {
  std::array<unsigned char, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = byteAt(s, i);
  return a;
}

// Writes a reply whose failure changes nothing: the connection is given up.
void tell(meshnet::Conn& w, std::span<const std::byte> bytes) {
  (void)w.write(bytes);
}

}  // namespace

meshproto::Result<HostPort> socksRequest(socks::bufReader& r, meshnet::Conn& w) {
  auto greeting = r.readFull(2);
  if (!greeting) return std::unexpected(greeting.error());
  if (byteAt(*greeting, 0) != 5)
    return meshproto::fail("not SOCKS5 (version " + std::to_string(byteAt(*greeting, 0)) + ")");

  auto methods = r.readFull(byteAt(*greeting, 1));
  if (!methods) return std::unexpected(methods.error());
  if (methods->find('\0') == std::string::npos) {
    constexpr std::array<std::byte, 2> noAcceptable{std::byte{5}, std::byte{0xff}};
    tell(w, noAcceptable);
    return meshproto::fail("client offers no 'no authentication' method");
  }
  constexpr std::array<std::byte, 2> noAuth{std::byte{5}, std::byte{0}};
  if (auto wrote = w.write(noAuth); !wrote) return std::unexpected(wrote.error());

  auto head = r.readFull(4);
  if (!head) return std::unexpected(head.error());
  unsigned char command = byteAt(*head, 1);
  if (byteAt(*head, 0) != 5 || command != 1) {
    tell(w, socks::commandNotSupported);
    return meshproto::fail("only CONNECT is supported (command " + std::to_string(command) + ")");
  }

  HostPort target;
  switch (unsigned char type = byteAt(*head, 3)) {
    case 1: {
      auto a = r.readFull(4);
      if (!a) return std::unexpected(a.error());
      target.host = socks::ipv4Text(bytesOf<4>(*a));
      break;
    }
    case 3: {
      auto len = r.readFull(1);
      if (!len) return std::unexpected(len.error());
      auto name = r.readFull(byteAt(*len, 0));
      if (!name) return std::unexpected(name.error());
      target.host = std::move(*name);
      break;
    }
    case 4: {
      auto a = r.readFull(16);
      if (!a) return std::unexpected(a.error());
      target.host = socks::ipv6Text(bytesOf<16>(*a));
      break;
    }
    default:
      tell(w, socks::addressTypeNotSupported);
      return meshproto::fail("address type " + std::to_string(type));
  }

  auto port = r.readFull(2);
  if (!port) return std::unexpected(port.error());
  target.port = std::to_string(unsigned{byteAt(*port, 0)} << 8 | byteAt(*port, 1));
  return target;
}

}  // namespace mesh
