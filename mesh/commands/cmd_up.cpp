// `vesk-mesh up`: takes the optional doorways' ports (SOCKS, HTTP), the
// metrics' port and the local socket, joins the mesh, opens the port forwards, and serves until
// SIGINT or SIGTERM.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <semaphore>
#include <thread>

#include "mesh/base/flags.h"
#include "mesh/base/key_file.h"
#include "mesh/base/paths.h"
#include "mesh/base/stop_signals.h"
#include "mesh/base/text_forms.h"
#include "mesh/base/version.h"
#include "mesh/commands/commands.h"
#include "mesh/doorways/http/http_doorway.h"
#include "mesh/doorways/socks/socks.h"
#include "mesh/doorways/socks/socks_door.h"
#include "mesh/serve/forward_loop.h"
#include "mesh/serve/forwards.h"
#include "mesh/serve/node_log.h"
#include "mesh/serve/node_metrics.h"
#include "mesh/serve/serve_local.h"
#include "mesh/serve/socket_conn.h"
#include "mesh/serve/standard_log.h"
#include "mesh/serve/task.h"
#include "meshnet/node.h"
#include "meshproto/address_text.h"
#include "meshproto/metrics_http.h"
#include "meshproto/tcp_listen.h"

namespace mesh {

namespace {

constexpr auto kJoinLimit = std::chrono::seconds(120);

// VESK_MESH_ADVERTISE: the comma-separated addresses that peers are told to
// reach this computer at, instead of every interface address (a test of
// several nodes on one computer uses 127.0.0.1).
std::vector<std::string> advertisedAddrs() {
  std::vector<std::string> out;
  std::string text = envOr("VESK_MESH_ADVERTISE");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string addr = text.substr(start, comma - start);
    if (!isIPLiteral(addr)) fatal("vesk-mesh up: VESK_MESH_ADVERTISE: not an IP address: " + addr);
    out.push_back(addr);
    start = comma + 1;
  }
  return out;
}

// VESK_MESH_PORT: the UDP port of the node's peer sessions, so that a
// firewall can open it; unset or empty picks a free one.
int peerSessionPort() {
  std::string text = envOr("VESK_MESH_PORT");
  if (text.empty()) return 0;
  auto port = meshproto::parsePort(text);
  if (!port) fatal("vesk-mesh up: VESK_MESH_PORT: " + port.error().message);
  return *port;
}

// VESK_MESH_LOOPS: the event loops that carry the peer sessions and their
// connections, 1 to 64; unset or empty: one per processor, 4 at most.
int sessionLoops() {
  std::string text = envOr("VESK_MESH_LOOPS");
  if (text.empty()) {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 4u));
  }
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 64)
    fatal("vesk-mesh up: VESK_MESH_LOOPS: want a number from 1 to 64, not " + text);
  return n;
}

struct UpOptions {
  std::string control, state, name, authkey, socket, socks;
  bool verbose = false;
  forwards forward;
};

// Steps 1 and 2: the options, in the order they are defined.
std::expected<void, ParseStop> parseUp(const Args& args, UpOptions& o) {
  FlagSet flags("up");
  flags.text("control", &o.control, envOr("VESK_MESH_CONTROL"), "Vesk's control server URL");
  flags.text("state", &o.state, defaultState(), "folder for this computer's keys and state");
  flags.text("name", &o.name, "", "this computer's name on the network");
  flags.text("authkey", &o.authkey, "",
             "one-use join key (only needed the first time); also VESK_MESH_AUTHKEY");
  flags.text("socket", &o.socket, "", "local socket for nc/status (default STATE/mesh.sock)");
  flags.boolean("verbose", &o.verbose, "print the network library's own log");
  flags.value("forward", &o.forward,
              "PORT=HOST:PORT: a port on this computer's network address leads to a local "
              "address (repeatable)");
  flags.text("socks", &o.socks, "",
             "127.0.0.1:PORT: a local SOCKS5 doorway onto the network (Drenn's engine dials "
             "peers through it)");
  return flags.parse(args);
}

