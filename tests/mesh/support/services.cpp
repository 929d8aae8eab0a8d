/*
 * Runs a loopback TCP service in which one thread accepts connections and starts a worker thread
 * for each, with `mu_` guarding the worker list and the received texts.
 */
#include "support/services.h"

#include "mesh/serve/conn_table.h"
#include "mesh/serve/socket_conn.h"
#include "support/sockets.h"

namespace mesh::testing {

Service::Service(Kind kind) : kind_(kind) {
  auto l = listenTCP("127.0.0.1:0");
  if (!l) return;
  listener_ = std::move(*l);
  port_ = portOf(listener_->addr());
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = listener_->accept();
      if (!c) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c = std::move(*c)]() mutable { serve(std::move(c)); });
    }
  });
}

// Closing the listener makes accept fail, which ends the acceptor, so no worker can be added after
// its join. The workers are joined without holding `mu_`, because a banner worker needs that lock
// to store its text.
Service::~Service() {
  if (listener_) listener_->close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void Service::serve(meshnet::ConnPtr c) {
  if (kind_ == Kind::answer) {
    std::string got = readAll(*c);
    writeText(*c, "got " + got);
  } else {
    writeText(*c, "hello\n");
    (void)c->closeWrite();
    std::string got = readAll(*c);
    std::lock_guard lock(mu_);
    received_.push_back(got);
    cv_.notify_all();
  }
  c->close();
}

std::string Service::nextReceived() {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !received_.empty(); })) {
    return "<nothing received>";
  }
  std::string s = received_.front();
  received_.erase(received_.begin());
  return s;
}

}  // namespace mesh::testing
