// The commands of the access rules: `tag` changes a node's tags, `policy`
// sets, shows and checks the network's access policy.
#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>

#include "control/admin/admin_actions.h"
#include "control/commands/command_output.h"
#include "control/commands/command_store.h"
#include "control/commands/commands.h"
#include "control/store/tags_column.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

constexpr const char* kTagUsage =
    "usage: vesk-mesh-control tag (--state DIR | --store URL) ID|NAME (+TAG | -TAG)...\n"
    "  adds (+TAG) and removes (-TAG) tags of a node; the network's access rules follow at\n"
    "  once on every server and node\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";

// The word counts in these forms are checked in three places: policySet wants 2 words, policyShow
// 1 and policyCheck 4, the subcommand included.
constexpr const char* kPolicyUsage =
    "usage: vesk-mesh-control policy (--state DIR | --store URL) set FILE\n"
    "       vesk-mesh-control policy (--state DIR | --store URL) show\n"
    "       vesk-mesh-control policy (--state DIR | --store URL) check FROM TO PORT\n"
    "  set    checks the policy document in FILE and puts it in force on every server and\n"
    "         node; a bad one is refused with its line and column, the policy in force stays\n"
    "  show   prints the version and the document in force\n"
    "  check  whether node FROM may open a stream to PORT of node TO (names or ids):\n"
    "         exit 0 allowed, 1 denied\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";

// The whole file, at most one byte past the policy's bound (so that the
// parser refuses a longer one).
Result<std::string> readDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path + ": cannot be read");
  std::string text(meshproto::kMaxPolicyBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's eof and fail bits, which is the normal case
  // here; only bad() marks a real read error.
  if (in.bad()) return fail(path + ": cannot be read");
  // Cuts the buffer to the bytes really read, as the rest is NUL padding that would otherwise
  // reach the parser as part of the document.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Finds the full record of a node given by id or name. nodeNamed yields only an id, so the record
// is then looked up in the node list; a node still waiting for approval is refused.
Result<NodeRecord> registeredNode(Store& store, const std::string& word) {
  auto id = nodeNamed(store, word, false);
  if (!id) return std::unexpected(id.error());
  auto nodes = store.nodes();
  if (!nodes) return std::unexpected(nodes.error());
  for (NodeRecord& n : *nodes) {
    if (n.id != *id) continue;
    if (n.pending) return fail("the node " + word + " waits for approval");
    return std::move(n);
  }
  // Reached when the id found above is missing from the list read after it, for example because
  // another process removed the node between the two reads.
  return fail("no node has the id or name " + word);
}

int policySet(const Options& o, Store& store) {
  if (o.words.size() != 2) return usage("policy set takes one FILE", kPolicyUsage);
  const std::string& path = o.words[1];
  auto text = readDocument(path);
  if (!text) return failed(text.error().message);
  // Parsed here only for the check, so that a mistake is reported with the file's path and the
  // store is not touched. The text itself, not the parsed rules, goes to setAccessPolicy.
  if (auto policy = meshproto::parseAccessPolicy(*text); !policy) {
    return failed(path + ": " + policy.error().message);
  }
  auto set = setAccessPolicy(store, *text, localActor());
  if (!set) return failed(set.error().message);
  // Comes after the policy is stored, so that a server which is told of the change can already
  // read the new version.
  pokeAfterChange(o);
  std::cout << "policy version " << set->version << " in force (" << set->rules
            << (set->rules == 1 ? " rule" : " rules") << ")\n";
  return 0;
}

int policyShow(const Options& o, Store& store) {
  if (o.words.size() != 1) return usage("policy show takes no more words", kPolicyUsage);
  auto policy = store.policy();
  if (!policy) return failed(policy.error().message);
  // Version 0 stands for a network without a policy, where everything is allowed; policyCheck
  // tests for the same value.
  if (policy->version == 0) {
    std::cout << "no policy: every node may reach every port of every other node\n";
    return 0;
  }
  std::cout << "version " << policy->version << "\n" << policy->document;
  // The document is printed as stored, and a newline is added only if it lacks one at its end.
  if (!policy->document.ends_with("\n")) std::cout << "\n";
  return 0;
}

// Answers from the stored policy and node records alone, without opening a connection. The exit
// code carries the answer: 0 for allowed, 1 for denied.
int policyCheck(const Options& o, Store& store) {
  if (o.words.size() != 4) return usage("policy check takes FROM TO PORT", kPolicyUsage);
  const std::string& portText = o.words[3];
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // "80x" parses as 80 but leaves end before the x, so it is refused. The range test also makes
  // the later cast to 16 bits lossless; without it 65616 would be checked as port 80.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return usage("bad port " + portText + " (1 to 65535)", kPolicyUsage);
  }
  auto from = registeredNode(store, o.words[1]);
  if (!from) return failed(from.error().message);
  auto to = registeredNode(store, o.words[2]);
  if (!to) return failed(to.error().message);
  auto stored = store.policy();
  if (!stored) return failed(stored.error().message);
  if (stored->version == 0) {
    std::cout << "allowed: the network has no policy\n";
    return 0;
  }
  auto policy = meshproto::parseAccessPolicy(stored->document);
  if (!policy) return failed("the policy in force: " + policy.error().message);
  // The order of the two nodes matters: the first is the one that opens the stream, the second the
  // one that owns the port. Rules can only allow, so finding none means denied.
  auto rule = meshproto::firstAllowingRule(
      policy->rules, meshproto::NodeFacts{from->name, from->tags},
      meshproto::NodeFacts{to->name, to->tags}, static_cast<std::uint16_t>(port));
  if (rule) {
    std::cout << "allowed by rule " << *rule << "\n";
    return 0;
  }
  std::cout << "denied: no rule lets " << from->name << " reach " << to->name << ":" << port
            << "\n";
  return 1;
}

}  // namespace

