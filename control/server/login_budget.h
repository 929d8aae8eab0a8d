// How many connections may be logging in at once, in all. Connections of
// strangers share one budget: when it is full, a new one takes the place of
// the oldest, whose connection the server closes. A connection that names a
// node key the server knows moves to a reserve of its own (a few per key), so
// that known nodes still get in while strangers fill their budget. Only
// bookkeeping, by connection id (ids grow with each connection); used from
// the event loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace control {

struct LoginBounds {
  std::size_t strangers = 0;  // connections not logged in that named no known key
  std::size_t keyed = 0;      // connections not logged in that named a known key
  std::size_t perKey = 4;     // of those, naming one key
};

class LoginBudget {
 public:
  explicit LoginBudget(LoginBounds bounds = {}) : bounds_(bounds) {}
  [[nodiscard]] const LoginBounds& bounds() const { return bounds_; }

  // Counts a new connection as a stranger; gives the oldest stranger, to
  // close, when the budget was full.
  [[nodiscard]] std::optional<std::uint64_t> admit(std::uint64_t id);
  // The connection named a known node key: it moves to the reserve when
  // that has room for it and its key (else it stays a stranger). True when
  // it moved.
  bool named(std::uint64_t id, const std::string& nodeKey);
  // The connection logged in or closed.
  void release(std::uint64_t id);

  [[nodiscard]] std::size_t strangers() const { return strangers_.size(); }
  [[nodiscard]] std::size_t keyed() const { return keyed_.size(); }

 private:
  LoginBounds bounds_;
  std::set<std::uint64_t> strangers_;                     // oldest first
  std::unordered_map<std::uint64_t, std::string> keyed_;  // id -> node key
  std::unordered_map<std::string, std::size_t> perKey_;   // node key -> connections
};

}  // namespace control
