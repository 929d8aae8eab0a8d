// The doorway alone, without the mesh: serveSocks on 127.0.0.1 (a free
// port, written to PORTFILE) with a dial function that dials the computer's
// own TCP. Beside the mesh figures of socks_bench.sh it shows what the
// doorway itself costs against microsocks.
//
// Usage: socks_local_doorway PORTFILE   (serves until killed)
#include <cstdio>
#include <fstream>
#include <string>

#include "mesh/base/text_forms.h"
#include "mesh/doorways/socks/socks.h"
#include "mesh/serve/socket_conn.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: socks_local_doorway PORTFILE\n");
    return 2;
  }
  auto l = mesh::listenTCP("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "socks_local_doorway: %s\n", l.error().message.c_str());
    return 1;
  }
  std::shared_ptr<meshnet::Listener> listener = std::move(*l);
  auto hp = mesh::splitHostPort(listener->addr());
  std::string portFile = argv[1];
  std::ofstream(portFile + ".tmp") << (hp ? hp->port : "0") << "\n";
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  mesh::DialFunc dial = [](const meshnet::Limit& limit, const std::string& host,
                           const std::string& port) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit.deadline - std::chrono::steady_clock::now());
    return mesh::dialTCP(mesh::joinHostPort(host, port), left);
  };
  std::stop_source never;
  mesh::serveSocks(never.get_token(), listener, dial);
  return 0;
}
