// vesk-mesh-control admin-token and log: the tokens of the admin API and the
// console, and the audit log of every change.
#include <chrono>
#include <iostream>

#include "control/admin/admin_actions.h"
#include "control/base/options.h"
#include "control/base/timestamp.h"
#include "control/commands/command_output.h"
#include "control/commands/commands.h"
#include "control/store/store.h"
#include "control/store/store_option.h"

namespace control {

namespace {

// The second line, "its", is a continuation of this one literal: adjacent string pieces are
// joined, so each piece needs its own newline.
constexpr const char* kAdminTokenUsage =
    "usage: vesk-mesh-control admin-token add|list|revoke (--state DIR | --store URL) [NAME]\n"
    "  add NAME [--read-only]  prints a new token of the admin API and console (only its\n"
    "                          digest is kept); a read-only one sees everything and changes\n"
    "                          nothing\n"
    "  list                    lists the tokens: name, access, creation (never the tokens)\n"
    "  revoke NAME             refuses the token from now on\n"
    "  --state DIR             the network's folder (SQLite)\n"
    "  --store URL             the network in a PostgreSQL database instead (postgres://...;\n"
    "                          default: $VESK_CONTROL_STORE)\n";

constexpr const char* kLogUsage =
    "usage: vesk-mesh-control log (--state DIR | --store URL) [--since DURATION]\n"
    "  prints the audit log: each change with its time, author, source and what it was\n"
    "  --since DURATION        only the changes of this last while (90s, 10m, 24h, 7d)\n"
    "  --state DIR             the network's folder (SQLite)\n"
    "  --store URL             the network in a PostgreSQL database instead (postgres://...;\n"
    "                          default: $VESK_CONTROL_STORE)\n";

// Both commands recognise the error below by its leading "--state" and answer it as a usage error
// with exit status 2; other errors from here end in status 1. Rewording the message so that it
// starts otherwise would change the exit status. The false is where serve passes true: these
// commands work on a network that is already there.
Result<std::unique_ptr<Store>> openExisting(const Options& o) {
  auto where = storeLocation(o);
  if (!where) return std::unexpected(where.error());
  if (where->url.empty() && where->stateDir.empty()) {
    return fail("--state DIR (or --store URL) is required");
  }
  return openStore(*where, false);
}

// Text as long as the column or longer is not cut: it gets one space, so it never runs into the
// next column, though that row shifts right. In a width of 12, "read-only" (9 characters) gets 3
// spaces; a name of 24 characters in a width of 24 takes up 25.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

int listTokens(Store& store) {
  auto tokens = store.adminTokens();
  if (!tokens) return failed(tokens.error().message);
  std::cout << padded("NAME", 24) << padded("ACCESS", 12) << "CREATED\n";
  for (const AdminToken& t : *tokens) {
    std::cout << padded(t.name, 24) << padded(t.readOnly ? "read-only" : "full", 12)
              << rfc3339(t.created) << "\n";
  }
  return 0;
}

}  // namespace

int cmdAdminToken(const Args& args) {
  auto o = parseOptions(args, OptionNames{{"state", "store"}, {"read-only"}}, 2);
  if (!o) return usage(o.error().message, kAdminTokenUsage);
  if (o->help) return help(kAdminTokenUsage);
  // Without words the verb is empty, which the check of the three verbs below answers with a usage
  // error, so words[0] is not read from an empty list.
  const std::string verb = o->words.empty() ? std::string() : o->words[0];
  // Counts the verb itself: list stands alone, add and revoke need a name after it. An unknown
  // verb also gets 2 here, but it is refused before the count is compared.
  const std::size_t want = verb == "list" ? 1 : 2;
  if (verb != "add" && verb != "list" && verb != "revoke") {
    return usage("admin-token wants add, list or revoke", kAdminTokenUsage);
  }
  if (o->words.size() != want) {
    return usage(want == 2 ? "missing NAME" : "list takes no NAME", kAdminTokenUsage);
  }
  // The parser accepts the switch for every verb, so it is refused here; otherwise list and revoke
  // would silently ignore it.
  if (o->has("read-only") && verb != "add") {
    return usage("--read-only goes with add", kAdminTokenUsage);
  }
  auto store = openExisting(*o);
  if (!store) {
    if (store.error().message.starts_with("--state")) {
      return usage(store.error().message, kAdminTokenUsage);
    }
    return failed(store.error().message);
  }
  if (verb == "list") return listTokens(**store);
  // Reading words[1] relies on the count check above, and on list having returned already.
  const std::string& name = o->words[1];
  if (verb == "revoke") {
    if (auto r = revokeAdminToken(**store, name, localActor()); !r) {
      return failed(r.error().message);
    }
    std::cout << "revoked admin token " << name << "\n";
    return 0;
  }
  auto token = addAdminToken(**store, name, o->has("read-only"), localActor());
  if (!token) return failed(token.error().message);
  // The notice goes to standard error and the token alone to standard output, so a script can
  // capture the token without having to strip text around it.
  std::cerr << "admin token " << name << (o->has("read-only") ? " (read-only)" : "")
            << "; it is shown only now\n";
  std::cout << *token << "\n";
  return 0;
}

int cmdLog(const Args& args) {
  auto o = parseOptions(args, OptionNames{{"state", "store", "since"}, {}}, 0);
  if (!o) return usage(o.error().message, kLogUsage);
  if (o->help) return help(kLogUsage);
  // Seconds since the Unix epoch; 0 therefore leaves no entry out for its age when --since is not
  // given.
  std::int64_t since = 0;
  if (o->values.contains("since")) {
    auto d = parseDuration(o->get("since"));
    if (!d) return usage("--since: " + d.error().message, kLogUsage);
    // The duration is cut to whole seconds: 90s at time 1000000 gives 999910, and 1500ms counts as
    // 1 second.
    since = unixNow() - std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  auto store = openExisting(*o);
  if (!store) {
    if (store.error().message.starts_with("--state")) {
      return usage(store.error().message, kLogUsage);
    }
    return failed(store.error().message);
  }
  auto entries = (*store)->auditSince(since);
  // A failed read ends the command before the header, so standard output stays empty then.
  if (!entries) return failed(entries.error().message);
  std::cout << padded("TIME", 22) << padded("WHO", 32) << padded("FROM", 18) << "WHAT\n";
  for (const AuditEntry& e : *entries) {
    std::cout << padded(rfc3339(e.at), 22) << padded(e.who, 32) << padded(e.from, 18) << e.what
              << "\n";
  }
  return 0;
}

}  // namespace control
