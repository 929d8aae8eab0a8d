#include "control/admin/admin_actions.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "control/base/crypto.h"
#include "control/base/join_key.h"
#include "control/base/timestamp.h"
#include "control/identity/jwk.h"
#include "control/store/tags_column.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

// One change and its audit log entry, in one store transaction: the change
// stands only when its entry is written too.
class OneChange {
 public:
  explicit OneChange(Store& store) : store_(store) {}
  OneChange(const OneChange&) = delete;
  OneChange& operator=(const OneChange&) = delete;
  ~OneChange() {
    if (open_) store_.abandonChange();
  }
  [[nodiscard]] Result<void> begin() {
    auto r = store_.beginChange();
    open_ = r.has_value();
    return r;
  }
  // Writes the entry and commits both.
  [[nodiscard]] Result<void> record(const Actor& actor, const std::string& what) {
    if (auto r = store_.appendAudit(AuditEntry{0, actor.who, what, actor.from}); !r) {
      return fail("the audit log entry could not be written", r.error());
    }
    open_ = false;
    return store_.commitChange();
  }

 private:
  Store& store_;
  bool open_ = false;
};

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
Result<T> recorded(T done, OneChange& change, const Actor& actor, const std::string& what) {
  if (auto r = change.record(actor, what); !r) return std::unexpected(r.error());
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
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  auto r = store.approve(id);
  if (!r) return r;
  const std::string what = "approved node " + nodeWords(*r);
  return recorded(std::move(*r), change, actor, what);
}

Result<NodeRecord> denyNode(Store& store, const std::string& id, const Actor& actor) {
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  auto pending = store.pendingSince();
  if (!pending) return std::unexpected(pending.error());
  if (!pending->contains(id)) return fail("no pending node has the id " + id);
  auto r = store.remove(id);
  if (!r) return r;
  const std::string what = "denied pending node " + nodeWords(*r);
  return recorded(std::move(*r), change, actor, what);
}

Result<NodeRecord> removeNode(Store& store, const std::string& id, const Actor& actor) {
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  auto r = store.remove(id);
  if (!r) return r;
  const std::string what =
      std::string(r->pending ? "removed pending node " : "removed node ") + nodeWords(*r);
  return recorded(std::move(*r), change, actor, what);
}

Result<MadeJoinKey> makeJoinKey(Store& store, const JoinKeyKind& kind, const Actor& actor) {
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  auto pin = store.setting("pin");
  if (!pin) return std::unexpected(pin.error());
  auto random = randomHex(20);
  if (!random) return std::unexpected(random.error());
  std::string secret = "vmk-" + *random;
  auto id = store.addJoinKey(sha256Hex(secret), kind);
  if (!id) return std::unexpected(id.error());
  return recorded(MadeJoinKey{*id, joinKeyText(secret, *pin)}, change, actor,
                  "made join key " + *id + " (" + kindWords(kind) + ")");
}

Result<void> revokeJoinKey(Store& store, const std::string& id, const Actor& actor) {
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  if (auto r = store.revokeJoinKey(id); !r) return r;
  return change.record(actor, "revoked join key " + id);
}

Result<NodeRecord> editNodeTags(Store& store, const std::string& id,
                                const std::vector<std::string>& add,
                                const std::vector<std::string>& remove, const Actor& actor) {
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  auto r = store.editTags(id, add, remove);
  if (!r) return r;
  const std::string what = "tags of node " + nodeWords(*r) + " now " +
                           (r->tags.empty() ? std::string("-") : tagsText(r->tags));
  return recorded(std::move(*r), change, actor, what);
}

Result<PolicySet> setAccessPolicy(Store& store, const std::string& document, const Actor& actor) {
  auto policy = meshproto::parseAccessPolicy(document);
  if (!policy) return std::unexpected(policy.error());
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  auto version = store.setPolicy(document);
  if (!version) return std::unexpected(version.error());
  const std::size_t rules = policy->rules.size();
  return recorded(PolicySet{*version, rules}, change, actor,
                  "set access policy version " + std::to_string(*version) + " (" +
                      std::to_string(rules) + (rules == 1 ? " rule)" : " rules)"));
}

namespace {

bool plainIssuerName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' ||
           c == ':';
  });
}

Result<void> checkKeySet(const std::string& text, const std::string& from) {
  if (text.size() > kMaxJwksBytes) return fail(from + ": larger than 1 MiB");
  auto set = parseKeySet(text);
  if (!set) return fail(from + ": " + set.error().message);
  if (set->keys.empty()) return fail(from + ": no key in it is an RSA or P-256 signing key");
  return {};
}

}  // namespace

Result<IssuerRule> issuerRuleOf(const IssuerDraft& draft) {
  IssuerRule rule;
  rule.name = draft.name;
  if (!plainIssuerName(rule.name)) {
    return fail("issuer name " + rule.name +
                ": letters, digits, '-', '_', '.' and ':' only, at most 64");
  }
  rule.url = draft.url;
  rule.audience = draft.audience;
  if (rule.url.empty()) return fail("--url ISSUER is required");
  if (rule.audience.empty()) return fail("--audience AUD is required");
  if (draft.jwks) {
    if (auto r = checkKeySet(*draft.jwks, draft.jwksFrom); !r) return std::unexpected(r.error());
    rule.jwks = *draft.jwks;
  } else if (!rule.url.starts_with("https://")) {
    return fail("--url " + rule.url +
                ": the keys are found over https; give an https:// URL or --jwks-file");
  }
  for (const std::string& c : draft.claims) {
    auto eq = c.find('=');
    if (eq == 0 || eq == std::string::npos) return fail("--claim " + c + ": not KEY=PATTERN");
    rule.claims.emplace_back(c.substr(0, eq), c.substr(eq + 1));
  }
  rule.tags = editedTags({}, draft.tags, {});
  if (rule.tags.size() < draft.tags.size()) return fail("--tag: a tag comes twice");
  if (auto r = meshproto::checkTags(rule.tags); !r) return fail("--tag: " + r.error().message);
  rule.ephemeral = draft.ephemeral;
  return rule;
}

Result<void> addIssuer(Store& store, const IssuerRule& rule, const Actor& actor) {
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  if (auto r = store.addIssuer(rule); !r) return r;
  return change.record(actor, "added issuer " + rule.name + " (" + rule.url + ")");
}

Result<void> removeIssuer(Store& store, const std::string& name, const Actor& actor) {
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  if (auto r = store.removeIssuer(name); !r) return r;
  return change.record(actor, "removed issuer " + name);
}

Result<std::string> addAdminToken(Store& store, const std::string& name, bool readOnly,
                                  const Actor& actor) {
  if (!adminTokenNameOk(name)) {
    return fail("an admin token's name is 1 to 64 letters, digits, '-', '_' or '.', not " + name);
  }
  auto random = randomHex(24);
  if (!random) return std::unexpected(random.error());
  std::string token = "vat-" + *random;
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  if (auto r = store.addAdminToken(AdminToken{name, readOnly, 0}, adminTokenDigest(token)); !r) {
    return std::unexpected(r.error());
  }
  return recorded(std::move(token), change, actor,
                  std::string("added admin token ") + name + (readOnly ? " (read-only)" : ""));
}

Result<void> revokeAdminToken(Store& store, const std::string& name, const Actor& actor) {
  OneChange change(store);
  if (auto b = change.begin(); !b) return std::unexpected(b.error());
  if (auto r = store.revokeAdminToken(name); !r) return r;
  return change.record(actor, "revoked admin token " + name);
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
