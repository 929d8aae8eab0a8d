// The admin API's routes of the access rules: a node's tags, the access
// policy (read, replace, check) and the trusted issuers of ID tokens.
#include <cstdio>

#include "control/admin/admin_actions.h"
#include "control/admin/admin_answers.h"
#include "control/admin/admin_api.h"
#include "control/admin/issuer_listings.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

// An empty body counts as {}, so a route that needs a field can refuse in its own words. Malformed
// text, an array or a bare value is refused here.
Result<json> bodyOf(const AdminRequest& r) {
  if (r.body.empty()) return json::object();
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the body is not a JSON object");
  return j;
}

// The registered node that `word` names (an id, or a name one node carries).
Result<NodeRecord> registered(const std::vector<NodeRecord>& nodes, const std::string& word) {
  // An id wins over a name, so a name match is only remembered while the search goes on. For the
  // word "n2", a node named n2 that comes first still loses to a later node whose id is n2.
  const NodeRecord* byName = nullptr;
  for (const NodeRecord& n : nodes) {
    // A pending node is passed over, so asking about one fails as if it did not exist.
    if (n.pending) continue;
    if (n.id == word) return n;
    if (n.name == word) byName = &n;
  }
  // statusOf turns a message that starts with "no " into 404; another wording here would change
  // the status.
  if (byName == nullptr) return fail("no node has the id or name " + word);
  return *byName;
}

// The answer of POST /api/v1/policy/check.
Result<json> checkAccess(Store& store, const std::string& from, const std::string& to,
                         std::uint16_t port) {
  auto nodes = store.nodes();
  if (!nodes) return std::unexpected(nodes.error());
  auto a = registered(*nodes, from);
  if (!a) return std::unexpected(a.error());
  auto b = registered(*nodes, to);
  if (!b) return std::unexpected(b.error());
  auto stored = store.policy();
  if (!stored) return std::unexpected(stored.error());
  // Version 0 stands for a network without a policy, where every connection is allowed. It is
  // settled before the document is parsed.
  if (stored->version == 0) {
    return json{
        {"allowed", true}, {"rule", nullptr}, {"answer", "allowed: the network has no policy"}};
  }
  auto policy = meshproto::parseAccessPolicy(stored->document);
  // The prefix tells the reader that the stored policy failed to parse, not the question just
  // asked.
  if (!policy) return fail("the policy in force: " + policy.error().message);
  auto rule = meshproto::firstAllowingRule(policy->rules, meshproto::NodeFacts{a->name, a->tags},
                                           meshproto::NodeFacts{b->name, b->tags}, port);
  if (rule) {
    return json{
        {"allowed", true}, {"rule", *rule}, {"answer", "allowed by rule " + std::to_string(*rule)}};
  }
  // Rules only allow, so finding none means denial. A denial is a proper answer with status 200,
  // not an error.
  return json{{"allowed", false},
              {"rule", nullptr},
              {"answer", "denied: no rule lets " + a->name + " reach " + b->name + ":" +
                             std::to_string(port)}};
}

// A refused policy's answer: the message, and the line and column it names
// ("policy line 3, column 14: ..."), for the console's editor.
json faultJson(const std::string& message) {
  json out{{"error", message}};
  unsigned line = 0, column = 0;
  if (std::sscanf(message.c_str(), "policy line %u, column %u", &line, &column) == 2) {
    out["line"] = line;
    out["column"] = column;
  }
  return out;
}

