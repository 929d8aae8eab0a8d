#include "mesh/serve/diag_report.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "mesh/base/json_writer.h"

namespace mesh {

namespace {

std::string msText(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", ms);
  return buf;
}

std::string mappingText(const std::string& mapping) {
  if (mapping == "same") return "the same public port for every destination";
  if (mapping == "varies") return "a new public port for every destination";
  return "unknown (the control server's second UDP port did not answer)";
}

}  // namespace

std::string pathText(const meshnet::PingReply& r) {
  return (r.relay ? "relay " : "direct ") + r.via;
}

std::string PingReport::line(int seq, const meshnet::PingReply& r) {
  ++sent_;
  if (!r.answered) {
    return "no reply from " + name_ + " (" + addr_ + ") (seq " + std::to_string(seq) + ")\n";
  }
  ms_.push_back(r.ms);
  std::string out;
  const std::string path = pathText(r);
  if (!lastPath_.empty() && path != lastPath_) {
    out = "path changed: " + lastPath_ + " -> " + path + "\n";
  }
  lastPath_ = path;
  return out + "pong from " + name_ + " (" + addr_ + ") via " + path + " in " + msText(r.ms) +
         " ms\n";
}

std::string PingReport::summary() const {
  const int got = received();
  const int loss = sent_ == 0 ? 0 : (sent_ - got) * 100 / sent_;
  std::string out = "--- " + name_ + " ping statistics ---\n" + std::to_string(sent_) +
                    " packets transmitted, " + std::to_string(got) + " received, " +
                    std::to_string(loss) + "% packet loss\n";
  if (got > 0) {
    const double sum = std::accumulate(ms_.begin(), ms_.end(), 0.0);
    out += "rtt min/avg/max = " + msText(*std::min_element(ms_.begin(), ms_.end())) + "/" +
           msText(sum / got) + "/" + msText(*std::max_element(ms_.begin(), ms_.end())) + " ms\n";
  }
  return out;
}

std::string netcheckText(const meshnet::NetCheck& c) {
  std::string out;
  if (c.udp) {
    out += "UDP to the control server: yes, round trip " + msText(c.udpMs) + " ms\n";
    out += "public endpoint: " + c.seen;
    if (!c.seenByMappingPort.empty() && c.seenByMappingPort != c.seen) {
      out += ", " + c.seenByMappingPort + " as the server's second port saw it";
    }
    out += "\nNAT mapping: " + mappingText(c.mapping) + "\n";
  } else {
    out +=
        "UDP to the control server: no answer (UDP blocked on this side: the relay carries "
        "every peer over TCP)\n";
  }
  out += "IPv6: ";
  if (c.ipv6.empty()) out += "no";
  for (std::size_t i = 0; i < c.ipv6.size(); ++i) out += (i ? ", " : "") + c.ipv6[i];
  out += "\nrelay " + c.relayName + ": ";
  if (!c.relayConnected) {
    out += "not connected\n";
  } else if (c.relayAnswered) {
    out += "connected, round trip " + msText(c.relayMs) + " ms (to " + c.relayPeer +
           " and back through it)\n";
  } else {
    out += "connected\n";
  }
  for (const auto& p : c.peers) {
    out += "peer " + p.name + " (" + p.addr + "): ";
    if (!p.online) {
      out += "offline\n";
      continue;
    }
    out += p.ping.answered ? pathText(p.ping) + ", round trip " + msText(p.ping.ms) + " ms"
                           : "no reply";
    if (!p.why.empty()) out += "; not direct: " + p.why;
    out += "\n";
  }
  return out;
}

std::string netcheckDocument(const meshnet::NetCheck& c) {
  auto ms = [](bool known, double v) -> json::Value {
    if (!known) return nullptr;
    return json::Number{v};
  };
  // Built from lists rather than grown a field at a time, which GCC 12 at
  // -O3 takes for writes out of bounds.
  json::Object udp{{"answered", c.udp},
                   {"roundTripMs", ms(c.udp, c.udpMs)},
                   {"seen", c.seen},
                   {"seenBySecondPort", c.seenByMappingPort},
                   {"mapping", c.mapping}};
  json::Array v6(c.ipv6.begin(), c.ipv6.end());
  json::Object relay{{"name", c.relayName},
                     {"connected", c.relayConnected},
                     {"roundTripMs", ms(c.relayAnswered, c.relayMs)},
                     {"through", c.relayPeer}};
  json::Array peers;
  peers.reserve(c.peers.size());
  for (const auto& p : c.peers) {
    peers.emplace_back(json::Object{{"name", p.name},
                                    {"ip", p.addr},
                                    {"online", p.online},
                                    {"path", p.ping.answered ? pathText(p.ping) : ""},
                                    {"roundTripMs", ms(p.ping.answered, p.ping.ms)},
                                    {"why", p.why}});
  }
  json::Object doc{{"udp", std::move(udp)},
                   {"ipv6", std::move(v6)},
                   {"relay", std::move(relay)},
                   {"peers", std::move(peers)}};
  return json::write(doc) + "\n";
}

}  // namespace mesh
