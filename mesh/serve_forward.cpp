/*
 * Accepts connections and moves each through two pools: a serving worker dials the target, then
 * carry() gives the copying to two other workers, which frees the serving one. The connection's
 * table row is made before that handover and removed by the callback that carry() runs at the end.
 */
#include "mesh/serve_forward.h"

#include <optional>

#include "mesh/conn_table.h"
#include "mesh/pipe.h"
#include "mesh/socket_conn.h"
#include "mesh/standard_log.h"
#include "mesh/workers.h"

namespace mesh {

namespace {

constexpr auto kDialLimit = std::chrono::seconds(10);

}  // namespace

void forwardOne(meshnet::ConnPtr c, const std::string& target, int networkPort) {
  auto dialled = dialTCP(target, kDialLimit);
  if (!dialled) {
    logLine("vesk-mesh: " + c->remoteAddr() + " → " + target + ": " + dialled.error().message);
    c->close();
    return;
  }
  meshnet::ConnPtr t = std::move(*dialled);
  connTable& table = theConnTable();
  int number = portOf(t->localAddr());
  // Stays empty when the dialled socket has no usable port number. The row must exist before
  // carry() is called, because carry() runs the callback at once when no workers are free.
  std::optional<connTable::Row> row;
  if (number > 0) row = table.add(number, hostOf(c->remoteAddr()), networkPort);
  (void)carry(std::move(c), std::move(t), [row, &table] {
    if (row) table.remove(*row);
  });
}

void serveForward(std::shared_ptr<meshnet::Listener> listener, std::string target) {
  // Shared by the tasks, which may outlive this loop.
  auto shared = std::make_shared<const std::string>(std::move(target));
  for (;;) {
    auto c = listener->accept();
    if (!c) return;
    int networkPort = portOf(listener->addr());
    // Without a worker the connection is dropped, closed by its owner.
    (void)servingWorkers().run([c = std::move(*c), shared, networkPort]() mutable {
      forwardOne(std::move(c), *shared, networkPort);
    });
  }
}

}  // namespace mesh