// The issuer that a POST /api/v1/issuers describes: name, url, audience,
// jwks (the key set, as a JSON object or its text; left out: discovery),
// claims ({KEY: PATTERN}), tags and ephemeral.
Result<IssuerDraft> issuerDraftOf(const json& body) {
  // Only the types of the fields are checked here, not whether a required one is absent; the route
  // passes the draft on to issuerRuleOf for its checks.
  IssuerDraft draft;
  for (const auto& [name, value] : body.items()) {
    if (name == "name" || name == "url" || name == "audience") {
      if (!value.is_string()) return fail(name + " is a string");
      (name == "name"  ? draft.name
       : name == "url" ? draft.url
                       : draft.audience) = value.get<std::string>();
    } else if (name == "jwks") {
      // null leaves draft.jwks unset, which means discovery, just as leaving the field out does.
      if (value.is_null()) continue;
      if (!value.is_string() && !value.is_object()) return fail("jwks is a key set (JWKS)");
      // A string is taken as the key set's text as it stands, while an object is written back to
      // text, so both forms reach the draft alike.
      draft.jwks = value.is_string() ? value.get<std::string>() : value.dump();
      draft.jwksFrom = "jwks";
    } else if (name == "claims") {
      if (!value.is_object()) return fail("claims is an object of KEY: PATTERN");
      for (const auto& [key, pattern] : value.items()) {
        // Key and pattern are joined with '=' below. A key "a=b" with pattern "c" would give
        // "a=b=c", where the end of the key can no longer be told; a '=' in the pattern does no
        // harm to the key.
        if (!pattern.is_string() || key.find('=') != std::string::npos) {
          return fail("claims is an object of KEY: PATTERN");
        }
        draft.claims.push_back(key + "=" + pattern.get<std::string>());
      }
    } else if (name == "tags") {
      if (!value.is_array()) return fail("tags is a list of tags");
      for (const json& t : value) {
        if (!t.is_string()) return fail("tags is a list of tags");
        draft.tags.push_back(t.get<std::string>());
      }
    } else if (name == "ephemeral") {
      if (!value.is_boolean()) return fail("ephemeral is true or false");
      draft.ephemeral = value.get<bool>();
    } else {
      return fail("unknown field " + name);
    }
  }
  return draft;
}

}  // namespace

