// The client commands ping and netcheck: `up` measures (the local socket's
// PING and NETCHECK) and writes the lines; the client passes them on.
#include <unistd.h>

#include <charconv>
#include <span>

#include "mesh/base/flags.h"
#include "mesh/base/paths.h"
#include "mesh/base/text_forms.h"
#include "mesh/commands/commands.h"
#include "mesh/serve/line_reader.h"
#include "mesh/serve/standard_log.h"

namespace mesh {

namespace {

constexpr char kNotRunning[] = "vesk-mesh isn't running here (";

void sendText(meshnet::Conn& c, const std::string& text) {
  (void)c.write(std::as_bytes(std::span(text.data(), text.size())));
}

meshnet::ConnPtr connect(const std::string& socket) {
  auto c = dialLocal(socket.empty() ? defaultSocket("") : socket);
  if (!c) fatal(kNotRunning + c.error().message + "). Start it with: vesk-mesh up …");
  return std::move(*c);
}

// An "ERR ..." first line ends the client with its message.
void failOnError(std::string_view line) {
  if (line.starts_with("ERR ")) fatal("vesk-mesh: " + std::string(trimSpace(line.substr(4))));
}

}  // namespace

int cmdPing(const Args& args) {
  FlagSet flags("ping");
  std::string socket, count;
  flags.text("c", &count, "4", "number of round trips, a second apart");
  flags.text("socket", &socket, "", "local socket of the running vesk-mesh up");
  if (auto ok = flags.parse(args); !ok) {
    writeAll(STDERR_FILENO, ok.error().text);
    return ok.error().exitCode;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || end != count.data() + count.size() || n < 1) {
    writeAll(STDERR_FILENO, "vesk-mesh ping: -c " + count + ": want a number from 1 up\n");
    return 2;
  }
  if (flags.args().size() != 1) {
    writeAll(STDERR_FILENO, "usage: vesk-mesh ping [-c N] [--socket PATH] PEER\n");
    return 2;
  }
  auto c = connect(socket);
  sendText(*c, "PING " + std::to_string(n) + " " + flags.args()[0] + "\n");
  LineReader r(*c);
  bool first = true, answered = false;
  for (;;) {
    auto line = r.readLine();
    if (!line) break;
    if (first) failOnError(*line);
    first = false;
    answered = answered || line->starts_with("pong from ");
    if (!writeAll(STDOUT_FILENO, *line)) break;
  }
  c->close();
  return answered ? 0 : 1;
}

int cmdNetcheck(const Args& args) {
  FlagSet flags("netcheck");
  std::string socket;
  bool asJson = false;
  flags.boolean("json", &asJson, "print the check as one JSON object");
  flags.text("socket", &socket, "", "local socket of the running vesk-mesh up");
  if (auto ok = flags.parse(args); !ok) {
    writeAll(STDERR_FILENO, ok.error().text);
    return ok.error().exitCode;
  }
  if (!flags.args().empty()) {
    writeAll(STDERR_FILENO, "usage: vesk-mesh netcheck [--socket PATH] [--json]\n");
    return 2;
  }
  auto c = connect(socket);
  sendText(*c, asJson ? "NETCHECK json\n" : "NETCHECK\n");
  LineReader r(*c);
  bool first = true;
  for (;;) {
    auto line = r.readLine();
    if (!line) break;
    if (first) failOnError(*line);
    first = false;
    if (!writeAll(STDOUT_FILENO, *line)) break;
  }
  c->close();
  return first ? 1 : 0;
}

}  // namespace mesh
