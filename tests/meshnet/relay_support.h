// What the relay tests share: an inbox for what a relay link receives, and a
// member that is online through its control connection alone.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "control_client.h"
#include "relay_link.h"

namespace meshtest {

// What one link received, for the test thread to look at.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<meshnet::PublicKey, std::string>> got;
  std::vector<std::string> log;
  meshnet::RelayLink::DatagramSink sink() {
    return [this](const meshnet::PublicKey& from, std::span<const std::uint8_t> d) {
      std::lock_guard lock(mu);
      got.emplace_back(from, std::string(d.begin(), d.end()));
    };
  }
  meshnet::RelayLink::LogSink logSink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      log.push_back(line);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

inline std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A member that is online through its control connection alone: no node,
// so no relay link of its own competes with the test's for the key.
struct Member final : meshnet::ControlEvents {
  void onWelcome(const meshnet::wire::NodeInfo& self, const std::string&,
                 const std::string&) override {
    std::lock_guard lock(mu);
    id = self.id;
  }
  void onPeers(const meshnet::PeerList&) override {}
  void onPending(const std::string&, const std::string&) override {}
  void onOnline(bool) override {}
  void onRemoved(const std::string&) override {}
  std::vector<std::string> endpoints() override { return {}; }
  void log(const std::string&) override {}
  void notice(const std::string&) override {}
  std::string welcomedAs() {
    std::lock_guard lock(mu);
    return id;
  }
  std::mutex mu;
  std::string id;
};

}  // namespace meshtest