// Returns true as soon as a route matches, even when the request is refused or the reply is still
// to come from a callback; false means that nothing was sent and the caller must reply. `return
// reply(...), true` does both steps at once.
bool AdminApi::routeAccess(const AdminRequest& request, const Caller& caller,
                           const std::vector<std::string>& parts, const Reply& reply) {
  const std::string& m = request.method;
  const std::string& what = parts[2];
  const Actor actor{caller.name, request.source};
  // `change` is false for reads and for the policy check, so that these neither poke the server
  // nor set off a tick.
  auto answered = [this, reply](int status, bool change) {
    return [this, reply, status, change](Result<json> r) {
      if (!r) return reply(failureAnswer(r.error()));
      if (change) changed();
      reply(jsonAnswer(status, *r));
    };
  };
  if (what == "nodes" && parts.size() == 5 && parts[4] == "tags" && m == "POST") {
    auto body = bodyOf(request);
    if (!body) return reply(errorAnswer(400, body.error().message)), true;
    std::vector<std::string> add, remove;
    for (const auto& [name, value] : body->items()) {
      // Unknown fields are refused before any store call, so a misspelt "add" cannot pass as an
      // edit that did nothing.
      if (name != "add" && name != "remove") {
        return reply(errorAnswer(400, "unknown field " + name)), true;
      }
      auto tags = tagList(value, name);
      if (!tags) return reply(errorAnswer(400, tags.error().message)), true;
      (name == "add" ? add : remove) = std::move(*tags);
    }
    workers_.call<json>(
        "admin tags",
        [id = parts[3], add, remove, actor](Store& s) -> Result<json> {
          auto r = editNodeTags(s, id, add, remove, actor);
          if (!r) return std::unexpected(r.error());
          return recordJson(*r);
        },
        answered(200, true));
    return true;
  }
  if (what == "policy" && parts.size() == 3 && m == "GET") {
    workers_.call<json>(
        "admin policy",
        [](Store& s) -> Result<json> {
          auto p = s.policy();
          if (!p) return std::unexpected(p.error());
          return json{{"version", p->version}, {"document", p->document}};
        },
        answered(200, false));
    return true;
  }
  if (what == "policy" && parts.size() == 3 && m == "PUT") {
    auto body = bodyOf(request);
    if (!body) return reply(errorAnswer(400, body.error().message)), true;
    auto doc = body->find("document");
    if (doc == body->end() || !doc->is_string()) {
      return reply(errorAnswer(400, "the body wants {\"document\": \"...\"}")), true;
    }
    // The same checks and messages as `policy set`, before any store call.
    if (auto parsed = meshproto::parseAccessPolicy(doc->get<std::string>()); !parsed) {
      // Uses faultJson rather than errorAnswer, so that the console's editor gets the line and
      // column as numbers.
      return reply(jsonAnswer(400, faultJson(parsed.error().message))), true;
    }
    workers_.call<json>(
        "admin set policy",
        [document = doc->get<std::string>(), actor](Store& s) -> Result<json> {
          auto set = setAccessPolicy(s, document, actor);
          if (!set) return std::unexpected(set.error());
          return json{{"version", set->version}, {"rules", set->rules}};
        },
        answered(200, true));
    return true;
  }
  if (what == "policy" && parts.size() == 4 && parts[3] == "check" && m == "POST") {
    auto body = bodyOf(request);
    if (!body) return reply(errorAnswer(400, body.error().message)), true;
    // A missing field becomes null and so fails the type checks below, like a field of the wrong
    // type.
    const json from = body->value("from", json()), to = body->value("to", json()),
               port = body->value("port", json());
    // The range is checked on the 64-bit value, before the cast to 16 bits, where 65536 would turn
    // into 0. "443" as a string and 443.0 are refused, as neither is a JSON integer.
    if (!from.is_string() || !to.is_string() || !port.is_number_integer() ||
        port.get<std::int64_t>() < 1 || port.get<std::int64_t>() > 65535) {
      return reply(errorAnswer(
                 400, "the body wants {\"from\": NODE, \"to\": NODE, \"port\": 1 to 65535}")),
             true;
    }
    // Though a POST, this only reads the store, which is why handle lets read-only tokens use it.
    workers_.call<json>(
        "admin check policy",
        [a = from.get<std::string>(), b = to.get<std::string>(),
         p = static_cast<std::uint16_t>(port.get<std::int64_t>())](Store& s) {
          return checkAccess(s, a, b, p);
        },
        answered(200, false));
    return true;
  }
  if (what == "issuers" && parts.size() == 3 && m == "GET") {
    workers_.call<json>(
        "admin issuers",
        [](Store& s) -> Result<json> {
          auto rules = s.issuers();
          if (!rules) return std::unexpected(rules.error());
          // issuersJson gives text; parsing it puts the list into the answer as JSON instead of as
          // one quoted string.
          return json{{"issuers", json::parse(issuersJson(*rules))}};
        },
        answered(200, false));
    return true;
  }
  if (what == "issuers" && parts.size() == 3 && m == "POST") {
    auto body = bodyOf(request);
    if (!body) return reply(errorAnswer(400, body.error().message)), true;
    auto draft = issuerDraftOf(*body);
    if (!draft) return reply(errorAnswer(400, draft.error().message)), true;
    // The same checks and messages as `issuer add`, before any store call.
    auto rule = issuerRuleOf(*draft);
    if (!rule) return reply(errorAnswer(400, rule.error().message)), true;
    // The lambda takes the checked rule by value, because it runs on a store worker after this
    // method has returned.
    workers_.call<json>(
        "admin add issuer",
        [rule = *rule, actor](Store& s) -> Result<json> {
          if (auto r = addIssuer(s, rule, actor); !r) return std::unexpected(r.error());
          return json{{"added", rule.name}};
        },
        answered(201, true));
    return true;
  }
  if (what == "issuers" && parts.size() == 4 && m == "DELETE") {
    workers_.call<json>(
        "admin remove issuer",
        [name = parts[3], actor](Store& s) -> Result<json> {
          if (auto r = removeIssuer(s, name, actor); !r) return std::unexpected(r.error());
          return json{{"removed", name}};
        },
        answered(200, true));
    return true;
  }
  // Reached with no reply sent, also for a known path with another method, such as DELETE on
  // policy; routeChange then answers 404.
  return false;
}

}  // namespace control
