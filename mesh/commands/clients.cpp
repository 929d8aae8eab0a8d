// The client commands nc, status and conns (ping and netcheck are in
// diag_clients.cpp): short-lived clients of the local
// socket of a running `up`.
#include <unistd.h>

#include <cerrno>
#include <span>

#include "mesh/base/flags.h"
#include "mesh/base/paths.h"
#include "mesh/base/text_forms.h"
#include "mesh/commands/commands.h"
#include "mesh/serve/line_reader.h"
#include "mesh/serve/socket_conn.h"
#include "mesh/serve/standard_log.h"
#include "mesh/serve/task.h"
#include "meshproto/address_text.h"

namespace mesh {

namespace {

// Parses the one option of a client; the socket path, or the exit status.
std::expected<std::string, int> socketPathOf(const std::string& command, const Args& args,
                                             Args& positional) {
  FlagSet flags(command);
  std::string socket;
  flags.text("socket", &socket, "", "local socket of the running vesk-mesh up");
  if (auto ok = flags.parse(args); !ok) {
    writeAll(STDERR_FILENO, ok.error().text);
    return std::unexpected(ok.error().exitCode);
  }
  positional = flags.args();
  return socket.empty() ? defaultSocket("") : socket;
}

void sendText(meshnet::Conn& c, const std::string& text) {
  (void)c.write(std::as_bytes(std::span(text.data(), text.size())));
}

// Copies everything that arrives to standard output.
void copyToStdout(meshnet::Conn& c) {
  char buf[64 << 10];
  for (;;) {
    auto n = c.read(std::as_writable_bytes(std::span(buf)));
    if (!n || *n == 0 || !writeAll(STDOUT_FILENO, std::string_view(buf, *n))) return;
  }
}

// status and conns: one request, the answer to standard output.
int ask(const std::string& command, const Args& args, const std::string& request,
        const std::string& notRunning) {
  Args positional;
  auto path = socketPathOf(command, args, positional);
  if (!path) return path.error();
  auto c = dialLocal(*path);
  if (!c) {
    writeAll(STDOUT_FILENO, notRunning);
    return 1;
  }
  sendText(**c, request);
  copyToStdout(**c);
  (*c)->close();
  return 0;
}

}  // namespace

meshproto::Result<meshnet::ConnPtr> dialLocal(const std::string& path) {
  int reason = 0;
  auto c = dialUnix(path, &reason);
  if (!c && reason == EACCES) {
    fatal("vesk-mesh: permission denied on the local socket " + path +
          ": this user may not open it; run as the user of vesk-mesh up (or root)");
  }
  return c;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int cmdNc(const Args& args) {
  Args positional;
  auto path = socketPathOf("nc", args, positional);
  if (!path) return path.error();
  if (positional.size() != 2) fatal("usage: vesk-mesh nc HOST PORT");
  if (auto port = meshproto::parsePort(positional[1]); !port) {
    fatal("vesk-mesh nc: " + port.error().message);
  }
  auto dialled = dialLocal(*path);
  if (!dialled) {
    fatal("vesk-mesh isn't running here (" + dialled.error().message +
          "). Start it with: vesk-mesh up …");
  }
  std::shared_ptr<meshnet::Conn> c = std::move(*dialled);
  sendText(*c, "DIAL " + joinHostPort(positional[0], positional[1]) + "\n");
  LineReader r(*c);
  auto reply = r.readLine();
  if (!reply) fatal("vesk-mesh: " + reply.error().message);
  std::string_view text = trimSpace(*reply);
  if (text != "OK") {
    if (text.starts_with("ERR ")) text.remove_prefix(4);
    fatal("vesk-mesh: " + std::string(text));
  }
  // Standard input goes to the peer; its end only half-closes. Nobody waits
  // for this task: the process ends when the peer's side has ended.
  (void)startDetached([c] {
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!c->write(std::as_bytes(std::span(buf, static_cast<std::size_t>(n))))) break;
    }
    (void)c->closeWrite();
  });
  if (writeAll(STDOUT_FILENO, r.take())) copyToStdout(*c);
  c->close();
  return 0;
}

int cmdStatus(const Args& args) {
  return ask("status", args, "STATUS\n", "{\"state\":\"NotRunning\"}\n");
}

int cmdConns(const Args& args) {
  return ask("conns", args, "CONNS\n", "");
}

}  // namespace mesh
