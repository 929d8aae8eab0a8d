#include "control/commands.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "control/crypto.h"
#include "control/log.h"
#include "control/options.h"
#include "control/server.h"

namespace control {

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  vesk-mesh-control serve --listen HOST:PORT --state DIR [--domain NAME] [--relay-name NAME]\n"
    "                          [--tls-cert FILE --tls-key FILE]\n"
    "  vesk-mesh-control authkey --state DIR      # prints one new one-use join key\n"
    "  vesk-mesh-control version                  # prints the version\n"
    "  vesk-mesh-control nodes   --state DIR      # lists nodes: name, addresses, online, pending\n"
    "  vesk-mesh-control approve --state DIR ID   # approves a pending node\n"
    "  vesk-mesh-control remove  --state DIR ID   # removes a node from the network\n";

int usage(const std::string& message) {
  std::cerr << "vesk-mesh-control: " << message << "\n" << kUsage;
  return 2;
}

int failed(const std::string& message) {
  std::cerr << "vesk-mesh-control: " << message << "\n";
  return 1;
}

std::string pokePath(const std::string& dir) {
  return dir + "/control.sock";
}

// Tells a running server that the store changed; no server is fine.
void poke(const std::string& dir) {
  (void)sendUnix(pokePath(dir), "changed\n");
}

// The node keys (hex) that a running server has online; empty without one.
std::set<std::string> onlineKeys(const std::string& dir) {
  std::set<std::string> out;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = pokePath(dir);
  if (!fd.valid() || path.size() >= sizeof sa.sun_path) return out;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return out;
  if (::send(fd.get(), "online\n", 7, MSG_NOSIGNAL) != 7) return out;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.insert(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

Result<Options> stateOptions(const Args& args, std::size_t words) {
  auto o = parseOptions(args, {"state"}, words);
  if (!o) return o;
  if (o->get("state").empty()) return fail("--state DIR is required");
  if (o->words.size() != words) return fail("missing ID");
  return o;
}

std::chrono::milliseconds deadAfter() {
  // A test setting: how long a silent connection lives (default 30 s).
  const char* v = std::getenv("VESK_MESH_CONTROL_DEAD_MS");
  if (v != nullptr && *v != '\0') {
    long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(30000);
}

// Many nodes each hold a connection: lift the soft limit on descriptors.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int cmdServe(const Args& args) {
  auto o =
      parseOptions(args, {"listen", "state", "domain", "relay-name", "tls-cert", "tls-key"}, 0);
  if (!o) return usage(o.error().message);
  ServerOptions so;
  so.listen = o->get("listen");
  so.stateDir = o->get("state");
  if (so.listen.empty() || so.stateDir.empty()) return usage("--listen and --state are required");
  if (o->values.contains("domain")) so.domain = o->get("domain");
  if (so.domain.empty()) return usage("--domain must not be empty");
  so.relayName = o->get("relay-name");
  so.tlsCert = o->get("tls-cert");
  so.tlsKey = o->get("tls-key");
  if (so.tlsCert.empty() != so.tlsKey.empty()) {
    return usage("--tls-cert and --tls-key go together");
  }
  so.deadAfter = deadAfter();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return failed("cannot block signals");
  ::signal(SIGPIPE, SIG_IGN);
  Fd stopFd(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopFd.valid()) return failed(std::string("signalfd: ") + std::strerror(errno));
  raiseFileLimit();

  auto store = openSqliteStore(so.stateDir);
  if (!store) return failed(store.error().message);
  auto prefix = (*store)->prefix();
  if (!prefix) return failed(prefix.error().message);
  bool tls = !so.tlsCert.empty();
  auto server = ControlServer::make(so, std::move(*store));
  if (!server) return failed(server.error().message);
  logLine("state " + so.stateDir + ", domain " + so.domain + ", prefix " + *prefix);
  logLine("listening on " + (*server)->address() +
          (tls ? " (https, TLS)" : " (http: plain TCP without TLS)"));
  auto r = (*server)->run(stopFd.get());
  server->reset();
  if (!r) return failed(r.error().message);
  logLine("stopped");
  return 0;
}

int cmdAuthkey(const Args& args) {
  auto o = stateOptions(args, 0);
  if (!o) return usage(o.error().message);
  auto store = openSqliteStore(o->get("state"));
  if (!store) return failed(store.error().message);
  auto random = randomBytes(20);
  if (!random) return failed(random.error().message);
  std::string key = "vmk-" + hexEncode(*random);
  if (auto r = (*store)->addJoinKey(sha256Hex(key)); !r) return failed(r.error().message);
  poke(o->get("state"));
  std::cout << key << "\n";
  return 0;
}

int cmdNodes(const Args& args) {
  auto o = stateOptions(args, 0);
  if (!o) return usage(o.error().message);
  auto store = openSqliteStore(o->get("state"));
  if (!store) return failed(store.error().message);
  auto nodes = (*store)->nodes();
  if (!nodes) return failed(nodes.error().message);
  std::set<std::string> online = onlineKeys(o->get("state"));
  std::printf("%-12s  %-24s  %-15s  %-39s  %-6s  %s\n", "ID", "NAME", "IPV4", "IPV6", "ONLINE",
              "PENDING");
  for (const NodeRecord& n : *nodes) {
    bool on = online.contains(hexEncode(n.nodeKey));
    std::printf("%-12s  %-24s  %-15s  %-39s  %-6s  %s\n", n.id.c_str(), n.name.c_str(),
                n.ipv4.c_str(), n.ipv6.c_str(), on ? "yes" : "no", n.pending ? "yes" : "no");
  }
  return 0;
}

int cmdApprove(const Args& args) {
  auto o = stateOptions(args, 1);
  if (!o) return usage(o.error().message);
  auto store = openSqliteStore(o->get("state"));
  if (!store) return failed(store.error().message);
  auto r = (*store)->approve(o->words[0]);
  if (!r) return failed(r.error().message);
  poke(o->get("state"));
  std::cout << "approved " << r->name << " (" << r->id << ")\n";
  return 0;
}

int cmdRemove(const Args& args) {
  auto o = stateOptions(args, 1);
  if (!o) return usage(o.error().message);
  auto store = openSqliteStore(o->get("state"));
  if (!store) return failed(store.error().message);
  auto r = (*store)->remove(o->words[0]);
  if (!r) return failed(r.error().message);
  poke(o->get("state"));
  std::cout << "removed " << r->name << " (" << r->id << ")\n";
  return 0;
}

int controlMain(int argc, char** argv) {
  struct Command {
    const char* name;
    int (*run)(const Args&);
  };
  static constexpr Command kCommands[] = {
      {"serve", cmdServe},     {"authkey", cmdAuthkey}, {"nodes", cmdNodes},
      {"approve", cmdApprove}, {"remove", cmdRemove},
  };
  if (argc < 2) return usage("missing command");
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (name == "version" || name == "--version") {
    std::cout << "vesk-mesh-control " << VESK_CONTROL_VERSION << "\n";
    return 0;
  }
  Args args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (name == c.name) return c.run(args);
  }
  return usage("unknown command " + name);
}

}  // namespace control
