/*
 * Carries a request from the listener to its one reply and feeds the event streams from the
 * store's change log. handle serves console pages and sign-in without credentials; other API paths
 * go through authenticate, which looks the token up in the store, and then through route,
 * routeChange and, last, routeAccess. Store work is a lambda handed to workers_, so the reply
 * mostly comes from a callback after the method has returned. Those callbacks change sessions_,
 * failures_ and the stream state without a lock and so rely on running on the listener's thread.
 * tick has to be called regularly, as it alone publishes changes and pings.
 */
#include "control/admin/admin_api.h"

#include <sstream>

#include "control/admin/admin_actions.h"
#include "control/admin/admin_answers.h"
#include "control/admin/admin_json.h"
#include "control/admin/console_assets.h"
#include "control/base/net.h"
#include "control/base/options.h"
#include "control/base/timestamp.h"
#include "control/store/tags_column.h"
#include "meshproto/access_policy.h"

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

// Sign-in, authenticate and sign-out share this name; with another one at sign-out the browser
// would keep its cookie.
constexpr const char* kCookie = "vesk_session";
constexpr std::size_t kChangesPerPoll = 500;
constexpr std::chrono::seconds kPingEvery{15};

// Splits a path at its slashes and drops empty parts: "/api/v1//nodes/" gives "api", "v1",
// "nodes". The routes compare the number of parts, which a leading, doubled or trailing slash thus
// leaves alone.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whatever is not GET or HEAD counts as a change, so an unfamiliar method meets the CSRF and
// read-only checks too.
bool changes(const std::string& method) {
  return method != "GET" && method != "HEAD";
}

// Gives an empty string when the header has another scheme or nothing after the prefix;
// authenticate takes that as no token and turns to the cookie.
std::string bearerToken(const std::string& header) {
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() <= kBearer.size() || !header.starts_with(kBearer)) return {};
  return header.substr(kBearer.size());
}

// The request's body as a JSON object; an empty body is an empty object.
Result<json> bodyObject(const AdminRequest& r) {
  if (r.body.empty()) return json::object();
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. A body
  // such as [1] parses but is refused too, since the callers look fields up by name.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the body is not a JSON object");
  return j;
}

}  // namespace

Result<std::vector<std::string>> tagList(const json& value, const std::string& field) {
  if (!value.is_array()) return fail(field + " is a list of tags");
  std::vector<std::string> tags;
  for (const json& t : value) {
    if (!t.is_string()) return fail(field + " is a list of tags");
    tags.push_back(t.get<std::string>());
  }
  // editedTags merges equal tags, so a shorter result reveals a repeat: two equal entries come
  // back as one, and 1 < 2 is refused.
  std::vector<std::string> sorted = editedTags({}, tags, {});
  if (sorted.size() < tags.size()) return fail(field + ": a tag comes twice");
  if (auto r = meshproto::checkTags(sorted); !r) return fail(field + ": " + r.error().message);
  return sorted;
}

namespace {

// The kind of join key that a POST /api/v1/keys asks for.
Result<JoinKeyKind> keyKindOf(const json& body) {
  // Fields left out keep the defaults of JoinKeyKind, so an empty body asks for a key of the
  // default kind.
  JoinKeyKind kind;
  for (const auto& [name, value] : body.items()) {
    if (name == "reusable" || name == "ephemeral") {
      if (!value.is_boolean()) return fail(name + " is true or false");
      (name == "reusable" ? kind.reusable : kind.ephemeral) = value.get<bool>();
    } else if (name == "expires") {
      // null means the same as leaving the field out: expiresAt keeps its default.
      if (value.is_null()) continue;
      if (!value.is_string()) return fail("expires is a duration such as \"24h\"");
      auto d = parseDuration(value.get<std::string>());
      if (!d) return fail("expires: " + d.error().message);
      // The expiry is a point in time: "24h" becomes now plus 86400 seconds. Rounding up keeps a
      // fraction of a second from shortening the key's life.
      kind.expiresAt = unixNow() + std::chrono::ceil<std::chrono::seconds>(*d).count();
    } else if (name == "tags") {
      auto tags = tagList(value, "tags");
      if (!tags) return std::unexpected(tags.error());
      kind.tags = std::move(*tags);
    } else {
      // Passing over a misspelt field would quietly make a key other than the one asked for.
      return fail("unknown field " + name);
    }
  }
  return kind;
}

}  // namespace