// The folder and its missing parents with mode 0700; an existing folder is
// accepted as it is. The error reads "mkdir PATH: reason".
meshproto::Result<> makeFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return meshproto::fail("mkdir " + path + ": " + sysReason(ENOTDIR));
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = makeFolder(parent.substr(0, slash)); !ok) return ok;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return meshproto::fail("mkdir " + path + ": " + sysReason(err));
  }
  return {};
}

// Step 14: a socket left by an earlier run goes away; a socket on which a
// running up answers, and anything that is not a socket, stay, and the local
// socket cannot be opened. The listener makes the file with mode 0600.
meshproto::Result<meshnet::ListenerPtr> openLocalSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return meshproto::fail("listen unix " + path +
                             ": the file there is not a socket; left in place");
    }
    if (auto live = dialUnix(path)) {
      (*live)->close();
      return meshproto::fail("listen unix " + path +
                             ": another vesk-mesh up answers there; left in place");
    }
    ::unlink(path.c_str());
  }
  return listenUnix(path);
}

// Step 5: --authkey, else VESK_MESH_AUTHKEY, else the file that
// VESK_MESH_AUTHKEY_FILE names; may stay empty.
std::string joinKey(const std::string& given) {
  if (!given.empty()) return given;
  if (std::string key = envOr("VESK_MESH_AUTHKEY"); !key.empty()) return key;
  std::string file = envOr("VESK_MESH_AUTHKEY_FILE");
  if (file.empty()) return "";
  auto key = readKeyFile(file);
  if (!key) fatal("vesk-mesh up: " + key.error().message);
  return *key;
}

// The ID token in the file that VESK_MESH_ID_TOKEN_FILE names; empty
// without the variable.
std::string idToken() {
  std::string file = envOr("VESK_MESH_ID_TOKEN_FILE");
  if (file.empty()) return "";
  auto token = readIdTokenFile(file);
  if (!token) fatal("vesk-mesh up: " + token.error().message);
  return *token;
}

// Like the runtimes of other languages, allow as many open files as the
// system lets this process have: each forwarded connection needs two.
void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

