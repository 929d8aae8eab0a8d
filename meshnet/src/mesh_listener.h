// Listeners on ports of the node's mesh addresses: a table of ports, each
// with a queue of accepted streams that Listener::accept takes from.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "meshnet/conn.h"

namespace meshnet {

struct AcceptQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ConnPtr> ready;
  bool closed = false;
  int port = 0;
  std::string addr;
  // Set for a listener on the loop: streams go here (on the loop's thread)
  // instead of into `ready`.
  std::function<void(ConnPtr)> onStream;
};

struct ListenerTable {
  std::mutex mu;
  std::map<int, std::shared_ptr<AcceptQueue>> ports;
  bool closed = false;

  // The open queue of a port, or null.
  std::shared_ptr<AcceptQueue> find(int port);
  // Hands a stream to the port's queue; false when nobody listens there.
  bool deliver(int port, ConnPtr& s);
  // Closes every listener (accept fails from then on).
  void closeAll();
};

// Makes a listener on the port; fails when the port is taken.
meshproto::Result<ListenerPtr> openListener(const std::shared_ptr<ListenerTable>& table, int port,
                                            std::string addr,
                                            std::function<void(ConnPtr)> onStream = {});

}  // namespace meshnet
