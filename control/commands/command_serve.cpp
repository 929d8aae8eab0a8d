// vesk-mesh-control serve: its options and limits, the choice of TLS, and
// the server's run until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "control/admin/admin_console.h"
#include "control/base/log.h"
#include "control/base/options.h"
#include "control/commands/command_output.h"
#include "control/commands/commands.h"
#include "control/server/relay/relay_address_check.h"
#include "control/server/self_signed.h"
#include "control/server/server.h"
#include "control/store/store_option.h"
#include "meshproto/address_text.h"

namespace control {

namespace {

constexpr const char* kServeUsage =
    "usage: vesk-mesh-control serve --listen HOST:PORT --state DIR [options]\n"
    "  --listen HOST:PORT              where nodes connect (port 0: any free one)\n"
    "  --state DIR                     the server's folder (the network's database unless\n"
    "                                  --store, TLS files, control socket); made when missing\n"
    "  --store URL                     keep the network in this PostgreSQL database\n"
    "                                  (postgres://...; default $VESK_CONTROL_STORE), which\n"
    "                                  several servers may share; its tables are made or\n"
    "                                  brought up to date at start\n"
    "  --domain NAME                   DNS domain of the nodes (default mesh.internal)\n"
    "  --relay-name NAME               the relay's name in status (default: host name)\n"
    "  --relay-address HOST:PORT       where the network's other servers reach this one's\n"
    "                                  listener (default: the listener's address)\n"
    "  --tls-cert FILE --tls-key FILE  serve TLS with this certificate (no pinning)\n"
    "  --tls auto|self-signed|off      without --tls-cert: auto (the default) serves plain\n"
    "                                  TCP on loopback and TLS with DIR/tls-cert.pem (made\n"
    "                                  once, pinned by the nodes through the join keys)\n"
    "                                  elsewhere; self-signed: that also on loopback; off:\n"
    "                                  plain TCP everywhere (test networks only)\n"
    "  --allow-loopback-endpoints      pass on loopback endpoints (loopback test networks)\n"
    "  --login-timeout DURATION        time to finish logging in (default 10s)\n"
    "  --max-unauthenticated N         connections of one source not logged in (default 64)\n"
    "  --max-unauthenticated-56 N      of one IPv6 /56 (default 256)\n"
    "  --max-unauthenticated-48 N      of one IPv6 /48 (default 1024)\n"
    "  --max-unauthenticated-total N   of all sources, of nodes the server does not know (a\n"
    "                                  newer one closes the oldest; default: a quarter of\n"
    "                                  the open-files limit, at most 8192)\n"
    "  --keyed-reserve N               besides those, of known nodes (default: the same)\n"
    "  --max-pending N                 nodes waiting for approval (default 1000)\n"
    "  --pending-expiry DURATION       how long a node may wait for approval (default 24h)\n"
    "  --pending-per-minute N          new waiting nodes per source and minute (default 10)\n"
    "  --address-quarantine DURATION   rest of a removed node's addresses (default 24h)\n"
    "  --ephemeral-expiry DURATION     offline time that removes an ephemeral node (default 5m)\n"
    "  --node-key-expiry DURATION      life of a node key, from its first login; nodes\n"
    "                                  rotate theirs before (0: never; default 180d)\n"
    "  --endpoint-interval DURATION    least time between endpoint updates that reach the\n"
    "                                  peers, per node (default 2s)\n"
    "  --jwks-refetch DURATION         least time between two fetches of an issuer's keys\n"
    "                                  for a token of an unknown key ID (default 1m)\n"
    "  --metrics HOST:PORT             serve metrics at http://HOST:PORT/metrics (plain HTTP,\n"
    "                                  no authentication: keep it on loopback or a private\n"
    "                                  network)\n"
    "  --admin HOST:PORT               serve the admin API and the console there (plain HTTP\n"
    "                                  on loopback unless --tls-cert or --tls self-signed,\n"
    "                                  else TLS with the server's certificate; tokens from\n"
    "                                  admin-token add)\n"
    "DURATION: a number with ms, s, m, h or d (90s, 24h).\n";

std::chrono::milliseconds deadAfter() {
  // A test setting: how long a silent connection lives (default 30 s).
  const char* v = std::getenv("VESK_MESH_CONTROL_DEAD_MS");
  if (v != nullptr && *v != '\0') {
    // strtol stops at the first character that is no digit and gives 0 for text without a number;
    // 0 and negative values fall through to the default. "500" gives half a second, "abc" the 30
    // seconds.
    long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(30000);
}

// The metrics listener's options: its address, and as a test setting the
// time one request may take.
Result<void> readMetrics(const Options& o, ServerOptions& so) {
  // An absent option and an empty one both read as empty text, so contains tells them apart:
  // absent means no metrics listener, empty is a mistake.
  if (o.values.contains("metrics") && o.get("metrics").empty()) {
    return fail("--metrics wants HOST:PORT");
  }
  so.metricsListen = o.get("metrics");
  const char* v = std::getenv("VESK_MESH_CONTROL_METRICS_REQUEST_MS");
  if (v != nullptr && *v != '\0') {
    long ms = std::strtol(v, nullptr, 10);
    // A value that is no positive number leaves the limit that ServerOptions came with.
    if (ms > 0) so.metricsLimits.requestTimeout = std::chrono::milliseconds(ms);
  }
  return {};
}

// Many nodes each hold a connection: lift the soft limit on descriptors.
void raiseFileLimit() {
  // Raising the soft limit up to the hard one needs no privilege. A failure is ignored and the
  // server runs with the limit it has.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Gives the fallback only when the option is absent; a bad value is an error and does not fall
// back.
Result<std::size_t> countOption(const Options& o, const std::string& name, std::size_t fallback) {
  if (!o.values.contains(name)) return fallback;
  const std::string v = o.get(name);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it can't use, so the end is compared too: "64" passes,
  // "64x" stops early, "-1" and an empty value do not parse, and a number too large for size_t
  // sets ec. 0 is refused as well.
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
    return fail("--" + name + " wants a whole number above 0, not " + v);
  }
  return n;
}

// D comes from the fallback, so each caller gets its limit in the unit of the field it belongs to.
template <typename D>
Result<D> durationOption(const Options& o, const std::string& name, D fallback) {
  if (!o.values.contains(name)) return fallback;
  auto d = parseDuration(o.get(name));
  if (!d) return fail("--" + name, d.error());
  // The cast drops what D can't hold: 1500ms becomes 1 second for a field in seconds and stays
  // 1500 for one in milliseconds.
  return std::chrono::duration_cast<D>(*d);
}

// The limits of `serve`, from its options.
Result<void> readLimits(const Options& o, ServerOptions& so) {
  // The fallback of each option is the value already in so, which makes ServerOptions the one
  // place of the defaults. All options are parsed before the first assignment, so an error leaves
  // so as it was.
  auto login = durationOption(o, "login-timeout", so.loginTimeout);
  auto unauth = countOption(o, "max-unauthenticated", so.maxUnauthenticated);
  auto unauth56 = countOption(o, "max-unauthenticated-56", so.maxUnauthenticated56);
  auto unauth48 = countOption(o, "max-unauthenticated-48", so.maxUnauthenticated48);
  auto unauthTotal = countOption(o, "max-unauthenticated-total", so.maxUnauthenticatedTotal);
  auto reserve = countOption(o, "keyed-reserve", so.keyedReserve);
  auto maxPending = countOption(o, "max-pending", so.pending.max);
  // This field is a bare number of seconds: it is wrapped in a duration for the parser and
  // unwrapped with count() when it is stored.
  auto expiry = durationOption(o, "pending-expiry", std::chrono::seconds(so.pending.expirySeconds));
  auto perMinute = countOption(o, "pending-per-minute", so.pendingPerMinute);
  auto quarantine = durationOption(o, "address-quarantine", so.addressQuarantine);
  auto ephemeral = durationOption(o, "ephemeral-expiry", so.ephemeralAfter);
  auto interval = durationOption(o, "endpoint-interval", so.endpointInterval);
  // "0" alone (no unit) is the word for never.
  auto keyLife = o.values.contains("node-key-expiry") && o.get("node-key-expiry") == "0"
                     ? Result<std::chrono::seconds>(std::chrono::seconds(0))
                     : durationOption(o, "node-key-expiry", so.nodeKeyLife);
  auto refetch = durationOption(o, "jwks-refetch", so.jwksRefetch);
  // Collects a pointer to each error, null where the option was fine, and reports the first in
  // this order. A new limit must be added here as well: the assignments below dereference the
  // results without a test of their own.
  for (const Error* e :
       {login ? nullptr : &login.error(), unauth ? nullptr : &unauth.error(),
        unauth56 ? nullptr : &unauth56.error(), unauth48 ? nullptr : &unauth48.error(),
        unauthTotal ? nullptr : &unauthTotal.error(), reserve ? nullptr : &reserve.error(),
        maxPending ? nullptr : &maxPending.error(), expiry ? nullptr : &expiry.error(),
        perMinute ? nullptr : &perMinute.error(), quarantine ? nullptr : &quarantine.error(),
        ephemeral ? nullptr : &ephemeral.error(), interval ? nullptr : &interval.error(),
        keyLife ? nullptr : &keyLife.error(), refetch ? nullptr : &refetch.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  so.loginTimeout = *login;
  so.maxUnauthenticated = *unauth;
  so.maxUnauthenticated56 = *unauth56;
  so.maxUnauthenticated48 = *unauth48;
  so.maxUnauthenticatedTotal = *unauthTotal;
  so.keyedReserve = *reserve;
  so.pending.max = *maxPending;
  so.pending.expirySeconds = expiry->count();
  so.pendingPerMinute = *perMinute;
  so.addressQuarantine = *quarantine;
  so.ephemeralAfter = *ephemeral;
  so.endpointInterval = *interval;
  so.nodeKeyLife = *keyLife;
  so.jwksRefetch = *refetch;
  return {};
}

// What `--tls` and the listen address make of TLS: the files to serve (none:
// plain TCP) and whether they are the server's own, pinned certificate.
struct TlsChoice {
  // Both are set or both are empty, since cmdServe refuses one option of the pair without the
  // other. An empty cert stands for plain TCP.
  std::string cert, key;
  bool selfSigned = false;
};

// The value of --tls, checked before anything is made.
Result<std::string> tlsMode(const Options& o) {
  const std::string mode = o.values.contains("tls") ? o.get("tls") : "auto";
  if (mode != "auto" && mode != "self-signed" && mode != "off") {
    return fail("--tls wants auto, self-signed or off, not " + mode);
  }
  // An explicit "--tls auto" may stand beside --tls-cert, because auto gives way to a certificate
  // that was given; the other two modes would contradict it. Testing the certificate is enough, as
  // cmdServe has checked the pair before.
  if (mode != "auto" && !o.get("tls-cert").empty()) {
    return fail("--tls " + mode + " does not go with --tls-cert");
  }
  return mode;
}

// The ports of the address options, before anything is opened: the
// listeners may take any free port (0), the relay address is where other
// servers dial. An address without a port is left to the option's own check.
Result<void> checkPorts(const ServerOptions& so, const std::string& admin) {
  // The value is a reference, so the entries must not outlive so and admin; they live only as long
  // as the loop below.
  struct Address {
    const char* option;
    const std::string& value;
    bool zeroMeansAny;
  };
  for (const Address& a :
       {Address{"--listen", so.listen, true}, Address{"--relay-address", so.relayAddress, false},
        Address{"--metrics", so.metricsListen, true}, Address{"--admin", admin, true}}) {
    // Empty means that the option was not given, which is fine for the relay, metrics and admin
    // addresses; cmdServe has already refused an empty --listen.
    if (a.value.empty()) continue;
    auto hp = splitHostPort(a.value);
    if (!hp) continue;
    // Port 0 passes for "--listen HOST:0" and fails for "--relay-address HOST:0", since nobody can
    // dial port 0.
    if (auto port = meshproto::parsePort(hp->port, a.zeroMeansAny); !port) {
      return fail(std::string(a.option) + " " + a.value, port.error());
    }
  }
  return {};
}

// Decides in this order: a given certificate wins, then off or auto on loopback means plain TCP,
// and everything else gets the self-signed files of the state folder. So auto on a loopback
// address serves plain TCP, while self-signed on the same address serves TLS.
Result<TlsChoice> chooseTls(const Options& o, const std::string& mode, const ServerOptions& so) {
  // selfSigned stays false here, also for a given certificate, so that cmdServe stores no pin for
  // it.
  TlsChoice t{o.get("tls-cert"), o.get("tls-key")};
  if (!t.cert.empty()) return t;
  auto hp = splitHostPort(so.listen);
  if (!hp) return std::unexpected(hp.error());
  if (mode == "off" || (mode == "auto" && isLoopbackHost(hp->host))) return t;
  // Needs the state folder, so cmdServe calls this only after the folder is there.
  auto files = ensureSelfSigned(so.stateDir, hp->host);
  if (!files) return std::unexpected(files.error());
  return TlsChoice{files->cert, files->key, true};
}

// The admin console's certificate: none with --tls off, nor on loopback
// unless --tls self-signed or --tls-cert asks the server for TLS there too;
// else the server's own (the one it serves nodes with, or the self-signed
// one of the state folder).
Result<CertFiles> adminTls(const std::string& admin, const std::string& mode,
                           const ServerOptions& so, bool certGiven) {
  auto hp = splitHostPort(admin);
  if (!hp) return fail("--admin " + admin, hp.error());
  // A certificate that the nodes' listener got through auto does not count as forced: a loopback
  // console then still speaks plain HTTP.
  const bool forced = mode == "self-signed" || certGiven;
  if (mode == "off" || (isLoopbackHost(hp->host) && !forced)) return CertFiles{};
  // These are the files that chooseTls picked, so cmdServe must have copied them into so before it
  // calls this.
  if (!so.tlsCert.empty()) return CertFiles{so.tlsCert, so.tlsKey};
  // Reached when auto left the nodes' listener on loopback without TLS while the console listens
  // elsewhere: the console gets a certificate although the nodes' side has none.
  return ensureSelfSigned(so.stateDir, hp->host);
}

}  // namespace

// Works in two halves. Everything that can be judged from the command line comes first and ends in
// a usage error (2), before a signal, folder or store is touched; from the signal setup on, errors
// are failures (1). A new option check belongs in the first half.
int cmdServe(const Args& args) {
  OptionNames names{
      {"listen", "state", "store", "domain", "relay-name", "relay-address", "tls-cert", "tls-key",
       "tls", "login-timeout", "max-unauthenticated", "max-pending", "pending-expiry",
       "pending-per-minute", "address-quarantine", "ephemeral-expiry", "endpoint-interval"},
      {"allow-loopback-endpoints"}};
  names.valued.insert({"max-unauthenticated-56", "max-unauthenticated-48",
                       "max-unauthenticated-total", "keyed-reserve"});
  names.valued.insert("metrics");
  names.valued.insert("node-key-expiry");
  names.valued.insert("admin");
  names.valued.insert("jwks-refetch");
  auto o = parseOptions(args, names, 0);
  if (!o) return usage(o.error().message, kServeUsage);
  if (o->help) return help(kServeUsage);
  ServerOptions so;
  so.listen = o->get("listen");
  so.stateDir = o->get("state");
  if (so.listen.empty() || so.stateDir.empty()) {
    return usage("--listen and --state are required", kServeUsage);
  }
  // Assigned only when given, so that the default domain survives; an explicit empty value then
  // fails the next check.
  if (o->values.contains("domain")) so.domain = o->get("domain");
  if (so.domain.empty()) return usage("--domain must not be empty", kServeUsage);
  so.relayName = o->get("relay-name");
  so.relayAddress = o->get("relay-address");
  // Only the shape is tested here; checkPorts looks at the port itself.
  if (!so.relayAddress.empty() && !splitHostPort(so.relayAddress)) {
    return usage("--relay-address wants HOST:PORT", kServeUsage);
  }
  // True when exactly one of the two is missing.
  if (o->get("tls-cert").empty() != o->get("tls-key").empty()) {
    return usage("--tls-cert and --tls-key go together", kServeUsage);
  }
  auto where = storeLocation(*o);
  if (!where) return usage(where.error().message, kServeUsage);
  so.storeInPostgres = !where->url.empty();
  auto mode = tlsMode(*o);
  if (!mode) return usage(mode.error().message, kServeUsage);
  if (auto r = readLimits(*o, so); !r) return usage(r.error().message, kServeUsage);
  so.allowLoopbackEndpoints = o->has("allow-loopback-endpoints");
  so.deadAfter = deadAfter();
  if (auto r = readMetrics(*o, so); !r) return usage(r.error().message, kServeUsage);
  if (o->values.contains("admin") && o->get("admin").empty()) {
    return usage("--admin wants HOST:PORT", kServeUsage);
  }
  const std::string admin = o->get("admin");
  // Must follow readMetrics and the relay assignment, because it reads their addresses out of so.
  if (auto r = checkPorts(so, admin); !r) return usage(r.error().message, kServeUsage);

  sigset_t stop;
  // Blocked signals stay pending and can be read from the signalfd; unblocked, their default
  // action would end the process without the teardown below. Threads inherit the mask of the
  // thread that starts them, so this has to come before the server and the console are made.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return failed("cannot block signals");
  ::signal(SIGPIPE, SIG_IGN);
  // Becomes readable once SIGINT or SIGTERM is pending; run gets it below as its sign to stop.
  // Being non-blocking, a read with no signal waiting returns at once.
  Fd stopFd(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopFd.valid()) return failed(std::string("signalfd: ") + std::strerror(errno));
  // Done before the server is made, because the default of --max-unauthenticated-total depends on
  // the open-files limit: a quarter of 4096 is 1024, while a quarter of 65536 would be 16384 and
  // is held at 8192.
  raiseFileLimit();

  // The SQLite store makes the folder with its database; with PostgreSQL
  // the folder holds only the server's own files.
  if (!where->url.empty() && ::mkdir(so.stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    // A folder that exists already is no error; any other reason, such as a missing parent, ends
    // the start here.
    return failed("state folder " + so.stateDir + ": " + std::strerror(errno));
  }
  // The one opening with true, which may make the network; the later ones pass false and expect to
  // find it. It is done once here, before the server and the console open stores of their own.
  auto store = openStore(*where, true);
  if (!store) return failed(store.error().message);
  // Read now for the log line further down, since this store is closed before that line is
  // written.
  auto prefix = (*store)->prefix();
  if (!prefix) return failed(prefix.error().message);
  // Comes after the store is opened or the folder made, as self-signed files are written to the
  // state folder.
  auto tls = chooseTls(*o, *mode, so);
  if (!tls) return failed(tls.error().message);
  so.tlsCert = tls->cert;
  so.tlsKey = tls->key;
  // Stays empty with plain TCP and with a given certificate, and is stored that way, which tells
  // later starts that nothing was pinned.
  std::string pin;
  if (tls->selfSigned) {
    auto fp = certFingerprint(tls->cert);
    if (!fp) return failed(fp.error().message);
    pin = *fp;
  }
  // The join keys that `authkey` prints carry the pin of this certificate.
  // Nodes pin the one certificate, so every server of a network that shares
  // a store must present the same one.
  auto before = (*store)->setting("pin");
  if (!before) return failed(before.error().message);
  // Silent on a first start and after a run without a pin. A changed pin only warns and the start
  // goes on: with A stored and B served, the log names both and B replaces A below.
  if (!before->empty() && *before != pin) {
    logLine(
        "warning: the store's join keys named the certificate " + *before + ", this server's is " +
        (pin.empty() ? std::string("not self-signed") : pin) +
        "; nodes pinned to the other refuse it. Servers sharing one store must all present the "
        "same certificate (copy tls-cert.pem and tls-key.pem, or use --tls-cert and --tls-key)");
  }
  // Written on every start, even when empty, so the last server to start decides the stored pin.
  if (auto r = (*store)->setSetting("pin", pin); !r) return failed(r.error().message);
  // The arrow passes through the result to the unique_ptr inside, so this closes the store while
  // the result still counts as a success; store must not be dereferenced after it.
  store->reset();  // the server's workers open their own
  // The lambda holds its own copy of the location, so it does not depend on the local variable
  // when it opens a store later.
  auto server = ControlServer::make(so, [at = *where] { return openStore(at, false); });
  if (!server) return failed(server.error().message);
  logLine("state " + so.stateDir + (where->url.empty() ? "" : ", store in PostgreSQL") +
          ", domain " + so.domain + ", prefix " + *prefix);
  if (tls->selfSigned) {
    logLine("self-signed certificate " + tls->cert + ", SHA-256 fingerprint " + pin +
            " (join keys carry it)");
    logLine(
        "a node that joins without a join key (to wait for approval) pins it with "
        "VESK_MESH_CONTROL_PIN=" +
        pin + " in its environment");
  }
  // Said before "listening on", which is the line that callers wait for.
  if (so.storeInPostgres) {  // the servers that share the store relay for each other
    // A listen address that can't be split counts as not being on loopback.
    auto hp = splitHostPort(so.listen);
    // Passes the address the server really uses, whether it was set by option, and whether the
    // listener is on loopback. An empty answer means there is nothing to warn of.
    std::string warning = relayAddressWarning(
        {(*server)->relayAddress(), !so.relayAddress.empty(), hp && isLoopbackHost(hp->host)});
    if (!warning.empty()) logLine(warning);
  }
  // Asks the server for the address instead of printing the option, because with port 0 the real
  // port is known only once the server is made.
  logLine("listening on " + (*server)->address() +
          (!so.tlsCert.empty() ? " (https, TLS)" : " (http: plain TCP without TLS)"));
  // Declared outside the if so that the console lives through the run; it stays null without
  // --admin. An early return below destroys it before the server, the same order as the explicit
  // teardown.
  std::unique_ptr<AdminConsole> console;
  if (!admin.empty()) {
    auto files = adminTls(admin, *mode, so, !o->get("tls-cert").empty());
    if (!files) return failed(files.error().message);
    // The state folder is handed over only with SQLite; with PostgreSQL the console gets an empty
    // text in its place.
    auto started = AdminConsole::start(
        AdminConsoleOptions{admin, files->cert, files->key, (*server)->serverId(),
                            where->url.empty() ? so.stateDir : std::string(), 2},
        [at = *where] { return openStore(at, false); });
    if (!started) return failed(started.error().message);
    console = std::move(*started);
    // An empty certificate path is how adminTls says plain HTTP, so the scheme printed matches
    // what is served.
    logLine("admin console on " + std::string(files->cert.empty() ? "http" : "https") + "://" +
            console->address() + "/");
  }
  // The result is kept and looked at only after the teardown, so the console and then the server
  // are taken down after a failed run too, and "stopped" is logged only when both are gone and the
  // run succeeded.
  auto r = (*server)->run(stopFd.get());
  console.reset();
  server->reset();
  if (!r) return failed(r.error().message);
  logLine("stopped");
  return 0;
}

}  // namespace control
