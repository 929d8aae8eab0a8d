// The doorway's SOCKS5 handshake: the greeting with its methods, the method
// reply, the request and the negative replies.
//
// Replies, byte for byte (hexadecimal); the bound address of every reply to a
// request is IPv4 0.0.0.0 and its port 0:
//   05 00                          method chosen: no authentication
//   05 FF                          no acceptable method
//   05 00 00 01 00 00 00 00 00 00  succeeded
//   05 04 00 01 00 00 00 00 00 00  host unreachable
//   05 07 00 01 00 00 00 00 00 00  command not supported
//   05 08 00 01 00 00 00 00 00 00  address type not supported
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "mesh/base/text_forms.h"
#include "mesh/doorways/socks/buf_reader.h"
#include "meshnet/conn.h"
#include "meshproto/result.h"

namespace mesh {

namespace socks {

using reply = std::array<std::byte, 10>;

constexpr reply replyOf(unsigned char code) {
  return {std::byte{5}, std::byte{code}, std::byte{0}, std::byte{1}, std::byte{0},
          std::byte{0}, std::byte{0},    std::byte{0}, std::byte{0}, std::byte{0}};
}

inline constexpr reply succeeded = replyOf(0x00);
inline constexpr reply hostUnreachable = replyOf(0x04);
inline constexpr reply commandNotSupported = replyOf(0x07);
inline constexpr reply addressTypeNotSupported = replyOf(0x08);

}  // namespace socks

// Reads the greeting and the request from r, writes the method reply and the
// negative replies to w itself, and gives the request's host and port texts:
// address type 1 as dotted decimal, 3 as the name's bytes (possibly empty), 4
// as the IPv6 text form (an IPv4-mapped address as dotted decimal); the port
// in decimal. Errors: the reader's ("EOF", "unexpected EOF", a read error;
// nothing more is written), "not SOCKS5 (version %d)" (nothing written),
// "client offers no 'no authentication' method" (05 FF written), "only
// CONNECT is supported (command %d)" (also for a request version other than
// 5), "address type %d", or the error of writing 05 00.
[[nodiscard]] meshproto::Result<HostPort> socksRequest(socks::bufReader& r, meshnet::Conn& w);

}  // namespace mesh
