#include "control/server/relay/relay_holder_calls.h"

#include <netdb.h>
#include <sys/socket.h>

#include <map>
#include <memory>

#include "control/base/crypto.h"
#include "control/base/log.h"
#include "control/base/net.h"

namespace control {

namespace {

// The holder's relay address with its host name looked up (here, on a
// worker, so that the loop dials numeric addresses only).
Result<std::optional<ServerInfo>> numeric(Result<std::optional<ServerInfo>> holder) {
  if (!holder || !*holder) return holder;
  auto hp = splitHostPort((*holder)->relayAddress);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found) == 0) {
    freeaddrinfo(found);
    return holder;
  }
  hints.ai_flags = AI_NUMERICSERV;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) return fail("relay address " + (*holder)->relayAddress + ": " + gai_strerror(rc));
  char host[NI_MAXHOST] = {};
  rc =
      getnameinfo(found->ai_addr, found->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  bool v6 = found->ai_family == AF_INET6;
  freeaddrinfo(found);
  if (rc != 0) return fail("relay address " + (*holder)->relayAddress + ": " + gai_strerror(rc));
  (*holder)->relayAddress =
      (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + hp->port;
  return holder;
}

// Holder writes of one server, one job at a time so that a node's release
// never overtakes its next sign-in: what is asked meanwhile waits, the newest
// state of each node, and goes in the next job.
class WorkerHolderCalls final : public RelayHolderCalls {
 public:
  WorkerHolderCalls(StoreWorkers& workers, std::string serverId)
      : workers_(workers), serverId_(std::move(serverId)) {}

  void held(const std::string& nodeKey) override { want(nodeKey, true); }
  void released(const std::string& nodeKey) override { want(nodeKey, false); }
  void tick() override {
    if (!writing_ && !wanted_.empty()) write();
  }
  void ask(const std::string& nodeKey, Answer answer) override {
    workers_.call<std::optional<ServerInfo>>(
        "relayHolder", [nodeKey](Store& s) { return numeric(s.relayHolder(nodeKey)); },
        std::move(answer));
  }

 private:
  using Writes = std::map<std::string, bool>;  // node key -> held

  void want(const std::string& nodeKey, bool held) {
    wanted_[nodeKey] = held;
    if (!writing_) write();
  }
  void write() {
    writing_ = true;
    auto batch = std::make_shared<Writes>(std::exchange(wanted_, {}));
    workers_.call<Writes>(
        "relayHolders",
        [batch, id = serverId_](Store& s) -> Result<Writes> {
          Writes failed;
          std::string lastError;
          for (const auto& [key, held] : *batch) {
            auto r = held ? s.setRelayHolder(key, id) : s.clearRelayHolder(key, id);
            if (!r) {
              failed.emplace(key, held);
              lastError = r.error().message;
            }
          }
          if (!failed.empty()) {
            logLine(std::to_string(failed.size()) + " relay holder writes failed: " + lastError);
          }
          return failed;
        },
        [this](Result<Writes> failed) {
          writing_ = false;
          // What failed goes again unless a newer state of the node came.
          if (failed) wanted_.merge(*failed);
        });
  }

  StoreWorkers& workers_;
  std::string serverId_;
  Writes wanted_;
  bool writing_ = false;
};

}  // namespace

std::unique_ptr<RelayHolderCalls> workerHolderCalls(StoreWorkers& workers, std::string serverId) {
  return std::make_unique<WorkerHolderCalls>(workers, std::move(serverId));
}

}  // namespace control
