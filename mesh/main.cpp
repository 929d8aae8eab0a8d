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
//       --control and --authkey.
//   vesk-mesh nc [--socket PATH] HOST PORT
//       Joins standard input and output to a TCP port of a peer, named by its
//       host name, DNS name, first label or mesh address.
//   vesk-mesh status [--socket PATH]
//       Prints this computer and its peers as JSON.
//   vesk-mesh conns [--socket PATH]
//       Lists the forwarded connections: local port, peer, network port,
//       start time (UTC).
//   vesk-mesh version
//       Prints the version.
//
// Exit status: 0 done, 1 a fatal error or no running `up`, 2 a usage or
// option error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mesh/commands.h"
#include "mesh/version.h"

namespace {

struct Command {
  std::string_view word;
  int (*run)(const mesh::Args&);
};

constexpr Command kCommands[] = {
    {"up", mesh::cmdUp},
    {"nc", mesh::cmdNc},
    {"status", mesh::cmdStatus},
    {"conns", mesh::cmdConns},
};

int version(const mesh::Args&) {
  mesh::writeAll(STDOUT_FILENO, std::string("vesk-mesh ") + mesh::kVersion + "\n");
  return 0;
}

int run(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view word = argv[1];
    mesh::Args rest(argv + 2, argv + argc);
    if (word == "version" || word == "--version") return version(rest);
    for (const auto& c : kCommands) {
      if (c.word == word) return c.run(rest);
    }
  }
  mesh::writeAll(STDERR_FILENO,
                 "usage: vesk-mesh up|nc|status|conns|version (see the top of main)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Serving threads may still run: end without tearing down what they use.
  std::_Exit(run(argc, argv));
}