void AdminApi::handle(AdminRequest request, Reply reply) {
  // Pages need no credentials, because the browser must load the console before anyone can sign in
  // with it.
  if (!request.path.starts_with("/api/")) {
    const ConsoleAsset* asset = consoleAsset(request.path);
    if (asset == nullptr) return reply(errorAnswer(404, "no such page"));
    if (request.method != "GET") {
      AdminAnswer a = errorAnswer(405, "only GET");
      a.headers.emplace_back("Allow", "GET");
      return reply(std::move(a));
    }
    return reply(answerOf(200, std::string(asset->contentType), std::string(asset->body)));
  }
  // Sign-in goes ahead of authenticate: its token is in the body, where authenticate does not
  // look.
  if (request.path == "/api/v1/session" && request.method == "POST") {
    return signIn(request, reply);
  }
  // The lambda holds its own copies of request and reply, because it runs once the store has
  // answered, after handle has returned.
  authenticate(request, reply, [this, request, reply](const Caller& caller) {
    if (changes(request.method)) {
      // A browser attaches the cookie by itself, so the cookie alone does not show that the
      // console made the request. A bearer token is set on purpose and needs no such proof.
      if (caller.viaSession && request.header("x-csrf-token") != caller.csrf) {
        return reply(errorAnswer(403, "missing or wrong CSRF token"));
      }
      // Signing out and asking the policy a question change nothing.
      const bool asks = request.path == "/api/v1/session" || request.path == "/api/v1/policy/check";
      if (caller.readOnly && !asks) {
        return reply(errorAnswer(403, "the token " + caller.name + " is read-only"));
      }
    }
    route(request, caller, reply);
  });
}

// Either calls `then` with the caller or replies with a refusal, not both. A bearer token wins
// over a cookie when both are sent. A session only leads to the digest of the token it was opened
// with, and that digest is looked up again for each request, so revoking a token also ends its
// sessions.
void AdminApi::authenticate(const AdminRequest& request, const Reply& reply, Authorized then) {
  const std::string token = bearerToken(request.header("authorization"));
  const std::string sessionId = cookieValue(request.header("cookie"), kCookie);
  if (token.empty() && sessionId.empty()) {
    AdminAnswer a = errorAnswer(401, "sign in with an admin token");
    a.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply(std::move(a));
  }
  const auto now = Clock::now();
  // This check precedes the digest and the store read, so a blocked source costs neither. A right
  // token is refused as well while its source is blocked.
  if (!failures_.allowed(request.source, now)) {
    AdminAnswer a =
        errorAnswer(429, "too many failed attempts from " + request.source + "; try again later");
    a.headers.emplace_back("Retry-After", "10");
    return reply(std::move(a));
  }
  Caller caller;
  std::string digest;
  if (!token.empty()) {
    digest = adminTokenDigest(token);
  } else {
    auto session = sessions_.find(sessionId, now);
    if (!session) {
      // A session id that is not found counts as a failed attempt, so guessing ids is bounded just
      // as guessing tokens is.
      failures_.failed(request.source, now);
      return reply(errorAnswer(401, "the session ended; sign in again"));
    }
    digest = session->tokenDigest;
    caller.viaSession = true;
    caller.csrf = session->csrf;
  }
  workers_.call<std::optional<AdminToken>>(
      "admin token", [digest](Store& s) { return s.adminTokenByDigest(digest); },
      [this, caller, sessionId, source = request.source, reply,
       then = std::move(then)](Result<std::optional<AdminToken>> found) mutable {
        // A store failure says nothing about the token, so it is not counted against the source.
        if (!found) return reply(errorAnswer(503, found.error().message));
        if (!*found) {
          failures_.failed(source, Clock::now());
          // The session goes with its token; the next request with this cookie is then refused
          // without a store read.
          if (caller.viaSession) sessions_.close(sessionId);
          AdminAnswer a =
              errorAnswer(401, caller.viaSession ? "the token was revoked" : "unknown admin token");
          a.headers.emplace_back("WWW-Authenticate", "Bearer");
          return reply(std::move(a));
        }
        caller.name = (*found)->name;
        caller.readOnly = (*found)->readOnly;
        then(caller);
      });
}

