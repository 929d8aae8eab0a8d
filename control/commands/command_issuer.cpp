// `vesk-mesh-control issuer add|list|remove`: the issuers of ID tokens that
// the network trusts. Servers read them from the store at every token join,
// so a change needs no word to a running server.
#include <fstream>
#include <iostream>
#include <set>

#include "control/admin/admin_actions.h"
#include "control/admin/issuer_listings.h"
#include "control/base/options.h"
#include "control/commands/command_output.h"
#include "control/commands/commands.h"
#include "control/identity/jwk.h"
#include "control/store/store.h"
#include "control/store/store_option.h"
#include "control/store/tags_column.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

constexpr const char* kIssuerUsage =
    "usage: vesk-mesh-control issuer add (--state DIR | --store URL) NAME --url ISSUER\n"
    "           --audience AUD [--jwks-file FILE] [--claim KEY=PATTERN]... [--tag TAG]...\n"
    "           [--ephemeral]\n"
    "       vesk-mesh-control issuer list (--state DIR | --store URL) [--json]\n"
    "       vesk-mesh-control issuer remove (--state DIR | --store URL) NAME\n"
    "  issuers of ID tokens (JWTs, RS256 or ES256) that join nodes without a join key\n"
    "  --url ISSUER         the tokens' iss; their keys come from\n"
    "                       ISSUER/.well-known/openid-configuration (https)\n"
    "  --audience AUD       the audience the tokens must name (aud)\n"
    "  --jwks-file FILE     the issuer's key set (JWKS), read now, in place of discovery\n"
    "  --claim KEY=PATTERN  the string claim KEY must match PATTERN (* matches any run);\n"
    "                       every --claim must match\n"
    "  --tag TAG            its nodes carry this tag (lower-case letters, digits, '-'); repeat\n"
    "  --ephemeral          its nodes leave the network a while after they go offline\n"
    "  --json               list as one JSON array of objects\n"
    "  --state DIR          the network's folder (SQLite)\n"
    "  --store URL          the network in a PostgreSQL database instead (postgres://...;\n"
    "                       default: $VESK_CONTROL_STORE)\n";

// Parses for one subcommand, after cmdIssuer has taken the verb out: words counts only what
// follows it, 1 for a NAME and 0 for list. The callers answer every error from here as a usage
// error (status 2), while a store that fails to open later gives status 1.
Result<Options> issuerOptions(const Args& args, std::size_t words,
                              const std::set<std::string>& switches,
                              const std::set<std::string>& valued) {
  // OptionNames takes the valued options first and the switches second, the reverse of this
  // function's parameters. Both are sets of strings, so a mix-up would still compile.
  OptionNames names{valued, switches};
  names.valued.insert({"state", "store"});
  auto o = parseOptions(args, names, words);
  // Help leaves before the checks below, so that "issuer add -h" works without a store or a NAME.
  if (!o || o->help) return o;
  auto where = storeLocation(*o);
  if (!where) return std::unexpected(where.error());
  if (where->url.empty() && where->stateDir.empty()) {
    return fail("--state DIR (or --store URL) is required");
  }
  if (o->words.size() != words) return fail("missing NAME");
  return o;
}

// Looks the location up again but does not test it for being empty; issuerOptions must have
// accepted the same options first.
Result<std::unique_ptr<Store>> openNetwork(const Options& o) {
  auto where = storeLocation(o);
  if (!where) return std::unexpected(where.error());
  return openStore(*where, false);
}

// Reads at most kMaxJwksBytes + 1 bytes and does not refuse a larger file itself: the caller gets
// a text one byte over the bound. An empty file gives an empty text, not an error.
Result<std::string> readJwksFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("--jwks-file " + path + ": can't be read");
  // One byte past the bound tells a file that is too large.
  std::string chunk(kMaxJwksBytes + 1, '\0');
  // A file shorter than the buffer sets the stream's fail bit, which is normal here; gcount tells
  // how much arrived, and the resize drops the zero bytes left over.
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
  return chunk;
}

// Every value of a repeatable option, in order.
std::vector<std::string> every(const Options& o, const std::string& name) {
  // An option that was not given yields an empty list, so a rule without --claim or --tag needs no
  // special case.
  auto it = o.all.find(name);
  return it == o.all.end() ? std::vector<std::string>() : it->second;
}

