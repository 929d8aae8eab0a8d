// What other writers of the store changed: the short commands' approvals and
// removals, noticed by the poke socket and by polling the store's change
// mark, and brought into the directory through the store workers.
#include <poll.h>

#include <set>

#include "control/log.h"
#include "control/server.h"

namespace control {

namespace {

struct Loaded {
  std::vector<NodeRecord> nodes;
};

Result<Loaded> loadNodes(Store& store) {
  auto nodes = store.nodes();
  if (!nodes) return std::unexpected(nodes.error());
  return Loaded{std::move(*nodes)};
}

}  // namespace

Result<void> ControlServer::loadInitial() {
  auto loaded = workers_->callNow<Loaded>(
      "load", [quarantine = options_.addressQuarantine.count()](Store& store) -> Result<Loaded> {
        if (auto r = store.setAddressQuarantine(quarantine); !r) return std::unexpected(r.error());
        return loadNodes(store);
      });
  if (!loaded) return std::unexpected(loaded.error());
  auto now = Clock::now();
  for (const NodeRecord& r : loaded->nodes) {
    if (r.pending) continue;
    directory_.put(r);
    if (r.ephemeral) offlineSince_[r.nodeKey] = now;
  }
  return {};
}

void ControlServer::queueSession(const std::string&, bool) {}
void ControlServer::writeSessions() {}
void ControlServer::leaseBeat(Clock::time_point) {}
void ControlServer::feedReadable() {}

void ControlServer::stopInStore() {
  onlineConns_.clear();
  pendingConns_.clear();
  while (workers_->inFlight() > 0) {
    pollfd p{workers_->fd(), POLLIN, 0};
    ::poll(&p, 1, 1000);
    workers_->deliver();
  }
}

// One look at the store at a time: a poke or a changed mark asks for a
// reload, which waits for the look in flight.
void ControlServer::readChanges() {
  if (changesReading_) return;
  changesReading_ = true;
  bool full = reloadWanted_;
  reloadWanted_ = false;
  changesWanted_ = false;
  if (!full) {
    // A store's mark moves when any other connection committed, so each
    // worker's store is compared with its own last mark.
    using Mark = std::pair<const Store*, std::uint64_t>;
    workers_->call<Mark>(
        "change-mark",
        [](Store& store) -> Result<Mark> {
          auto mark = store.changeMark();
          if (!mark) return std::unexpected(mark.error());
          return Mark{&store, *mark};
        },
        [this](Result<Mark> mark) {
          changesReading_ = false;
          if (!mark) return;
          auto [it, added] = changeMarks_.try_emplace(mark->first, mark->second);
          if (!added && it->second != mark->second) reloadWanted_ = true;
          it->second = mark->second;
        });
    return;
  }
  workers_->call<Loaded>("reload", loadNodes, [this](Result<Loaded> loaded) {
    changesReading_ = false;
    if (!loaded) {
      logLine("reading the store: " + loaded.error().message);
      return;
    }
    reload(loaded->nodes);
  });
}

// Brings the server in line with the store after another process changed it:
// approved nodes that wait are welcomed, removed nodes are cut off.
void ControlServer::reload(const std::vector<NodeRecord>& nodes) {
  std::set<std::string> inStore;
  for (const NodeRecord& r : nodes) {
    inStore.insert(r.nodeKey);
    if (r.pending) continue;
    if (!directory_.contains(r.nodeKey)) {
      directory_.put(r);
      peersDirty_ = true;
    }
    if (auto it = pendingConns_.find(r.nodeKey); it != pendingConns_.end()) {
      if (Conn* c = find(it->second)) {
        logLine("node " + r.name + " (" + r.id + ") approved");
        welcome(*c, r);
      }
    }
  }
  std::vector<std::string> gone;
  for (const std::string& key : directory_.keys()) {
    if (!inStore.contains(key)) gone.push_back(key);
  }
  for (const auto& [key, id] : pendingConns_) {
    if (!inStore.contains(key)) gone.push_back(key);
  }
  for (const auto& [key, id] : relayLinks_) {
    if (!inStore.contains(key)) gone.push_back(key);
  }
  for (const std::string& key : gone) {
    if (directory_.erase(key)) peersDirty_ = true;
    offlineSince_.erase(key);
    cutOff(key);
  }
}

}  // namespace control
