/*
 * Picks an operator's command from the command line and runs it. The short commands here check
 * their options, open the store of an existing network, read or change it, and print the outcome;
 * a bad command line leaves through usage() and a later failure through failed(). Options come
 * first because the store's location is worked out from them, again at each step that needs it.
 * Where a running server is told of a change, that happens after the change has succeeded.
 */
#include "control/commands/commands.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "control/admin/admin_actions.h"
#include "control/admin/listings.h"
#include "control/base/crypto.h"
#include "control/base/join_key.h"
#include "control/base/log.h"
#include "control/base/net.h"
#include "control/base/options.h"
#include "control/base/timestamp.h"
#include "control/commands/command_output.h"
#include "control/commands/command_store.h"
#include "control/commands/node_choice.h"
#include "control/store/store.h"
#include "control/store/store_option.h"
#include "control/store/tags_column.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

constexpr const char* kAuthkeyUsage =
    "usage: vesk-mesh-control authkey (--state DIR | --store URL) [--reusable] "
    "[--expires DURATION] [--ephemeral] [--tag TAG]...\n"
    "  prints a new join key (only its digest is kept)\n"
    "  --reusable           any number of nodes may join with it (default: one)\n"
    "  --expires DURATION   refused after this long (90s, 10m, 24h, 7d; default never)\n"
    "  --ephemeral          its nodes leave the network a while after they go offline\n"
    "  --tag TAG            its nodes carry this tag (lower-case letters, digits, '-'); repeat\n"
    "                       for more, at most 16\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";

constexpr const char* kKeysUsage =
    "usage: vesk-mesh-control keys (--state DIR | --store URL) [--json]\n"
    "  lists the join keys: id, kind, uses, creation, expiry, state and tags (never the keys)\n"
    "  --json               as one JSON array of objects\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";
constexpr const char* kRevokeUsage =
    "usage: vesk-mesh-control revoke (--state DIR | --store URL) ID\n"
    "  refuses the join key with this id from now on (keys lists it as revoked); its nodes\n"
    "  stay\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";
constexpr const char* kNodesUsage =
    "usage: vesk-mesh-control nodes (--state DIR | --store URL) [--json]\n"
    "  lists the nodes: id, name, addresses, online, pending, last seen, tags\n"
    "  --json               as one JSON array of objects\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";
constexpr const char* kApproveUsage =
    "usage: vesk-mesh-control approve (--state DIR | --store URL) ID|NAME\n"
    "  lets a pending node in; it gets its name and addresses now\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";
constexpr const char* kRemoveUsage =
    "usage: vesk-mesh-control remove (--state DIR | --store URL) ID|NAME\n"
    "  takes a node (or a pending one) off the network\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";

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
  // sun_path has a fixed size and must also hold the closing NUL. On Linux it has 108 bytes, so
  // with the 13 of /control.sock the folder may take up to 94; a longer one counts as no server.
  if (!fd.valid() || path.size() >= sizeof sa.sun_path) return out;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // The two seconds bound each wait in recv, not the whole exchange, so a silent server can't hang
  // the command.
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return out;
  // MSG_NOSIGNAL turns a peer that has hung up into an error return; without it SIGPIPE could end
  // the process. Seven is the length of the request with its newline.
  if (::send(fd.get(), "online\n", 7, MSG_NOSIGNAL) != 7) return out;
  std::string text;
  char buf[4096];
  // The reply carries no length, so reading goes on until the server closes. An error or the
  // timeout also ends it, and what came before is kept.
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  // Takes in only lines closed by a newline: "aa\nbb\ncc" gives aa and bb, with start moving from
  // 0 to 3 to 6. The unfinished cc is dropped, so a reply cut short can't add half a key.
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.insert(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The node keys (hex) online: in the database's sessions for PostgreSQL,
// else as the running server on the SQLite store reports them.
Result<std::set<std::string>> onlineNodeKeys(const Options& o, Store& store) {
  auto where = storeLocation(o);
  if (!where) return std::unexpected(where.error());
  // An empty url means the SQLite store, for which the answer comes over the server's socket.
  if (where->url.empty()) return onlineKeys(where->stateDir);
  auto states = store.nodeStates();
  if (!states) return std::unexpected(states.error());
  std::set<std::string> out;
  for (const NodeState& s : *states) {
    // Encoded as cmdNodes encodes the keys it looks up; the set compares text exactly, so both
    // must use the same hex.
    if (s.online) out.insert(hexEncode(s.record.nodeKey));
  }
  return out;
}

}  // namespace

