/*
 * Runs the control server's command line: controlMain picks a command by its first word, and the
 * command parses its options, opens the store in the state folder, does its work and returns an
 * exit code. The serve command may create the store and then runs the server until it is told to
 * stop; the others open an existing store from their own process. After authkey, approve and
 * remove have changed the store, they send a message to a Unix socket in the state folder, so that
 * a running server learns of it. The nodes command asks the same socket which nodes are online.
 */
#include "control/commands.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "control/crypto.h"
#include "control/join_key.h"
#include "control/log.h"
#include "control/options.h"
#include "control/self_signed.h"
#include "control/server.h"
#include "control/timestamp.h"

namespace control {

namespace {

// Written by hand, apart from the command table in controlMain, so a new command has to be added
// in both places.
constexpr const char* kUsage =
    "usage:\n"
    "  vesk-mesh-control serve --listen HOST:PORT --state DIR [options]   # runs the server\n"
    "  vesk-mesh-control authkey --state DIR [--reusable] [--expires DURATION] [--ephemeral]\n"
    "                                             # prints a new join key\n"
    "  vesk-mesh-control keys    --state DIR      # lists join keys: id, kind, uses, expiry\n"
    "  vesk-mesh-control revoke  --state DIR ID   # deletes a join key\n"
    "  vesk-mesh-control nodes   --state DIR      # lists nodes: name, addresses, online, pending\n"
    "  vesk-mesh-control approve --state DIR ID   # approves a pending node\n"
    "  vesk-mesh-control remove  --state DIR ID   # removes a node from the network\n"
    "  vesk-mesh-control version                  # prints the version\n"
    "Each command answers -h with its options. Only serve makes a network in DIR.\n";

// The default limits quoted here are copies: readLimits takes the real ones from the initial
// values of ServerOptions, so a default changed there has to be changed here too.
constexpr const char* kServeUsage =
    "usage: vesk-mesh-control serve --listen HOST:PORT --state DIR [options]\n"
    "  --listen HOST:PORT              where nodes connect (port 0: any free one)\n"
    "  --state DIR                     the network's folder; made when missing\n"
    "  --domain NAME                   DNS domain of the nodes (default mesh.internal)\n"
    "  --relay-name NAME               the relay's name in status (default: host name)\n"
    "  --tls-cert FILE --tls-key FILE  serve TLS with this certificate (no pinning)\n"
    "  --tls auto|self-signed|off      without --tls-cert: auto (the default) serves plain\n"
    "                                  TCP on loopback and TLS with DIR/tls-cert.pem (made\n"
    "                                  once, pinned by the nodes through the join keys)\n"
    "                                  elsewhere; self-signed: that also on loopback; off:\n"
    "                                  plain TCP everywhere (test networks only)\n"
    "  --allow-loopback-endpoints      pass on loopback endpoints (loopback test networks)\n"
    "  --login-timeout DURATION        time to finish logging in (default 10s)\n"
    "  --max-unauthenticated N         connections of one source not logged in (default 64)\n"
    "  --max-pending N                 nodes waiting for approval (default 1000)\n"
    "  --pending-expiry DURATION       how long a node may wait for approval (default 24h)\n"
    "  --pending-per-minute N          new waiting nodes per source and minute (default 10)\n"
    "  --address-quarantine DURATION   rest of a removed node's addresses (default 24h)\n"
    "  --ephemeral-expiry DURATION     offline time that removes an ephemeral node (default 5m)\n"
    "  --endpoint-interval DURATION    least time between endpoint updates that reach the\n"
    "                                  peers, per node (default 2s)\n"
    "DURATION: a number with ms, s, m, h or d (90s, 24h).\n";

constexpr const char* kAuthkeyUsage =
    "usage: vesk-mesh-control authkey --state DIR [--reusable] [--expires DURATION] "
    "[--ephemeral]\n"
    "  prints a new join key (only its digest is kept)\n"
    "  --reusable           any number of nodes may join with it (default: one)\n"
    "  --expires DURATION   refused after this long (90s, 10m, 24h, 7d; default never)\n"
    "  --ephemeral          its nodes leave the network a while after they go offline\n";

constexpr const char* kKeysUsage =
    "usage: vesk-mesh-control keys --state DIR\n"
    "  lists the join keys: id, kind, uses, creation and expiry (never the keys)\n";
constexpr const char* kRevokeUsage =
    "usage: vesk-mesh-control revoke --state DIR ID\n"
    "  deletes the join key with this id (see keys); its nodes stay\n";
constexpr const char* kNodesUsage =
    "usage: vesk-mesh-control nodes --state DIR\n"
    "  lists the nodes: id, name, addresses, online, pending\n";
constexpr const char* kApproveUsage =
    "usage: vesk-mesh-control approve --state DIR ID\n"
    "  lets a pending node in; it gets its name and addresses now\n";
constexpr const char* kRemoveUsage =
    "usage: vesk-mesh-control remove --state DIR ID\n"
    "  takes a node (or a pending one) off the network\n";

// Returns 2, so that a script can tell a wrong call from an operation that failed, which returns
// 1. The text goes to standard error and leaves standard output to results such as the key that
// authkey prints.
int usage(const std::string& message, const char* text = kUsage) {
  std::cerr << "vesk-mesh-control: " << message << "\n" << text;
  return 2;
}

// Help that was asked for is a success, so it goes to standard output with exit code 0, unlike the
// same text after a wrong call.
int help(const char* text) {
  std::cout << text;
  return 0;
}

int failed(const std::string& message) {
  std::cerr << "vesk-mesh-control: " << message << "\n";
  return 1;
}

// Both poke and onlineKeys build the path here, so the two reach the same socket in the state
// folder.
std::string pokePath(const std::string& dir) {
  return dir + "/control.sock";
}

// Tells a running server that the store changed; no server is fine.
void poke(const std::string& dir) {
  (void)sendUnix(pokePath(dir), "changed\n");
}

// The node keys (hex) that a running server has online; empty without one.
std::set<std::string> onlineKeys(const std::string& dir) {
  // Each early return hands back this empty set, so without a server to answer, the nodes command
  // still works and shows every node as not online.
  std::set<std::string> out;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = pokePath(dir);
  // sun_path is a fixed array that must also hold the closing NUL, hence >= and not >: with 108
  // bytes, as on Linux, a path of 107 characters is the longest accepted.
  if (!fd.valid() || path.size() >= sizeof sa.sun_path) return out;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Bounds each recv to two seconds, so a server that accepts the connection but stays silent does
  // not hold up the command for good. It is a limit per call, not for the whole reply.
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return out;
  if (::send(fd.get(), "online\n", 7, MSG_NOSIGNAL) != 7) return out;
  std::string text;
  char buf[4096];
  // The reply has no length field: it ends when the server closes the connection. A timeout or an
  // error ends the loop as well, and what came in before that is still used.
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  // Only lines closed by a newline count: "ab\ncd\nef" yields ab and cd, while ef is dropped
  // because it may be the first part of a key that was cut off.
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.insert(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Parses the options of the short commands: the caller names its own switches and valued options,
// and --state is added to them. Help returns before the checks below, so -h works without --state.
Result<Options> stateOptions(const Args& args, std::size_t words,
                             const std::set<std::string>& switches = {},
                             const std::set<std::string>& valued = {}) {
  OptionNames names{valued, switches};
  names.valued.insert("state");
  auto o = parseOptions(args, names, words);
  if (!o || o->help) return o;
  if (o->get("state").empty()) return fail("--state DIR is required");
  // Commands that take an ID read words[0] without a test of their own and rely on this one.
  if (o->words.size() != words) return fail("missing ID");
  return o;
}

// The store of an existing network: the short commands never make one.
Result<std::unique_ptr<Store>> openNetwork(const Options& o) {
  return openSqliteStore(o.get("state"), false);
}

std::chrono::milliseconds deadAfter() {
  // A test setting: how long a silent connection lives (default 30 s).
  const char* v = std::getenv("VESK_MESH_CONTROL_DEAD_MS");
  // strtol reads the leading digits and gives 0 when there are none, so "abc", "0" and negative
  // values fall through to the default, as an unset or empty variable does.
  if (v != nullptr && *v != '\0') {
    long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(30000);
}

// Many nodes each hold a connection: lift the soft limit on descriptors.
void raiseFileLimit() {
  rlimit rl{};
  // A process may raise its soft limit up to the hard one without extra rights. If either call
  // fails, the server simply goes on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// An option that was not given returns the fallback, which readLimits takes from the ServerOptions
// field itself, so such a field keeps its default.
Result<std::size_t> countOption(const Options& o, const std::string& name, std::size_t fallback) {
  if (!o.values.contains(name)) return fallback;
  const std::string v = o.get(name);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that does not fit, so "12x" gives 12 with end before
  // the x; comparing end with the end of the text refuses it. A minus sign or a number too large
  // for size_t is reported through ec.
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
    return fail("--" + name + " wants a whole number above 0, not " + v);
  }
  return n;
}

// D follows from the fallback, so the result has the unit of the field it is meant for. The cast
// rounds toward zero: 1500ms becomes 1 where D is seconds.
template <typename D>
Result<D> durationOption(const Options& o, const std::string& name, D fallback) {
  if (!o.values.contains(name)) return fallback;
  auto d = parseDuration(o.get(name));
  if (!d) return fail("--" + name, d.error());
  return std::chrono::duration_cast<D>(*d);
}

// The limits of `serve`, from its options.
Result<void> readLimits(const Options& o, ServerOptions& so) {
  // All options are parsed into locals before the first field of `so` is written, so after an
  // error the caller's options are unchanged.
  auto login = durationOption(o, "login-timeout", so.loginTimeout);
  auto unauth = countOption(o, "max-unauthenticated", so.maxUnauthenticated);
  auto maxPending = countOption(o, "max-pending", so.pending.max);
  auto expiry = durationOption(o, "pending-expiry", std::chrono::seconds(so.pending.expirySeconds));
  auto perMinute = countOption(o, "pending-per-minute", so.pendingPerMinute);
  auto quarantine = durationOption(o, "address-quarantine", so.addressQuarantine);
  auto ephemeral = durationOption(o, "ephemeral-expiry", so.ephemeralAfter);
  auto interval = durationOption(o, "endpoint-interval", so.endpointInterval);
  // Gathers a pointer to each error, null where the option was fine, and returns the first one.
  // With several bad options only the earliest in this list is reported.
  for (const Error* e :
       {login ? nullptr : &login.error(), unauth ? nullptr : &unauth.error(),
        maxPending ? nullptr : &maxPending.error(), expiry ? nullptr : &expiry.error(),
        perMinute ? nullptr : &perMinute.error(), quarantine ? nullptr : &quarantine.error(),
        ephemeral ? nullptr : &ephemeral.error(), interval ? nullptr : &interval.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  so.loginTimeout = *login;
  so.maxUnauthenticated = *unauth;
  so.pending.max = *maxPending;
  so.pending.expirySeconds = expiry->count();
  so.pendingPerMinute = *perMinute;
  so.addressQuarantine = *quarantine;
  so.ephemeralAfter = *ephemeral;
  so.endpointInterval = *interval;
  return {};
}

// What `--tls` and the listen address make of TLS: the files to serve (none:
// plain TCP) and whether they are the server's own, pinned certificate.
struct TlsChoice {
  // Both paths are set or both are empty: cmdServe refuses one without the other before it calls
  // chooseTls.
  std::string cert, key;
  bool selfSigned = false;
};

// A given certificate decides first and needs no look at the listen address. Otherwise the mode
// and the host decide: auto gives plain TCP on a loopback host and the server's own certificate on
// any other, self-signed gives that certificate on both.
Result<TlsChoice> chooseTls(const Options& o, const ServerOptions& so) {
  TlsChoice t{o.get("tls-cert"), o.get("tls-key")};
  const std::string mode = o.values.contains("tls") ? o.get("tls") : "auto";
  if (mode != "auto" && mode != "self-signed" && mode != "off") {
    return fail("--tls wants auto, self-signed or off, not " + mode);
  }
  if (!t.cert.empty()) {
    // An explicit "--tls auto" passes together with a certificate, because it cannot be told from
    // the default here; the other two modes contradict a given certificate.
    if (mode != "auto") return fail("--tls " + mode + " does not go with --tls-cert");
    return t;
  }
  auto hp = splitHostPort(so.listen);
  if (!hp) return std::unexpected(hp.error());
  // No certificate was given at this point, so t still has empty paths, which callers read as
  // plain TCP.
  if (mode == "off" || (mode == "auto" && isLoopbackHost(hp->host))) return t;
  auto files = ensureSelfSigned(so.stateDir, hp->host);
  if (!files) return std::unexpected(files.error());
  return TlsChoice{files->cert, files->key, true};
}

}  // namespace

// Works in a fixed order: all options are checked first, so a wrong call returns before the store
// is opened; then come the signals, the store, the certificate and its pin, and last the server,
// which needs all of them.
int cmdServe(const Args& args) {
  OptionNames names{
      {"listen", "state", "domain", "relay-name", "tls-cert", "tls-key", "tls", "login-timeout",
       "max-unauthenticated", "max-pending", "pending-expiry", "pending-per-minute",
       "address-quarantine", "ephemeral-expiry", "endpoint-interval"},
      {"allow-loopback-endpoints"}};
  auto o = parseOptions(args, names, 0);
  if (!o) return usage(o.error().message, kServeUsage);
  if (o->help) return help(kServeUsage);
  ServerOptions so;
  so.listen = o->get("listen");
  so.stateDir = o->get("state");
  if (so.listen.empty() || so.stateDir.empty()) {
    return usage("--listen and --state are required", kServeUsage);
  }
  if (o->values.contains("domain")) so.domain = o->get("domain");
  if (so.domain.empty()) return usage("--domain must not be empty", kServeUsage);
  so.relayName = o->get("relay-name");
  // The two are unequal exactly when one option has a value and the other has none.
  if (o->get("tls-cert").empty() != o->get("tls-key").empty()) {
    return usage("--tls-cert and --tls-key go together", kServeUsage);
  }
  if (auto r = readLimits(*o, so); !r) return usage(r.error().message, kServeUsage);
  so.allowLoopbackEndpoints = o->has("allow-loopback-endpoints");
  so.deadAfter = deadAfter();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The signals must be blocked, or their default action would end the process instead of reaching
  // the signalfd. Blocking them before the slow steps also means that a SIGTERM during startup
  // stays pending and can be read from stopFd once the server runs.
  if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return failed("cannot block signals");
  ::signal(SIGPIPE, SIG_IGN);
  Fd stopFd(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopFd.valid()) return failed(std::string("signalfd: ") + std::strerror(errno));
  raiseFileLimit();

  // The `true` allows a new network to be made, which is reserved for this command: openNetwork
  // passes false.
  auto store = openSqliteStore(so.stateDir, true);
  if (!store) return failed(store.error().message);
  auto prefix = (*store)->prefix();
  if (!prefix) return failed(prefix.error().message);
  auto tls = chooseTls(*o, so);
  if (!tls) return failed(tls.error().message);
  so.tlsCert = tls->cert;
  so.tlsKey = tls->key;
  // Stays empty for plain TCP and for a certificate given by option. It is stored even then, which
  // replaces the pin of an earlier self-signed run; otherwise new join keys would go on carrying
  // the pin of a certificate that is no longer served.
  std::string pin;
  if (tls->selfSigned) {
    auto fp = certFingerprint(tls->cert);
    if (!fp) return failed(fp.error().message);
    pin = *fp;
  }
  // The join keys that `authkey` prints carry the pin of this certificate.
  if (auto r = (*store)->setSetting("pin", pin); !r) return failed(r.error().message);
  // The store is moved to the server here, so the prefix and the pin have to be dealt with before,
  // and `store` must not be used after this line.
  auto server = ControlServer::make(so, std::move(*store));
  if (!server) return failed(server.error().message);
  logLine("state " + so.stateDir + ", domain " + so.domain + ", prefix " + *prefix);
  if (tls->selfSigned) {
    logLine("self-signed certificate " + tls->cert + ", SHA-256 fingerprint " + pin +
            " (join keys carry it)");
  }
  // Asks the server for its address instead of printing so.listen, because an option with port 0
  // does not tell which port is in use.
  logLine("listening on " + (*server)->address() +
          (!so.tlsCert.empty() ? " (https, TLS)" : " (http: plain TCP without TLS)"));
  // run() gets the signalfd and returns when the server has stopped or failed. The server is
  // destroyed before the outcome is reported, so "stopped" is logged only after its teardown.
  auto r = (*server)->run(stopFd.get());
  server->reset();
  if (!r) return failed(r.error().message);
  logLine("stopped");
  return 0;
}

// Makes a random secret, stores only its SHA-256 digest with the key's kind and prints the key
// once. A key whose output is lost cannot be shown again, only replaced by a new one.
int cmdAuthkey(const Args& args) {
  auto o = stateOptions(args, 0, {"reusable", "ephemeral"}, {"expires"});
  if (!o) return usage(o.error().message, kAuthkeyUsage);
  if (o->help) return help(kAuthkeyUsage);
  JoinKeyKind kind;
  kind.reusable = o->has("reusable");
  kind.ephemeral = o->has("ephemeral");
  if (o->values.contains("expires")) {
    auto d = parseDuration(o->get("expires"));
    if (!d) return usage("--expires: " + d.error().message, kAuthkeyUsage);
    // Rounds up to whole seconds, so a key does not expire before the time asked for: 1500ms
    // counts as 2 seconds. Rounding down would turn 500ms into 0, a key that is expired at once.
    kind.expiresAt = unixNow() + std::chrono::ceil<std::chrono::seconds>(*d).count();
  }
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  // serve writes this setting at each start, so the key carries the pin as it was when the server
  // last started on this store.
  auto pin = (*store)->setting("pin");
  if (!pin) return failed(pin.error().message);
  auto random = randomBytes(20);
  if (!random) return failed(random.error().message);
  // 20 random bytes become 40 hex digits, so with its prefix the secret is 44 characters long.
  std::string secret = "vmk-" + hexEncode(*random);
  // The digest covers the whole secret including "vmk-", but not the pin, which joinKeyText adds
  // only for the output. Whoever checks a key has to hash exactly this part.
  auto id = (*store)->addJoinKey(sha256Hex(secret), kind);
  if (!id) return failed(id.error().message);
  // The key is stored before the server is told and before it is printed, so a key that a user can
  // see is already in the store.
  poke(o->get("state"));
  std::cout << joinKeyText(secret, *pin) << "\n";
  return 0;
}

int cmdKeys(const Args& args) {
  auto o = stateOptions(args, 0);
  if (!o) return usage(o.error().message, kKeysUsage);
  if (o->help) return help(kKeysUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto keys = (*store)->joinKeys();
  if (!keys) return failed(keys.error().message);
  std::int64_t now = unixNow();
  std::printf("%-12s  %-18s  %-4s  %-20s  %-20s  %s\n", "ID", "KIND", "USES", "CREATED", "EXPIRES",
              "STATE");
  for (const JoinKeyInfo& k : *keys) {
    std::string kindText = k.kind.reusable ? "reusable" : "one-use";
    if (k.kind.ephemeral) kindText += ",ephemeral";
    // An expiry of 0 means never. The second of the expiry itself already counts as expired: with
    // expiresAt 100, a key is usable at 99 and expired at 100.
    bool expired = k.kind.expiresAt != 0 && now >= k.kind.expiresAt;
    // Only a one-use key can be used up; a reusable key with 5 uses stays usable. A key that is
    // both expired and used is shown as expired.
    bool used = !k.kind.reusable && k.uses > 0;
    std::printf("%-12s  %-18s  %-4lld  %-20s  %-20s  %s\n", k.id.c_str(), kindText.c_str(),
                static_cast<long long>(k.uses), rfc3339(k.created).c_str(),
                k.kind.expiresAt == 0 ? "never" : rfc3339(k.kind.expiresAt).c_str(),
                expired ? "expired"
                : used  ? "used"
                        : "usable");
  }
  return 0;
}

// stateOptions has made sure that the ID is there. If the store refuses it, the command prints the
// store's message and returns 1, so the line on standard output appears only after a success.
int cmdRevoke(const Args& args) {
  auto o = stateOptions(args, 1);
  if (!o) return usage(o.error().message, kRevokeUsage);
  if (o->help) return help(kRevokeUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  if (auto r = (*store)->revokeJoinKey(o->words[0]); !r) return failed(r.error().message);
  std::cout << "revoked join key " << o->words[0] << "\n";
  return 0;
}

int cmdNodes(const Args& args) {
  auto o = stateOptions(args, 0);
  if (!o) return usage(o.error().message, kNodesUsage);
  if (o->help) return help(kNodesUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto nodes = (*store)->nodes();
  if (!nodes) return failed(nodes.error().message);
  // The store knows the nodes and the running server knows who is connected, so the list joins the
  // two by the node key in hex. The server is asked after the store was read, so a node that
  // connects in between may already show as online.
  std::set<std::string> online = onlineKeys(o->get("state"));
  std::printf("%-12s  %-24s  %-15s  %-39s  %-6s  %s\n", "ID", "NAME", "IPV4", "IPV6", "ONLINE",
              "PENDING");
  for (const NodeRecord& n : *nodes) {
    bool on = online.contains(hexEncode(n.nodeKey));
    // A pending node shows the name it asks for, and no addresses yet.
    std::printf("%-12s  %-24s  %-15s  %-39s  %-6s  %s\n", n.id.c_str(), n.name.c_str(),
                n.pending ? "-" : n.ipv4.c_str(), n.pending ? "-" : n.ipv6.c_str(),
                on ? "yes" : "no", n.pending ? "yes" : "no");
  }
  return 0;
}

// The store is changed first and the server told second, so that it finds the new state when it
// looks. A failed approval returns before the message and leaves the server undisturbed.
int cmdApprove(const Args& args) {
  auto o = stateOptions(args, 1);
  if (!o) return usage(o.error().message, kApproveUsage);
  if (o->help) return help(kApproveUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto r = (*store)->approve(o->words[0]);
  if (!r) return failed(r.error().message);
  poke(o->get("state"));
  std::cout << "approved " << r->name << " (" << r->id << ")\n";
  return 0;
}

// Follows the same order as cmdApprove. The name and id printed come from the record that remove()
// hands back, so they need no second lookup of a node that is gone.
int cmdRemove(const Args& args) {
  auto o = stateOptions(args, 1);
  if (!o) return usage(o.error().message, kRemoveUsage);
  if (o->help) return help(kRemoveUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto r = (*store)->remove(o->words[0]);
  if (!r) return failed(r.error().message);
  poke(o->get("state"));
  std::cout << "removed " << r->name << " (" << r->id << ")\n";
  return 0;
}

// Help and version are answered before the table is searched, as they need neither a state folder
// nor a store. The table maps the other names to functions that all take the remaining arguments
// and return the exit code.
int controlMain(int argc, char** argv) {
  struct Command {
    const char* name;
    int (*run)(const Args&);
  };
  static constexpr Command kCommands[] = {
      {"serve", cmdServe}, {"authkey", cmdAuthkey}, {"keys", cmdKeys},     {"revoke", cmdRevoke},
      {"nodes", cmdNodes}, {"approve", cmdApprove}, {"remove", cmdRemove},
  };
  if (argc < 2) return usage("missing command");
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (name == "version" || name == "--version") {
    // version has no entry in the table and parses no options, so it has to look for its help
    // switch itself.
    if (argc > 2 && (std::string(argv[2]) == "-h" || std::string(argv[2]) == "--help")) {
      return help("usage: vesk-mesh-control version\n  prints the version\n");
    }
    std::cout << "vesk-mesh-control " << VESK_CONTROL_VERSION << "\n";
    return 0;
  }
  // Holds what follows the command's name: "keys --state d" gives {"--state", "d"}. With argc 2
  // the range is empty, and the test for argc < 2 above keeps it valid.
  Args args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (name == c.name) return c.run(args);
  }
  return usage("unknown command " + name);
}

}  // namespace control