// Trades an admin token for a session. An unknown token counts as a failed attempt; a malformed
// body or a store failure does not.
void AdminApi::signIn(const AdminRequest& request, const Reply& reply) {
  const auto now = Clock::now();
  if (!failures_.allowed(request.source, now)) {
    AdminAnswer a =
        errorAnswer(429, "too many failed attempts from " + request.source + "; try again later");
    a.headers.emplace_back("Retry-After", "10");
    return reply(std::move(a));
  }
  auto body = bodyObject(request);
  if (!body) return reply(errorAnswer(400, body.error().message));
  auto token = body->find("token");
  if (token == body->end() || !token->is_string() || token->get<std::string>().empty()) {
    return reply(errorAnswer(400, "the body wants {\"token\": \"vat-...\"}"));
  }
  std::string digest = adminTokenDigest(token->get<std::string>());
  workers_.call<std::optional<AdminToken>>(
      "admin token", [digest](Store& s) { return s.adminTokenByDigest(digest); },
      [this, digest, source = request.source, reply](Result<std::optional<AdminToken>> found) {
        if (!found) return reply(errorAnswer(503, found.error().message));
        if (!*found) {
          failures_.failed(source, Clock::now());
          return reply(errorAnswer(401, "unknown admin token"));
        }
        // The session keeps the digest and not the token, which is all that authenticate needs for
        // its lookup.
        auto id = sessions_.open(digest, Clock::now());
        if (!id) return reply(errorAnswer(500, id.error().message));
        // open gives only the id, so the session is read back for its CSRF token.
        auto session = sessions_.find(*id, Clock::now());
        // HttpOnly hides the cookie from the page's scripts, so the CSRF token travels in the body
        // for the console to return in x-csrf-token. Secure is added only when the listener serves
        // TLS, as browsers hold such a cookie back over plain HTTP.
        std::string cookie = std::string(kCookie) + "=" + *id +
                             "; Path=/; HttpOnly; SameSite=Strict" +
                             (options_.secureCookie ? "; Secure" : "");
        AdminAnswer a = jsonAnswer(200, json{{"name", (*found)->name},
                                             {"readOnly", (*found)->readOnly},
                                             {"csrf", session->csrf}});
        a.headers.emplace_back("Set-Cookie", cookie);
        reply(std::move(a));
      });
}