int cmdUp(const Args& args) {
  UpOptions o;
  if (auto ok = parseUp(args, o); !ok) {
    writeAll(STDERR_FILENO, ok.error().text);
    return ok.error().exitCode;
  }
  if (!o.socks.empty()) {
    if (auto ok = loopbackOnly(o.socks); !ok) fatal(ok.error().message);
  }
  // VESK_MESH_HTTP_PROXY and VESK_MESH_METRICS: the HTTP doorway's and the
  // metrics' loopback addresses; unset or empty serves neither.
  const std::string httpProxy = envOr("VESK_MESH_HTTP_PROXY");
  if (!httpProxy.empty()) {
    if (auto ok = httpDoorwayAddress(httpProxy); !ok) fatal("vesk-mesh up: " + ok.error().message);
  }
  const std::string metricsAt = envOr("VESK_MESH_METRICS");
  if (!metricsAt.empty()) {
    if (auto ok = loopbackOnly(metricsAt, "VESK_MESH_METRICS", "the metrics listener"); !ok) {
      fatal("vesk-mesh up: " + ok.error().message);
    }
  }
  if (o.control.empty() || o.name.empty()) fatal("vesk-mesh up: --control and --name are required");
  o.authkey = joinKey(o.authkey);
  if (o.socket.empty()) o.socket = defaultSocket(o.state);
  if (auto ok = makeFolder(o.state); !ok) fatal(ok.error().message);
  raiseFileLimit();
  // Step 8: signals are blocked before the node can start any thread.
  blockStopSignals();
  meshnet::Config config;
  config.stateDir = o.state;
  config.hostName = o.name;
  config.controlURL = o.control;
  config.authKey = o.authkey;
  config.idToken = idToken();
  config.controlPin = envOr("VESK_MESH_CONTROL_PIN");
  config.endpointAddrs = advertisedAddrs();
  config.udpPort = peerSessionPort();
  config.loops = sessionLoops();
  NodeLog nodeLog;
  config.userLog = nodeLog.notices();
  if (o.verbose) config.libLog = nodeLog.library();
  // Shared with the serving tasks, which may outlive this function.
  auto node = std::make_shared<meshnet::Node>(config);

  std::stop_source stopSource;
  std::stop_token stop = stopSource.get_token();
  StopSignals signals(stopSource);

  // The state folder and the computer's own addresses are taken before the
  // join: one in use stops up here, before a one-use join key is spent or
  // the node registered. The listeners are kept, so that nothing can take
  // them meanwhile.
  if (auto held = node->holdState(); !held) {
    fatal("vesk-mesh: can't join " + o.control + ": " + held.error().message);
  }
  std::shared_ptr<meshnet::Listener> socksListener;
  if (!o.socks.empty()) {
    auto l = listenTCP(o.socks);
    if (!l) fatal("vesk-mesh: SOCKS doorway " + o.socks + ": " + l.error().message);
    socksListener = std::move(*l);
  }
  std::shared_ptr<meshnet::Listener> httpListener;
  if (!httpProxy.empty()) {
    auto l = listenTCP(httpProxy);
    if (!l) fatal("vesk-mesh: HTTP doorway " + httpProxy + ": " + l.error().message);
    httpListener = std::move(*l);
  }
  // Served from before the join, so that a scrape shows it while it lasts.
  std::unique_ptr<meshproto::MetricsHttp> metrics;
  if (!metricsAt.empty()) {
    auto l = meshproto::listenTcp(metricsAt);
    if (!l) fatal("vesk-mesh: metrics " + metricsAt + ": " + l.error().message);
    auto m = meshproto::MetricsHttp::start(
        std::move(*l), [node] { return renderNodeMetrics(node->metrics()); }, {},
        [](const std::string& line) { logLine("vesk-mesh " + line); });
    if (!m) fatal("vesk-mesh: metrics " + metricsAt + ": " + m.error().message);
    metrics = std::move(*m);
    logLine("vesk-mesh: metrics on http://" + metrics->address() + "/metrics");
  }
  auto local = openLocalSocket(o.socket);
  if (!local) fatal("vesk-mesh: local socket " + o.socket + ": " + local.error().message);
  std::shared_ptr<meshnet::Listener> localListener = std::move(*local);
  // Served from now on, so that status shows the join while it lasts.
  auto mesh = std::make_shared<const LocalMesh>(localMesh(node));
  (void)startDetached([stop, mesh, localListener] { serveLocal(stop, mesh, localListener); });

  auto joined = node->up(meshnet::Limit::after(kJoinLimit, stop));
  if (!joined) {
    localListener->close();
    ::unlink(o.socket.c_str());
    if (socksListener) socksListener->close();
    if (httpListener) httpListener->close();
    metrics.reset();
    fatal("vesk-mesh: can't join " + o.control + ": " + joined.error().message);
  }
  logLine("vesk-mesh " + std::string(kVersion) + ": on the network as " + o.name + " " +
          listText(joined->self.addrs));

  // The forwards and the doorway live on the node's event loop: the node
  // closes them when it closes.
  std::vector<meshnet::ListenerPtr> forwardPorts;
  for (const auto& [port, target] : o.forward.table()) {
    auto l = forwardOnLoop(node, port, target);
    if (!l) {
      fatal("vesk-mesh: can't open port " + std::to_string(port) +
            " on the network: " + l.error().message);
    }
    logLine("vesk-mesh: network port " + std::to_string(port) + " → " + target.text);
    forwardPorts.push_back(std::move(*l));
  }

  if (socksListener) {
    logLine("vesk-mesh: SOCKS doorway on " + o.socks);
    if (auto served = serveSocksOnLoop(node, *socksListener); !served) {
      fatal("vesk-mesh: SOCKS doorway " + o.socks + ": " + served.error().message);
    }
  }
  if (httpListener) {
    logLine("vesk-mesh: HTTP doorway on " + httpProxy);
    if (auto served = serveHttpOnLoop(stop, node, *httpListener); !served) {
      fatal("vesk-mesh: HTTP doorway " + httpProxy + ": " + served.error().message);
    }
  }

  std::binary_semaphore stopped(0);
  {
    std::stop_callback wake(stop, [&] { stopped.release(); });
    stopped.acquire();
  }

  localListener->close();
  ::unlink(o.socket.c_str());
  nodeLog.lastLine("vesk-mesh: stopped");
  if (socksListener) socksListener->close();
  if (httpListener) httpListener->close();
  metrics.reset();
  signals.stopCatching();
  node->close();
  return 0;
}

}  // namespace mesh
