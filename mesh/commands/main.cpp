// vesk-mesh keeps this computer on Vesk's private mesh network.
//
//   vesk-mesh up --control URL --name NAME [--authkey KEY] [--state DIR]
//                [--socket PATH] [--forward PORT=HOST:PORT]... [--socks 127.0.0.1:PORT]
//                [--verbose]
//       Joins the network through the control server (the join key is needed
//       only the first time; the identity stays in the state folder, default
//       ~/.vesk-mesh or VESK_MESH_STATE) and serves until SIGINT or SIGTERM:
//       each --forward makes a TCP port of this computer's mesh addresses
//       lead to a local address; --socks opens a SOCKS5 doorway on loopback
//       through which local programs reach peers by name; the local socket
//       (default STATE/mesh.sock or VESK_MESH_SOCKET) answers the commands
//       below. VESK_MESH_CONTROL and VESK_MESH_AUTHKEY stand in for
//       --control and --authkey; VESK_MESH_AUTHKEY_FILE names a file that
//       holds the join key; VESK_MESH_CONTROL_PIN pins the control server's
//       self-signed certificate without a join key. One up at a time per
//       state folder.
//   vesk-mesh nc [--socket PATH] HOST PORT
//       Joins standard input and output to a TCP port of a peer, named by its
//       host name, DNS name, first label or mesh address.
//   vesk-mesh status [--socket PATH]
//       Prints this computer and its peers as JSON.
//   vesk-mesh conns [--socket PATH]
//       Lists the forwarded connections: local port, peer, network port,
//       start time (UTC).
//   vesk-mesh ping [-c N] [--socket PATH] PEER
//       Round trips to a peer over its session, a second apart (N, default 4):
//       one line each with the path (direct IP:PORT, or relay NAME) and the
//       time, a line when the path changed, then a summary. Exit status 0
//       when any reply came, 1 when none did.
//   vesk-mesh netcheck [--socket PATH] [--json]
//       What this computer's network does and why each peer's path is what
//       it is: UDP to the control server, the public endpoint, the NAT's port
//       mapping, IPv6, the relay, and per peer its path, round trip and, when
//       not direct, why; --json prints it as one JSON object.
//   vesk-mesh version
//       Prints the version.
//
// -h or --help after any command (or alone) prints its usage. Exit status:
// 0 done (also when standard output closes early), 1 a fatal error or no
// running `up`, 2 a usage or option error.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mesh/base/version.h"
#include "mesh/commands/commands.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vesk-mesh up|nc|status|conns|ping|netcheck|version (see the top of main)\n";

struct Command {
  std::string_view word;
  int (*run)(const mesh::Args&);
};

constexpr Command kCommands[] = {
    {"up", mesh::cmdUp},       {"nc", mesh::cmdNc},     {"status", mesh::cmdStatus},
    {"conns", mesh::cmdConns}, {"ping", mesh::cmdPing}, {"netcheck", mesh::cmdNetcheck},
};

int version(const mesh::Args&) {
  mesh::writeAll(STDOUT_FILENO, std::string("vesk-mesh ") + mesh::kVersion + "\n");
  return 0;
}

bool isHelp(std::string_view word) {
  return word == "-h" || word == "--h" || word == "-help" || word == "--help";
}

int run(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view word = argv[1];
    mesh::Args rest(argv + 2, argv + argc);
    if (isHelp(word)) {
      mesh::writeAll(STDERR_FILENO, kUsage);
      return 0;
    }
    if (word == "version" || word == "--version") {
      if (!rest.empty() && isHelp(rest[0])) {
        mesh::writeAll(STDERR_FILENO, "usage: vesk-mesh version\n");
        return 0;
      }
      return version(rest);
    }
    for (const auto& c : kCommands) {
      if (c.word == word) return c.run(rest);
    }
  }
  mesh::writeAll(STDERR_FILENO, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`| head -c 10`), a peer or a client that leaves
  // mid-write: a failed write, never the end of the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Serving threads may still run: end without tearing down what they use.
  std::_Exit(run(argc, argv));
}