void AdminApi::route(const AdminRequest& request, const Caller& caller, const Reply& reply) {
  const std::vector<std::string> parts = segments(request.path);  // "api", "v1", ...
  const std::string& m = request.method;
  // routeChange and routeAccess read parts[2] without a check of their own and rely on this one.
  if (parts.size() < 3) return reply(errorAnswer(404, "no such route"));
  const std::string& what = parts[2];
  if (what == "session" && parts.size() == 3) {
    if (m == "GET") {
      // Lets a reloaded page recover its CSRF token from the cookie alone; for a bearer token csrf
      // is empty.
      return reply(jsonAnswer(
          200, json{{"name", caller.name}, {"readOnly", caller.readOnly}, {"csrf", caller.csrf}}));
    }
    if (m == "DELETE") {
      sessions_.close(cookieValue(request.header("cookie"), kCookie));
      AdminAnswer a = jsonAnswer(200, json{{"signedOut", true}});
      // Max-Age=0 makes the browser delete the cookie, provided that name and path are those set
      // at sign-in.
      a.headers.emplace_back(
          "Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
      return reply(std::move(a));
    }
  }
  if (m == "GET" && parts.size() == 3) {
    if (what == "nodes") {
      return workers_.call<json>(
          "admin nodes",
          [](Store& s) -> Result<json> {
            auto states = s.nodeStates();
            if (!states) return std::unexpected(states.error());
            auto seen = s.lastSeen();
            if (!seen) return std::unexpected(seen.error());
            auto expiries = s.keyExpiries();
            if (!expiries) return std::unexpected(expiries.error());
            // Building the document inside the lambda keeps that work off the listener's thread.
            return nodesDocument(*states, *seen, *expiries);
          },
          readAnswer(reply));
    }
    if (what == "pending") {
      return workers_.call<json>(
          "admin pending",
          [](Store& s) -> Result<json> {
            auto nodes = s.nodes();
            if (!nodes) return std::unexpected(nodes.error());
            auto since = s.pendingSince();
            if (!since) return std::unexpected(since.error());
            return pendingDocument(*nodes, *since);
          },
          readAnswer(reply));
    }
    if (what == "keys") {
      return workers_.call<json>(
          "admin keys",
          [](Store& s) -> Result<json> {
            auto keys = s.joinKeys();
            if (!keys) return std::unexpected(keys.error());
            return keysDocument(*keys, unixNow());
          },
          readAnswer(reply));
    }
    if (what == "servers") {
      return workers_.call<json>(
          "admin servers",
          [self = options_.serverId](Store& s) -> Result<json> {
            auto leases = s.serverLeases();
            if (!leases) return std::unexpected(leases.error());
            auto states = s.nodeStates();
            if (!states) return std::unexpected(states.error());
            return serversDocument(*leases, *states, self);
          },
          readAnswer(reply));
    }
    if (what == "log") {
      // Without `since` the start is 0, the epoch, so the whole log is asked for; "24h" gives now
      // minus 86400 seconds.
      std::int64_t since = 0;
      if (std::string text = request.queryValue("since"); !text.empty()) {
        auto d = parseDuration(text);
        if (!d) return reply(errorAnswer(400, "since: " + d.error().message));
        since = unixNow() - std::chrono::duration_cast<std::chrono::seconds>(*d).count();
      }
      return workers_.call<json>(
          "admin log",
          [since](Store& s) -> Result<json> {
            auto entries = s.auditSince(since);
            if (!entries) return std::unexpected(entries.error());
            return logDocument(*entries);
          },
          readAnswer(reply));
    }
    if (what == "events") {
      // The stream opens once the change log is followed, so that it tells
      // every change after its answer.
      if (following_) return reply(streamAnswer());
      // The reply is queued before the start, whose callback answers the whole queue.
      waitingStreams_.push_back(reply);
      return startFollowing();
    }
  }
  // This leaves the changes, the GET routes that routeAccess knows, such as policy, and paths that
  // match nothing.
  routeChange(request, caller, parts, reply);
}

void AdminApi::routeChange(const AdminRequest& request, const Caller& caller,
                           const std::vector<std::string>& parts, const Reply& reply) {
  const std::string& m = request.method;
  const std::string& what = parts[2];
  const Actor actor{caller.name, request.source};
  // Makes the callback of a change. On failure the wording of the error picks the status: "no ..."
  // at its start gives 404, "already" gives 409, the rest 500. changed() runs on success only,
  // when the change is committed.
  auto done = [this, reply](int status) {
    return [this, reply, status](Result<json> r) {
      if (!r) return reply(failureAnswer(r.error()));
      changed();
      reply(jsonAnswer(status, *r));
    };
  };
  // /api/v1/pending/ID/approve has five parts, with the id in parts[3].
  if (what == "pending" && parts.size() == 5 && m == "POST" &&
      (parts[4] == "approve" || parts[4] == "deny")) {
    const bool approve = parts[4] == "approve";
    return workers_.call<json>(
        approve ? "admin approve" : "admin deny",
        [id = parts[3], actor, approve](Store& s) -> Result<json> {
          auto r = approve ? approveNode(s, id, actor) : denyNode(s, id, actor);
          if (!r) return std::unexpected(r.error());
          return recordJson(*r);
        },
        done(200));
  }
  if (what == "nodes" && parts.size() == 4 && m == "DELETE") {
    return workers_.call<json>(
        "admin remove",
        [id = parts[3], actor](Store& s) -> Result<json> {
          auto r = removeNode(s, id, actor);
          if (!r) return std::unexpected(r.error());
          return json{{"removed", recordJson(*r)}};
        },
        done(200));
  }
  if (what == "keys" && parts.size() == 3 && m == "POST") {
    // The body is checked before the store call, so that its faults get 400; an error from inside
    // the lambda would go through statusOf instead.
    auto body = bodyObject(request);
    if (!body) return reply(errorAnswer(400, body.error().message));
    auto kind = keyKindOf(*body);
    if (!kind) return reply(errorAnswer(400, kind.error().message));
    return workers_.call<json>(
        "admin make key",
        [kind = *kind, actor](Store& s) -> Result<json> {
          auto made = makeJoinKey(s, kind, actor);
          if (!made) return std::unexpected(made.error());
          return json{{"id", made->id}, {"key", made->key}};
        },
        done(201));
  }
  if (what == "keys" && parts.size() == 4 && m == "DELETE") {
    return workers_.call<json>(
        "admin revoke key",
        [id = parts[3], actor](Store& s) -> Result<json> {
          if (auto r = revokeJoinKey(s, id, actor); !r) return std::unexpected(r.error());
          return json{{"revoked", id}};
        },
        done(200));
  }
  // True means that routeAccess has replied or will do so from a callback; going on would answer
  // the request twice.
  if (routeAccess(request, caller, parts, reply)) return;
  reply(errorAnswer(404, "no such route: " + m + " " + request.path));
}

void AdminApi::changed() {
  // The change is already committed, so a poke that fails is ignored and the request still
  // succeeds.
  if (!options_.pokeDir.empty()) (void)sendUnix(options_.pokeDir + "/control.sock", "changed\n");
  // Open streams hear of the change without waiting for the next regular tick. If a read is under
  // way, a later tick picks it up.
  tick();
}

void AdminApi::startFollowing() {
  // When the read under way is another start, its callback answers the waiting streams. When it is
  // a poll by tick, a later tick finds them waiting with following_ false and starts then.
  if (polling_) return;
  polling_ = true;
  struct Start {
    std::int64_t seq = 0;
    std::vector<NodeState> states;
  };
  workers_.call<std::shared_ptr<Start>>(
      "admin events start",
      [](Store& s) -> Result<std::shared_ptr<Start>> {
        auto start = std::make_shared<Start>();
        // The position is read before the states, so a change that lands between the two reads is
        // read again from the log rather than missed.
        auto seq = s.lastChange();
        if (!seq) return std::unexpected(seq.error());
        auto states = s.nodeStates();
        if (!states) return std::unexpected(states.error());
        start->seq = *seq;
        start->states = std::move(*states);
        return start;
      },
      [this](Result<std::shared_ptr<Start>> r) {
        polling_ = false;
        std::vector<Reply> waiting;
        waiting.swap(waitingStreams_);
        // following_ stays false after a failure, so the next request for events, or the next tick
        // with a stream open, tries again.
        if (!r) {
          for (const Reply& reply : waiting) reply(errorAnswer(503, r.error().message));
          return;
        }
        // States and position are replaced together, since the changes after seq_ are applied to
        // these states.
        events_.reset((*r)->states);
        seq_ = (*r)->seq;
        following_ = true;
        for (const Reply& reply : waiting) reply(streamAnswer());
      });
}

void AdminApi::tick() {
  if (streams_() == 0 && waitingStreams_.empty()) {
    // With nobody listening the log is not read and events_ goes stale, so the next stream must
    // begin with a fresh start.
    following_ = false;
    return;
  }
  const auto now = Clock::now();
  if (now >= nextPing_) {
    nextPing_ = now + kPingEvery;
    // A line that begins with a colon is a comment in an event stream, which browsers skip; it
    // keeps traffic on a quiet connection. It goes out before the polling_ check, so a slow store
    // read does not hold it back.
    publish_(": ping\n\n");
  }
  // Two reads from the same seq_ would publish the same changes twice.
  if (polling_) return;
  if (!following_) return startFollowing();
  polling_ = true;
  workers_.call<ChangeBatch>(
      "admin events", [seq = seq_](Store& s) { return s.changesSince(seq, kChangesPerPoll); },
      [this](Result<ChangeBatch> r) {
        polling_ = false;
        // After a failed read seq_ is unchanged, so the next tick asks for the same changes again.
        // If following stopped during the read, the batch is dropped, because the next start reads
        // everything anew.
        if (!r || !following_) return;
        seq_ = r->seq;
        std::string text = events_.events(*r);
        // The next tick then goes through startFollowing and reads states and position afresh,
        // while the open streams are left open.
        if (r->reloadAll) following_ = false;
        if (!text.empty()) publish_(text);
      });
}

}  // namespace control