// Leaves the upper limit on plain words to stateOptionsUpTo and adds the lower one. A help request
// skips the count, so that "approve --help" works without an ID.
Result<Options> stateOptions(const Args& args, std::size_t words,
                             const std::set<std::string>& switches,
                             const std::set<std::string>& valued) {
  auto o = stateOptionsUpTo(args, words, switches, valued);
  if (o && !o->help && o->words.size() != words) return fail("missing ID");
  return o;
}

Result<Options> stateOptionsUpTo(const Args& args, std::size_t words,
                                 const std::set<std::string>& switches,
                                 const std::set<std::string>& valued) {
  OptionNames names{valued, switches};
  names.valued.insert("state");
  names.valued.insert("store");
  auto o = parseOptions(args, names, words);
  // Help returns before the store is looked for, so it needs neither --state nor --store.
  if (!o || o->help) return o;
  auto where = storeLocation(*o);
  if (!where) return std::unexpected(where.error());
  // storeLocation can succeed with both parts empty, so the lack of a store has to be caught here.
  if (where->url.empty() && where->stateDir.empty()) {
    return fail("--state DIR (or --store URL) is required");
  }
  return o;
}

// The store of an existing network: the short commands never make one.
Result<std::unique_ptr<Store>> openNetwork(const Options& o) {
  auto where = storeLocation(o);
  if (!where) return std::unexpected(where.error());
  return openStore(*where, false);
}

// Tells a server on the SQLite store that it changed. A server on
// PostgreSQL hears of every change from the database itself.
void pokeAfterChange(const Options& o) {
  // By now the change is in the store, so a location error is dropped rather than reported as a
  // failed command.
  auto where = storeLocation(o);
  if (where && where->url.empty()) poke(where->stateDir);
}

Result<std::string> nodeNamed(Store& store, const std::string& word, bool pendingOnly) {
  auto nodes = store.nodes();
  if (!nodes) return std::unexpected(nodes.error());
  return chooseNode(*nodes, word, pendingOnly);
}

// Checks the kind of key in full before the store is opened, so a wrong duration or tag exits with
// the usage and makes no key.
int cmdAuthkey(const Args& args) {
  auto o = stateOptions(args, 0, {"reusable", "ephemeral"}, {"expires", "tag"});
  if (!o) return usage(o.error().message, kAuthkeyUsage);
  if (o->help) return help(kAuthkeyUsage);
  JoinKeyKind kind;
  kind.reusable = o->has("reusable");
  kind.ephemeral = o->has("ephemeral");
  if (o->values.contains("expires")) {
    auto d = parseDuration(o->get("expires"));
    if (!d) return usage("--expires: " + d.error().message, kAuthkeyUsage);
    // Expiry is an absolute time in Unix seconds. A fraction rounds up: 1500 ms would add 2, not
    // 1, while 90s adds 90. Without --expires the field keeps its default.
    kind.expiresAt = unixNow() + std::chrono::ceil<std::chrono::seconds>(*d).count();
  }
  if (auto it = o->all.find("tag"); it != o->all.end()) {
    // Merging the given tags into an empty list drops repeats, so a shorter result betrays one:
    // "web" given twice leaves 1 tag for 2 values. checkTags sees the merged list and so could not
    // notice the repeat.
    kind.tags = editedTags({}, it->second, {});
    if (kind.tags.size() < it->second.size())
      return usage("--tag: a tag comes twice", kAuthkeyUsage);
    if (auto r = meshproto::checkTags(kind.tags); !r) {
      return usage("--tag: " + r.error().message, kAuthkeyUsage);
    }
  }
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto made = makeJoinKey(**store, kind, localActor());
  if (!made) return failed(made.error().message);
  pokeAfterChange(*o);
  // The id goes to standard error, so that the key is all of standard output.
  std::cerr << "join key id " << made->id << "\n";
  std::cout << made->key << "\n";
  return 0;
}

