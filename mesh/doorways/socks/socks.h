// The SOCKS5 doorway: a SOCKS5 server on a loopback address of this computer
// through which local programs open TCP connections to peers over the mesh,
// naming a peer by its name or by its mesh address.
//
// The doorway speaks a strict subset of SOCKS5: version 5, the method without
// authentication (00) and the command CONNECT only. Every refusal is answered
// with the reply bytes of that case (see socks_request.h), logged as one line
// "vesk-mesh socks: ...", and the client's connection is closed; the doorway
// goes on accepting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "meshnet/conn.h"
#include "meshnet/limit.h"
#include "meshnet/node.h"
#include "meshproto/result.h"

namespace mesh {

// Checks the --socks text: HOST:PORT whose host is exactly "localhost" or a
// loopback IP literal (127.0.0.0/8, ::1, or an IPv4-mapped 127 address), and
// whose port is a number from 1 to 65535. Errors: the HOST:PORT splitter's
// message, "--socks %s: %v" with the text and the port reader's message, or
// "the SOCKS doorway listens on loopback only, not %q" with the host.
[[nodiscard]] meshproto::Result<> loopbackOnly(const std::string& address);
// The same check for another doorway's address: `setting` stands for
// "--socks" and `doorway` for "the SOCKS doorway" in the errors.
[[nodiscard]] meshproto::Result<> loopbackOnly(const std::string& address,
                                               const std::string& setting,
                                               const std::string& doorway);

// Dials host:port (texts as the client gave them) under a time limit.
using DialFunc = std::function<meshproto::Result<meshnet::ConnPtr>(
    const meshnet::Limit& limit, const std::string& host, const std::string& port)>;

// The doorway's dial function on a node: resolve() the host under the limit,
// then dial "tcp" to the address and the port joined as HOST:PORT (IPv6 in
// square brackets) under the same limit. Gives resolve's or the dial's error.
// The node must outlive the function; safe to call from many threads.
[[nodiscard]] DialFunc meshDial(meshnet::Node& node);

// Receives one log line (without date or newline).
using LogFunc = std::function<void(const std::string& line)>;

struct SocksSettings {
  // Deadline on the client's connection, for reading and writing, from its
  // accept until the success reply has been written.
  std::chrono::milliseconds handshake = std::chrono::seconds(20);
  // Time limit of one call of the dial function (lookup and dial together),
  // also cut short by the stop condition.
  std::chrono::milliseconds dial = std::chrono::seconds(15);
  // Where the doorway's log lines go; empty means the standard log (local
  // date and time in front, on standard error).
  LogFunc log;
};

// The accepting task of the doorway: accepts until accepting fails (at the
// latest when the listener is closed), then returns silently. The listener is
// shared so that up can close it from its own thread while this one accepts;
// serveSocks never closes it. Each connection
// is served on a serving worker (workers.h; without a free one it is closed
// at once), which keeps what it needs (dial function, settings) alive by
// itself, and once dialled is carried by two copying workers (pipe.h);
// `stop` cuts short every dial.
// Runs on the calling thread; start it on a thread of its own.
void serveSocks(std::stop_token stop, std::shared_ptr<meshnet::Listener> listener, DialFunc dial,
                SocksSettings settings = {});

}  // namespace mesh
