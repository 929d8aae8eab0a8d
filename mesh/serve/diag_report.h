// What `ping` and `netcheck` print: the lines of round trips to a peer and
// their summary, and the network check as text or as one JSON document.
#pragma once

#include <string>
#include <vector>

#include "meshnet/node.h"

namespace mesh {

// "direct IP:PORT" or "relay NAME".
[[nodiscard]] std::string pathText(const meshnet::PingReply& r);

// The round trips to one peer, line by line as they come.
class PingReport {
 public:
  PingReport(std::string name, std::string addr) : name_(std::move(name)), addr_(std::move(addr)) {}
  // "pong from NAME (ADDR) via PATH in 0.84 ms", or "no reply from NAME
  // (ADDR) (seq N)"; a line in front when the path differs from the last
  // reply's.
  [[nodiscard]] std::string line(int seq, const meshnet::PingReply& r);
  // "--- NAME ping statistics ---", the counts and, with replies, the
  // round trips' min/avg/max.
  [[nodiscard]] std::string summary() const;
  int received() const { return static_cast<int>(ms_.size()); }

 private:
  std::string name_, addr_, lastPath_;
  int sent_ = 0;
  std::vector<double> ms_;
};

[[nodiscard]] std::string netcheckText(const meshnet::NetCheck& c);
[[nodiscard]] std::string netcheckDocument(const meshnet::NetCheck& c);

}  // namespace mesh
