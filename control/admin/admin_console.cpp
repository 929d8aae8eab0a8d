/*
 * Builds the admin console from the bottom up: store workers, then the API that uses them, then
 * the listener whose thread drives both. The API also needs the listener, which does not exist
 * yet, so it reaches it through ready_. The workers' descriptor is watched by the listener's
 * thread, so deliver() runs there, as requests and ticks do.
 */
#include "control/admin/admin_console.h"

namespace control {

Result<std::unique_ptr<AdminConsole>> AdminConsole::start(AdminConsoleOptions options,
                                                          const StoreOpener& opener) {
  std::unique_ptr<AdminConsole> c(new AdminConsole());
  auto workers = StoreWorkers::make(opener, options.storeWorkers);
  if (!workers) return fail("admin console", workers.error());
  c->workers_ = std::move(*workers);
  SslCtxPtr tls;
  if (!options.tlsCert.empty()) {
    auto ctx = serverTlsContext(options.tlsCert, options.tlsKey);
    if (!ctx) return fail("admin console", ctx.error());
    tls = std::move(*ctx);
  }
  AdminConsole* raw = c.get();
  AdminApiOptions apiOptions{options.serverId, options.pokeDir, tls != nullptr};
  c->api_ = std::make_unique<AdminApi>(
      *c->workers_, apiOptions,
      [raw](const std::string& text) {
        if (AdminListener* l = raw->ready_.load()) l->publish(text);
      },
      [raw]() -> std::size_t {
        AdminListener* l = raw->ready_.load();
        return l == nullptr ? 0 : l->streams();
      });
  AdminListener::Hooks hooks;
  hooks.handle = [api = c->api_.get()](AdminRequest r, AdminListener::Reply reply) {
    api->handle(std::move(r), std::move(reply));
  };
  hooks.tick = [api = c->api_.get()] { api->tick(); };
  hooks.wakeFd = c->workers_->fd();
  hooks.onWake = [w = c->workers_.get()] { w->deliver(); };
  auto listener = AdminListener::start(options.listen, std::move(tls), std::move(hooks));
  if (!listener) return fail("--admin " + options.listen, listener.error());
  c->listener_ = std::move(*listener);
  // The listener's thread already runs by now; until this store, text to publish is dropped and
  // the stream count reads 0.
  c->ready_.store(c->listener_.get());
  return c;
}

AdminConsole::~AdminConsole() {
  ready_.store(nullptr);
  // Joins the listener's thread, whose hooks hold bare pointers to the API and the workers, so
  // both must outlive it.
  listener_.reset();
  api_.reset();
  workers_.reset();
}

}  // namespace control
