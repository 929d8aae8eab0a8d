// The relay's calls to the store: recording which server holds a node's
// relay connection and asking who holds one, off the event loop. The answers
// come back on the event loop's thread, later or at once; a caller must take
// either.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/base/result.h"
#include "control/store/store.h"
#include "control/store_workers/store_workers.h"

namespace control {

class RelayHolderCalls {
 public:
  using Answer = std::function<void(Result<std::optional<ServerInfo>>)>;
  virtual ~RelayHolderCalls() = default;
  // This server holds the node's relay connection now, or no longer. The
  // writes go in the order given (the newest of one node wins); failures are
  // logged and tried again at the next tick().
  virtual void held(const std::string& nodeKey) = 0;
  virtual void released(const std::string& nodeKey) = 0;
  virtual void tick() = 0;
  // Who holds the node's relay connection.
  virtual void ask(const std::string& nodeKey, Answer answer) = 0;
};

// The calls made by the server's store workers, as server `serverId`.
[[nodiscard]] std::unique_ptr<RelayHolderCalls> workerHolderCalls(StoreWorkers& workers,
                                                                  std::string serverId);

}  // namespace control
