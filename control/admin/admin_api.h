// The admin API (/api/v1/..., JSON) and the console's pages, behind the
// admin listener: who may ask (a bearer token, or a console session with its
// CSRF token for changes; read-only tokens change nothing; wrong credentials
// are bounded per source), the routes, and the event stream. Every store
// call goes to the console's own store workers; every change goes through
// admin_actions.h, as the short commands' do. Used from the admin listener's
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "control/admin/admin_events.h"
#include "control/admin/admin_listener.h"
#include "control/admin/admin_sessions.h"
#include "control/store_workers/store_workers.h"

namespace control {

struct AdminApiOptions {
  std::string serverId;  // this server's lease id
  // The SQLite store's folder, whose server hears of a change by its control
  // socket; empty for PostgreSQL (whose changes tell every server).
  std::string pokeDir;
  bool secureCookie = false;  // the listener serves TLS
};

// A JSON list of tags, checked and sorted; `field` names it in a refusal.
[[nodiscard]] Result<std::vector<std::string>> tagList(const nlohmann::json& value,
                                                       const std::string& field);

class AdminApi {
 public:
  using Reply = AdminListener::Reply;
  using Publish = std::function<void(const std::string&)>;
  using StreamCount = std::function<std::size_t()>;

  AdminApi(StoreWorkers& workers, AdminApiOptions options, Publish publish, StreamCount streams)
      : workers_(workers),
        options_(std::move(options)),
        publish_(std::move(publish)),
        streams_(std::move(streams)) {}

  void handle(AdminRequest request, Reply reply);
  // Follows the change log for the event streams.
  void tick();

 private:
  struct Caller {
    std::string name;
    bool readOnly = false;
    bool viaSession = false;
    std::string csrf;
  };
  using Authorized = std::function<void(const Caller&)>;

  void authenticate(const AdminRequest& request, const Reply& reply, Authorized then);
  void signIn(const AdminRequest& request, const Reply& reply);
  void route(const AdminRequest& request, const Caller& caller, const Reply& reply);
  void routeChange(const AdminRequest& request, const Caller& caller,
                   const std::vector<std::string>& parts, const Reply& reply);
  // Tags, the access policy and the issuers; false when no route of theirs
  // matched.
  bool routeAccess(const AdminRequest& request, const Caller& caller,
                   const std::vector<std::string>& parts, const Reply& reply);
  void changed();
  // Reads the network and the log's position, then answers the streams that wait.
  void startFollowing();

  StoreWorkers& workers_;
  AdminApiOptions options_;
  Publish publish_;
  StreamCount streams_;
  AdminSessions sessions_;
  FailedAttempts failures_;
  NodeEvents events_;
  std::vector<Reply> waitingStreams_;  // event streams asked for before following_
  bool following_ = false;             // events_ holds the network and seq_ the log's position
  bool polling_ = false;               // a read of the change log is under way
  std::int64_t seq_ = 0;
  std::chrono::steady_clock::time_point nextPing_{};
};

}  // namespace control