// The first word names the node and each further one is a change. All changes are checked before
// the store is opened, so one bad word among several leaves the node's tags as they were.
int cmdTag(const Args& args) {
  auto o = stateOptionsUpTo(args, 64);
  if (!o) return usage(o.error().message, kTagUsage);
  if (o->help) return help(kTagUsage);
  if (o->words.size() < 2) return usage("missing ID and +TAG or -TAG", kTagUsage);
  std::vector<std::string> add, remove;
  for (std::size_t i = 1; i < o->words.size(); ++i) {
    const std::string& w = o->words[i];
    // "+web" gives the tag "web", and a lone sign gives an empty one. For an empty word, w[0] is
    // the string's closing NUL, which the sign test below refuses.
    std::string tag = w.size() > 1 ? w.substr(1) : std::string();
    if ((w[0] != '+' && w[0] != '-') || !meshproto::validTag(tag)) {
      return usage("bad tag change " + w +
                       " (+TAG or -TAG; a tag is lower-case letters, digits and '-', at most 63 "
                       "characters)",
                   kTagUsage);
    }
    (w[0] == '+' ? add : remove).push_back(std::move(tag));
  }
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto node = registeredNode(**store, o->words[0]);
  if (!node) return failed(node.error().message);
  // Both lists go in one call, together with the id found above, so a node given by name is not
  // looked up by that name again.
  auto r = editNodeTags(**store, node->id, add, remove, localActor());
  if (!r) return failed(r.error().message);
  pokeAfterChange(*o);
  std::cout << r->name << " (" << r->id << ") tags: " << (r->tags.empty() ? "-" : tagsText(r->tags))
            << "\n";
  return 0;
}

int cmdPolicy(const Args& args) {
  // Four words are the longest form, "check FROM TO PORT". Each subcommand checks its own exact
  // count later.
  auto o = stateOptionsUpTo(args, 4);
  if (!o) return usage(o.error().message, kPolicyUsage);
  if (o->help) return help(kPolicyUsage);
  // Has to come before words[0] is read below.
  if (o->words.empty()) return usage("missing set, show or check", kPolicyUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  const std::string& what = o->words[0];
  if (what == "set") return policySet(*o, **store);
  if (what == "show") return policyShow(*o, **store);
  if (what == "check") return policyCheck(*o, **store);
  return usage("unknown policy command " + what + " (set, show or check)", kPolicyUsage);
}

}  // namespace control
