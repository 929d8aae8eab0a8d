#include "control/admin/admin_actions.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "control/base/crypto.h"
#include "control/base/join_key.h"
#include "control/base/timestamp.h"
#include "control/store/tags_column.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

// Records the change that was just committed. The change stands when the
// entry cannot be written: that failure is told to the caller.
Result<void> record(Store& store, const Actor& actor, const std::string& what) {
  if (auto r = store.appendAudit(AuditEntry{0, actor.who, what, actor.from}); !r) {
    return fail("the change was made but not recorded in the audit log", r.error());
  }
  return {};
}

std::string nodeWords(const NodeRecord& n) {
  return n.name + " (" + n.id + ")";
}

std::string kindWords(const JoinKeyKind& kind) {
  std::string words = kind.reusable ? "reusable" : "one-use";
  if (kind.ephemeral) words += ", ephemeral";
  if (kind.expiresAt != 0) words += ", expires " + rfc3339(kind.expiresAt);
  return words;
}

template <typename T>
Result<T> recorded(T done, Store& store, const Actor& actor, const std::string& what) {
  if (auto r = record(store, actor, what); !r) return std::unexpected(r.error());
  return done;
}

}  // namespace

Actor localActor() {
  std::string user;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) {
    user = pw->pw_name;
  } else {
    user = "uid " + std::to_string(::geteuid());
  }
  return Actor{"local command (user " + user + ")", "local"};
}

Result<NodeRecord> approveNode(Store& store, const std::string& id, const Actor& actor) {
  auto r = store.approve(id);
  if (!r) return r;
  const std::string what = "approved node " + nodeWords(*r);
  return recorded(std::move(*r), store, actor, what);
}

Result<NodeRecord> denyNode(Store& store, const std::string& id, const Actor& actor) {
  auto pending = store.pendingSince();
  if (!pending) return std::unexpected(pending.error());
  if (!pending->contains(id)) return fail("no pending node has the id " + id);
  auto r = store.remove(id);
  if (!r) return r;
  const std::string what = "denied pending node " + nodeWords(*r);
  return recorded(std::move(*r), store, actor, what);
}

Result<NodeRecord> removeNode(Store& store, const std::string& id, const Actor& actor) {
  auto r = store.remove(id);
  if (!r) return r;
  const std::string what =
      std::string(r->pending ? "removed pending node " : "removed node ") + nodeWords(*r);
  return recorded(std::move(*r), store, actor, what);
}

Result<MadeJoinKey> makeJoinKey(Store& store, const JoinKeyKind& kind, const Actor& actor) {
  auto pin = store.setting("pin");
  if (!pin) return std::unexpected(pin.error());
  auto random = randomHex(20);
  if (!random) return std::unexpected(random.error());
  std::string secret = "vmk-" + *random;
  auto id = store.addJoinKey(sha256Hex(secret), kind);
  if (!id) return std::unexpected(id.error());
  return recorded(MadeJoinKey{*id, joinKeyText(secret, *pin)}, store, actor,
                  "made join key " + *id + " (" + kindWords(kind) + ")");
}

Result<void> revokeJoinKey(Store& store, const std::string& id, const Actor& actor) {
  if (auto r = store.revokeJoinKey(id); !r) return r;
  return record(store, actor, "revoked join key " + id);
}

Result<NodeRecord> editNodeTags(Store& store, const std::string& id,
                                const std::vector<std::string>& add,
                                const std::vector<std::string>& remove, const Actor& actor) {
  auto r = store.editTags(id, add, remove);
  if (!r) return r;
  const std::string what = "tags of node " + nodeWords(*r) + " now " +
                           (r->tags.empty() ? std::string("-") : tagsText(r->tags));
  return recorded(std::move(*r), store, actor, what);
}

Result<PolicySet> setAccessPolicy(Store& store, const std::string& document, const Actor& actor) {
  auto policy = meshproto::parseAccessPolicy(document);
  if (!policy) return std::unexpected(policy.error());
  auto version = store.setPolicy(document);
  if (!version) return std::unexpected(version.error());
  const std::size_t rules = policy->rules.size();
  return recorded(PolicySet{*version, rules}, store, actor,
                  "set access policy version " + std::to_string(*version) + " (" +
                      std::to_string(rules) + (rules == 1 ? " rule)" : " rules)"));
}

Result<void> addIssuer(Store& store, const IssuerRule& rule, const Actor& actor) {
  if (auto r = store.addIssuer(rule); !r) return r;
  return record(store, actor, "added issuer " + rule.name + " (" + rule.url + ")");
}

Result<void> removeIssuer(Store& store, const std::string& name, const Actor& actor) {
  if (auto r = store.removeIssuer(name); !r) return r;
  return record(store, actor, "removed issuer " + name);
}

Result<std::string> addAdminToken(Store& store, const std::string& name, bool readOnly,
                                  const Actor& actor) {
  if (!adminTokenNameOk(name)) {
    return fail("an admin token's name is 1 to 64 letters, digits, '-', '_' or '.', not " + name);
  }
  auto random = randomHex(24);
  if (!random) return std::unexpected(random.error());
  std::string token = "vat-" + *random;
  if (auto r = store.addAdminToken(AdminToken{name, readOnly, 0}, adminTokenDigest(token)); !r) {
    return std::unexpected(r.error());
  }
  return recorded(std::move(token), store, actor,
                  std::string("added admin token ") + name + (readOnly ? " (read-only)" : ""));
}

Result<void> revokeAdminToken(Store& store, const std::string& name, const Actor& actor) {
  if (auto r = store.revokeAdminToken(name); !r) return r;
  return record(store, actor, "revoked admin token " + name);
}

std::string adminTokenDigest(const std::string& token) {
  return sha256Hex(token);
}

bool adminTokenNameOk(const std::string& text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace control