// The rule that `issuer add`'s command line describes.
Result<IssuerRule> ruleOf(const Options& o) {
  // Only collects what the command line says; issuerRuleOf turns the draft into a rule or an
  // error. words[0] is there because issuerOptions insisted on one word.
  IssuerDraft draft;
  draft.name = o.words[0];
  draft.url = o.get("url");
  draft.audience = o.get("audience");
  if (o.has("jwks-file")) {
    auto jwks = readJwksFile(o.get("jwks-file"));
    if (!jwks) return std::unexpected(jwks.error());
    draft.jwks = std::move(*jwks);
    // Keeps the option and path as text beside the key set, so the draft says where its keys came
    // from.
    draft.jwksFrom = "--jwks-file " + o.get("jwks-file");
  }
  draft.claims = every(o, "claim");
  draft.tags = every(o, "tag");
  draft.ephemeral = o.has("ephemeral");
  return issuerRuleOf(draft);
}

int issuerAdd(const Args& args) {
  auto o = issuerOptions(args, 1, {"ephemeral"}, {"url", "audience", "jwks-file", "claim", "tag"});
  if (!o) return usage(o.error().message, kIssuerUsage);
  if (o->help) return help(kIssuerUsage);
  auto rule = ruleOf(*o);
  // The rule is built before the store is opened, so a bad option or an unreadable key file ends
  // with status 2 and the store untouched.
  if (!rule) return usage(rule.error().message, kIssuerUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  // Past the command line, an error is a plain failure: status 1 without the usage text.
  if (auto r = addIssuer(**store, *rule, localActor()); !r) return failed(r.error().message);
  std::cout << "added issuer " << rule->name << " (" << rule->url << ")\n";
  return 0;
}

int issuerList(const Args& args) {
  auto o = issuerOptions(args, 0, {"json"}, {});
  if (!o) return usage(o.error().message, kIssuerUsage);
  if (o->help) return help(kIssuerUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  auto rules = (*store)->issuers();
  if (!rules) return failed(rules.error().message);
  std::cout << (o->has("json") ? issuersJson(*rules) : issuersTable(*rules));
  return 0;
}

int issuerRemove(const Args& args) {
  auto o = issuerOptions(args, 1, {}, {});
  if (!o) return usage(o.error().message, kIssuerUsage);
  if (o->help) return help(kIssuerUsage);
  auto store = openNetwork(*o);
  if (!store) return failed(store.error().message);
  if (auto r = removeIssuer(**store, o->words[0], localActor()); !r) {
    return failed(r.error().message);
  }
  std::cout << "removed issuer " << o->words[0] << "\n";
  return 0;
}

}  // namespace

int cmdIssuer(const Args& args) {
  // The verb is the first word that is no option's value, so that it may
  // stand after --state DIR as well as before.
  static const std::set<std::string> kValued = {"--state",     "--store", "--url", "--audience",
                                                "--jwks-file", "--claim", "--tag"};
  // Each valued option below must be listed in kValued, or its value would be taken for the verb.
  // With "--state DIR add NAME", index 0 is an option with a value, so the walk moves to index 2
  // and finds add; --json moves it by one.
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with("-")) {
    // Catches help asked for before the verb; after the verb, the subcommand's own parsing handles
    // it.
    if (args[at] == "-h" || args[at] == "--help") return help(kIssuerUsage);
    at += kValued.contains(args[at]) ? 2 : 1;
  }
  // A valued option at the very end moves the index one past the size, hence the comparison with
  // >= and not ==.
  if (at >= args.size()) return usage("missing add, list or remove", kIssuerUsage);
  const std::string verb = args[at];
  // Only the verb is removed, from a copy; options on both sides of it keep their order and reach
  // the subcommand together.
  Args rest = args;
  rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(at));
  if (verb == "add") return issuerAdd(rest);
  if (verb == "list") return issuerList(rest);
  if (verb == "remove") return issuerRemove(rest);
  return usage("unknown issuer command " + verb, kIssuerUsage);
}

}  // namespace control
