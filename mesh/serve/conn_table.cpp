#include "mesh/serve/conn_table.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <tuple>
#include <vector>

#include "mesh/base/text_forms.h"

namespace mesh {

connTable::Row connTable::add(int number, std::string peer, int port) {
  std::lock_guard lock(mu_);
  Row row = next_++;
  rows_.emplace(row,
                Entry{number, openConn{std::move(peer), port, std::chrono::system_clock::now()}});
  return row;
}

void connTable::remove(Row row) {
  std::lock_guard lock(mu_);
  rows_.erase(row);
}

std::string connTable::lines() const {
  std::lock_guard lock(mu_);
  // Ascending number; rows of one number in the order they were added.
  std::vector<std::pair<Row, const Entry*>> sorted;
  sorted.reserve(rows_.size());
  for (const auto& [row, e] : rows_) sorted.emplace_back(row, &e);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->number, a.first) < std::tie(b.second->number, b.first);
  });
  std::string out;
  for (const auto& [row, e] : sorted) {
    out += std::to_string(e->number) + " " + e->conn.peer + " " + std::to_string(e->conn.port) +
           " " + utcText(e->conn.since) + "\n";
  }
  return out;
}

connTable& theConnTable() {
  static connTable* table = new connTable;  // never destroyed: tasks outlive main
  return *table;
}

int portOf(const std::string& address) {
  auto hp = splitHostPort(address);
  if (address.empty() || !hp) return 0;
  std::string_view p = hp->port;
  bool negative = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    p.remove_prefix(1);
  }
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return 0;
  return negative ? -v : v;
}

std::string hostOf(const std::string& address) {
  auto hp = splitHostPort(address);
  if (address.empty() || !hp || hp->host.empty()) return "?";
  return hp->host;
}

std::string utcText(std::chrono::system_clock::time_point t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace mesh
