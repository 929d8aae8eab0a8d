// The changes an operator makes to a network, each recorded in the audit log
// with its author: the short commands and the admin API both make them
// through these, so that both refuse, change and record alike. Each takes a
// Store and returns once the change and its entry are committed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/base/result.h"
#include "control/store/store.h"

namespace control {

// Who makes a change, and from where.
struct Actor {
  std::string who;   // a token's name, or "local command (user NAME)"
  std::string from;  // the source address, or "local"
};

// The actor of a short command: the Unix user that runs it.
[[nodiscard]] Actor localActor();

[[nodiscard]] Result<NodeRecord> approveNode(Store& store, const std::string& id,
                                             const Actor& actor);
// Turns a pending node away; fails when no pending node has this id.
[[nodiscard]] Result<NodeRecord> denyNode(Store& store, const std::string& id, const Actor& actor);
[[nodiscard]] Result<NodeRecord> removeNode(Store& store, const std::string& id,
                                            const Actor& actor);

struct MadeJoinKey {
  std::string id;
  std::string key;  // the text a node joins with; shown once
};
[[nodiscard]] Result<MadeJoinKey> makeJoinKey(Store& store, const JoinKeyKind& kind,
                                              const Actor& actor);
[[nodiscard]] Result<void> revokeJoinKey(Store& store, const std::string& id, const Actor& actor);

// Adds and then removes tags of a registered node.
[[nodiscard]] Result<NodeRecord> editNodeTags(Store& store, const std::string& id,
                                              const std::vector<std::string>& add,
                                              const std::vector<std::string>& remove,
                                              const Actor& actor);

struct PolicySet {
  std::int64_t version = 0;
  std::size_t rules = 0;
};
// Checks the whole document and puts it in force; a bad one fails with
// "policy line L, column C: ..." and changes nothing.
[[nodiscard]] Result<PolicySet> setAccessPolicy(Store& store, const std::string& document,
                                                const Actor& actor);

// An issuer as `issuer add` and POST /api/v1/issuers describe it, before
// its checks.
struct IssuerDraft {
  std::string name, url, audience;
  // The key set's text (JWKS) and where it came from ("--jwks-file PATH"),
  // which the messages name; no text: the keys are found through discovery.
  std::optional<std::string> jwks;
  std::string jwksFrom;
  std::vector<std::string> claims;  // KEY=PATTERN each
  std::vector<std::string> tags;
  bool ephemeral = false;
};
// Checks the draft as `issuer add` does, with its messages ("--url ISSUER is
// required", "--claim C: not KEY=PATTERN", ...), and gives the rule.
[[nodiscard]] Result<IssuerRule> issuerRuleOf(const IssuerDraft& draft);
// The largest key set an issuer may be given.
inline constexpr std::size_t kMaxJwksBytes = 1 << 20;

[[nodiscard]] Result<void> addIssuer(Store& store, const IssuerRule& rule, const Actor& actor);
[[nodiscard]] Result<void> removeIssuer(Store& store, const std::string& name, const Actor& actor);

// Makes an admin token and gives it (shown once; the store keeps its digest).
[[nodiscard]] Result<std::string> addAdminToken(Store& store, const std::string& name,
                                                bool readOnly, const Actor& actor);
[[nodiscard]] Result<void> revokeAdminToken(Store& store, const std::string& name,
                                            const Actor& actor);

// The digest under which the store keeps a token.
[[nodiscard]] std::string adminTokenDigest(const std::string& token);

// Whether `text` may name an admin token: 1 to 64 letters, digits, '-', '_'
// and '.'.
[[nodiscard]] bool adminTokenNameOk(const std::string& text);

}  // namespace control
