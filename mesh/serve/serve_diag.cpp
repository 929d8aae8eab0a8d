// The local socket's PING and NETCHECK: `up` measures and writes the lines
// that `vesk-mesh ping` and `vesk-mesh netcheck` print.
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <span>

#include "mesh/base/text_forms.h"
#include "mesh/serve/diag_report.h"
#include "mesh/serve/serve_local.h"

namespace mesh {

namespace {

constexpr auto kPingWait = std::chrono::seconds(2);
constexpr auto kPingEvery = std::chrono::seconds(1);
constexpr auto kNetcheckLimit = std::chrono::seconds(10);
constexpr int kMaxPings = 1000000;

// False when the write fails, which is how the ping loop learns that the client is gone.
bool send(meshnet::Conn& c, const std::string& text) {
  return c.write(std::as_bytes(std::span(text.data(), text.size()))).has_value();
}

// Waits d, or less when stop is raised; false then.
bool pause(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

void servePing(meshnet::Conn& c, const LocalMesh& mesh, std::stop_token stop,
               const std::string& arg) {
  if (!mesh.ping || !mesh.resolve) {
    send(c, "ERR ping is not served here\n");
    return;
  }
  auto blank = arg.find(' ');
  int count = 0;
  // In "3 db", n is "3". Without a blank, n is the whole argument, which the check below refuses
  // before blank + 1 could wrap round to 0.
  std::string_view n = std::string_view(arg).substr(0, blank);
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
  // from_chars stops at the first character that is no digit, so "3x db" is caught by end, and a
  // number too large for int by ec.
  if (blank == std::string::npos || ec != std::errc() || end != n.data() + n.size() || count < 1 ||
      count > kMaxPings) {
    send(c, "ERR want PING COUNT HOST, COUNT from 1 to " + std::to_string(kMaxPings) + "\n");
    return;
  }
  const std::string host(trimSpace(std::string_view(arg).substr(blank + 1)));
  // Keeps the deadline of a default Limit and adds only the stop token.
  meshnet::Limit untilStop{meshnet::Limit{}.deadline, stop};
  auto addr = mesh.resolve(untilStop, host);
  if (!addr) {
    send(c, "ERR " + addr.error().message + "\n");
    return;
  }
  PingReport report(mesh.nameOf ? mesh.nameOf(untilStop, *addr) : *addr, *addr);
  for (int seq = 1; seq <= count; ++seq) {
    const auto started = std::chrono::steady_clock::now();
    auto r = mesh.ping(meshnet::Limit::after(kPingWait, stop), *addr);
    if (!r) {
      // A failure on the first round trip ends the request with one ERR line. After that the
      // output has begun, so a failure becomes an empty PingReply and its sequence number still
      // gets a line.
      if (seq == 1) {
        send(c, "ERR " + r.error().message + "\n");
        return;
      }
      r = meshnet::PingReply{};
    }
    if (stop.stop_requested() || !send(c, report.line(seq, *r))) return;
    // Counted from the start of the ping: one that took 300 ms leaves a pause of 700 ms, and one
    // that took the full two seconds leaves a negative time, so the next starts at once. No pause
    // follows the last.
    if (seq < count && !pause(started + kPingEvery - std::chrono::steady_clock::now(), stop)) {
      return;
    }
  }
  send(c, report.summary());
}

void serveNetcheck(meshnet::Conn& c, const LocalMesh& mesh, std::stop_token stop,
                   const std::string& arg) {
  if (!mesh.netcheck) {
    send(c, "ERR netcheck is not served here\n");
    return;
  }
  if (!arg.empty() && arg != "json") {
    send(c, "ERR want NETCHECK or NETCHECK json\n");
    return;
  }
  auto r = mesh.netcheck(meshnet::Limit::after(kNetcheckLimit, stop));
  if (!r) {
    send(c, "ERR " + r.error().message + "\n");
    return;
  }
  // Only "" and "json" get this far, so anything but "json" means the text form.
  send(c, arg == "json" ? netcheckDocument(*r) : netcheckText(*r));
}

}  // namespace mesh
