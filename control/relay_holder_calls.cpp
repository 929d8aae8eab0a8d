#include "control/relay_holder_calls.h"

#include "control/crypto.h"
#include "control/log.h"

namespace control {

namespace {

void logFailure(const std::string& nodeKey, const Result<void>& r) {
  if (!r) logLine("relay holder of " + hexEncode(nodeKey).substr(0, 16) + ": " + r.error().message);
}

class WorkerHolderCalls final : public RelayHolderCalls {
 public:
  WorkerHolderCalls(StoreWorkers& workers, std::string serverId)
      : workers_(workers), serverId_(std::move(serverId)) {}

  void held(const std::string& nodeKey) override {
    workers_.call<void>(
        "setRelayHolder",
        [nodeKey, id = serverId_](Store& s) { return s.setRelayHolder(nodeKey, id); },
        [nodeKey](Result<void> r) { logFailure(nodeKey, r); });
  }
  void released(const std::string& nodeKey) override {
    workers_.call<void>(
        "clearRelayHolder",
        [nodeKey, id = serverId_](Store& s) { return s.clearRelayHolder(nodeKey, id); },
        [nodeKey](Result<void> r) { logFailure(nodeKey, r); });
  }
  void ask(const std::string& nodeKey, Answer answer) override {
    workers_.call<std::optional<ServerInfo>>(
        "relayHolder", [nodeKey](Store& s) { return s.relayHolder(nodeKey); }, std::move(answer));
  }

 private:
  StoreWorkers& workers_;
  std::string serverId_;
};

}  // namespace

std::unique_ptr<RelayHolderCalls> workerHolderCalls(StoreWorkers& workers, std::string serverId) {
  return std::make_unique<WorkerHolderCalls>(workers, std::move(serverId));
}

}  // namespace control
