// The operator's console of one server (serve --admin): the admin listener
// on its own thread, the API and pages behind it, and a few store workers of
// its own, so that neither the console's requests nor its store reads take
// time from the server's event loop. Every server of a shared store may run
// one; each shows the whole network, as the store holds it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "control/admin/admin_api.h"
#include "control/admin/admin_listener.h"
#include "control/base/result.h"
#include "control/store_workers/store_workers.h"

namespace control {

struct AdminConsoleOptions {
  std::string listen;           // HOST:PORT; port 0 picks a free one
  std::string tlsCert, tlsKey;  // both empty: plain HTTP
  std::string serverId;         // this server's lease id
  std::string pokeDir;          // see AdminApiOptions
  std::size_t storeWorkers = 2;
};

class AdminConsole {
 public:
  [[nodiscard]] static Result<std::unique_ptr<AdminConsole>> start(AdminConsoleOptions options,
                                                                   const StoreOpener& opener);
  // Stops the listener (and with it every request under way), then the workers.
  ~AdminConsole();
  AdminConsole(const AdminConsole&) = delete;
  AdminConsole& operator=(const AdminConsole&) = delete;

  // The bound address, "HOST:PORT".
  [[nodiscard]] std::string address() const { return listener_->address(); }

 private:
  AdminConsole() = default;

  std::unique_ptr<StoreWorkers> workers_;
  std::unique_ptr<AdminApi> api_;
  std::atomic<AdminListener*> ready_{nullptr};  // set once the listener is made
  std::unique_ptr<AdminListener> listener_;
};

}  // namespace control
