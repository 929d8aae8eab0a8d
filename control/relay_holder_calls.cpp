#include "control/relay_holder_calls.h"

#include "control/crypto.h"
#include "control/log.h"

namespace control {

namespace {

class DirectHolderCalls final : public RelayHolderCalls {
 public:
  DirectHolderCalls(Store& store, std::string serverId)
      : store_(store), serverId_(std::move(serverId)) {}

  void held(const std::string& nodeKey) override {
    if (auto r = store_.setRelayHolder(nodeKey, serverId_); !r) {
      logLine("relay holder of " + hexEncode(nodeKey).substr(0, 16) + ": " + r.error().message);
    }
  }
  void released(const std::string& nodeKey) override {
    if (auto r = store_.clearRelayHolder(nodeKey, serverId_); !r) {
      logLine("relay holder of " + hexEncode(nodeKey).substr(0, 16) + ": " + r.error().message);
    }
  }
  void ask(const std::string& nodeKey, Answer answer) override {
    answer(store_.relayHolder(nodeKey));
  }

 private:
  Store& store_;
  std::string serverId_;
};

}  // namespace

std::unique_ptr<RelayHolderCalls> directHolderCalls(Store& store, std::string serverId) {
  return std::make_unique<DirectHolderCalls>(store, std::move(serverId));
}

}  // namespace control