int cmdKeys(const Args& args) {
  auto o = stateOptions(args, 0, {"json"});
  if (!o) return usage(o.error().message, kKeysUsage);
  if (o->help) return help(kKeysUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto keys = (*store)->joinKeys();
  if (!keys) return failed(keys.error().message);
  std::cout << (o->has("json") ? keysJson(*keys, unixNow()) : keysTable(*keys, unixNow()));
  return 0;
}

// Hands the ID straight to revokeJoinKey, without the name lookup that nodes get. words[0] exists
// because stateOptions asked for exactly one word and a help request has already returned.
int cmdRevoke(const Args& args) {
  auto o = stateOptions(args, 1);
  if (!o) return usage(o.error().message, kRevokeUsage);
  if (o->help) return help(kRevokeUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  if (auto r = revokeJoinKey(**store, o->words[0], localActor()); !r) {
    return failed(r.error().message);
  }
  std::cout << "revoked join key " << o->words[0] << "\n";
  return 0;
}

// Joins four readings by node key: the records, who is online, the last-seen times and the key
// expiries. All four must succeed before anything is listed, so a failure leaves no half list.
// They are read one after another, so a change in between may show in just some of them.
int cmdNodes(const Args& args) {
  auto o = stateOptions(args, 0, {"json"});
  if (!o) return usage(o.error().message, kNodesUsage);
  if (o->help) return help(kNodesUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto nodes = (*store)->nodes();
  if (!nodes) return failed(nodes.error().message);
  auto online = onlineNodeKeys(*o, **store);
  if (!online) return failed(online.error().message);
  auto seen = (*store)->lastSeen();
  if (!seen) return failed(seen.error().message);
  auto expiries = (*store)->keyExpiries();
  if (!expiries) return failed(expiries.error().message);
  std::vector<NodeListing> listed;
  for (NodeRecord& n : *nodes) {
    NodeListing l;
    l.online = online->contains(hexEncode(n.nodeKey));
    // A pending node is given neither a last-seen time nor a key expiry, even if the store has one
    // for its key.
    if (auto it = seen->find(n.nodeKey); it != seen->end() && !n.pending) l.lastSeen = it->second;
    if (auto it = expiries->find(n.nodeKey); it != expiries->end() && !n.pending) {
      l.keyExpires = it->second;
    }
    // Has to come after the lookups above: they read nodeKey and pending from n, whose contents
    // can't be relied on after the move.
    l.record = std::move(n);
    listed.push_back(std::move(l));
  }
  std::cout << (o->has("json") ? nodesJson(listed, unixNow()) : nodesTable(listed));
  return 0;
}

// Looks among pending nodes only, so a node already let in under the same name doesn't make the
// word ambiguous. The name printed is the one approveNode gives back, which may differ from the
// word typed.
int cmdApprove(const Args& args) {
  auto o = stateOptions(args, 1);
  if (!o) return usage(o.error().message, kApproveUsage);
  if (o->help) return help(kApproveUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto id = nodeNamed(**store, o->words[0], true);
  if (!id) return failed(id.error().message);
  auto r = approveNode(**store, *id, localActor());
  if (!r) return failed(r.error().message);
  pokeAfterChange(*o);
  std::cout << "approved " << r->name << " (" << r->id << ")\n";
  return 0;
}

// Looks among pending and admitted nodes alike, so a name carried by one of each is refused and
// the ID is needed.
int cmdRemove(const Args& args) {
  auto o = stateOptions(args, 1);
  if (!o) return usage(o.error().message, kRemoveUsage);
  if (o->help) return help(kRemoveUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto id = nodeNamed(**store, o->words[0], false);
  if (!id) return failed(id.error().message);
  auto r = removeNode(**store, *id, localActor());
  if (!r) return failed(r.error().message);
  pokeAfterChange(*o);
  std::cout << "removed " << r->name << " (" << r->id << ")\n";
  return 0;
}

int controlMain(int argc, char** argv) {
  struct Command {
    const char* name;
    int (*run)(const Args&);
  };
  // A command is reachable only through a row here. Names are compared exactly, case included, and
  // what the command returns is passed on as controlMain's own result.
  static constexpr Command kCommands[] = {
      {"serve", cmdServe},
      {"authkey", cmdAuthkey},
      {"keys", cmdKeys},
      {"revoke", cmdRevoke},
      {"nodes", cmdNodes},
      {"approve", cmdApprove},
      {"remove", cmdRemove},
      {"tag", cmdTag},
      {"policy", cmdPolicy},
      {"issuer", cmdIssuer},
      {"admin-token", cmdAdminToken},
      {"log", cmdLog},
  };
  if (argc < 2) return usage("missing command");
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (name == "version" || name == "--version") {
    // argc is tested first because argv[2] is a null pointer when nothing follows, and a
    // std::string can't be built from that. Other words after the version command are ignored.
    if (argc > 2 && (std::string(argv[2]) == "-h" || std::string(argv[2]) == "--help")) {
      return help("usage: vesk-mesh-control version\n  prints the version\n");
    }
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
