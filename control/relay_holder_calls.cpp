/*
 * Runs relay-holder reads and writes of the store through StoreWorkers. A write only logs its
 * failure, while a read passes its result to the caller's Answer, with the relay address already
 * turned into numeric form.
 */
#include "control/relay_holder_calls.h"

#include <netdb.h>
#include <sys/socket.h>

#include "control/crypto.h"
#include "control/log.h"
#include "control/net.h"

namespace control {

namespace {

// The holder's relay address with its host name looked up (here, on a
// worker, so that the loop dials numeric addresses only).
Result<std::optional<ServerInfo>> numeric(Result<std::optional<ServerInfo>> holder) {
  // An error or an absent holder passes through unchanged.
  if (!holder || !*holder) return holder;
  auto hp = splitHostPort((*holder)->relayAddress);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The first try takes numeric text only, so it needs no name lookup; an address that parses
  // keeps its spelling.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found) == 0) {
    freeaddrinfo(found);
    return holder;
  }
  // Now the host may be a name, and this call may block on the lookup; the port must still be
  // numeric.
  hints.ai_flags = AI_NUMERICSERV;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) return fail("relay address " + (*holder)->relayAddress + ": " + gai_strerror(rc));
  char host[NI_MAXHOST] = {};
  // Only the first address found is used.
  rc =
      getnameinfo(found->ai_addr, found->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  // Read before freeaddrinfo() releases `found`. IPv6 text needs brackets to set off the port:
  // host "::1" with port "443" becomes "[::1]:443".
  bool v6 = found->ai_family == AF_INET6;
  freeaddrinfo(found);
  if (rc != 0) return fail("relay address " + (*holder)->relayAddress + ": " + gai_strerror(rc));
  (*holder)->relayAddress =
      (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + hp->port;
  return holder;
}

void logFailure(const std::string& nodeKey, const Result<void>& r) {
  // Sixteen hex digits show the key's first 8 bytes.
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
    // numeric() runs inside the store job, so a slow lookup holds up the worker and not the
    // caller.
    workers_.call<std::optional<ServerInfo>>(
        "relayHolder", [nodeKey](Store& s) { return numeric(s.relayHolder(nodeKey)); },
        std::move(answer));
  }

 private:
  // Held by reference: the workers must outlive this object.
  StoreWorkers& workers_;
  std::string serverId_;
};

}  // namespace

std::unique_ptr<RelayHolderCalls> workerHolderCalls(StoreWorkers& workers, std::string serverId) {
  return std::make_unique<WorkerHolderCalls>(workers, std::move(serverId));
}

}  // namespace control
