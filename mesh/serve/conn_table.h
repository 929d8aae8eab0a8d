// The process-wide table of forwarded connections, listed by the local
// socket's CONNS request.
//
// Thread safety: every operation takes the table's lock; lines() holds it
// until its text is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace mesh {

struct openConn {
  std::string peer;  // host part of the peer's mesh address, or "?"
  int port = 0;      // the network port of the forward
  std::chrono::system_clock::time_point since;
};

class connTable {
 public:
  // Identifies one row; every open connection has a row of its own, even when
  // two share a connection number.
  using Row = std::uint64_t;

  // Adds a row for connection number `number` (the local port of the
  // outgoing connection) with `since` set to now.
  [[nodiscard]] Row add(int number, std::string peer, int port);
  void remove(Row row);
  // One line "%d %s %d %s\n" (number, peer, port, since in UTC as
  // 2025-03-04T05:06:07Z) per row, in ascending order of number (rows with
  // the same number in the order they were added); empty for no rows.
  [[nodiscard]] std::string lines() const;

 private:
  struct Entry {
    int number;
    openConn conn;
  };
  mutable std::mutex mu_;
  std::map<Row, Entry> rows_;
  Row next_ = 1;
};

// The one table of the process.
connTable& theConnTable();

// The port of "HOST:PORT" (IPv6 host in brackets); 0 when the text is empty,
// does not split, or its port is not a decimal integer.
[[nodiscard]] int portOf(const std::string& address);
// The host of "HOST:PORT"; "?" when the text is empty, does not split, or its
// host is empty.
[[nodiscard]] std::string hostOf(const std::string& address);

// RFC 3339 in UTC with whole seconds and "Z".
[[nodiscard]] std::string utcText(std::chrono::system_clock::time_point t);

}  // namespace mesh
