/*
 * Passes incoming streams to whoever listens on a port, either through a queue that accept() waits
 * on or straight to a callback. The table and each listener share ownership of a port's queue, so
 * a delivery under way keeps it alive while the listener goes. The table's mutex guards the port
 * map and each queue's mutex its streams; the two are not held together, so there is no lock order
 * to keep.
 */
#include "mesh_listener.h"

namespace meshnet {

namespace {

constexpr std::size_t kBacklog = 4096;

// Marks the queue closed and empties it in one locked step, then wakes every waiting accept().
// Streams nobody took are closed after the lock is released. A second call finds nothing left to
// close.
void closeQueue(AcceptQueue& q) {
  std::deque<ConnPtr> left;
  {
    std::lock_guard lock(q.mu);
    q.closed = true;
    left.swap(q.ready);
  }
  q.cv.notify_all();
  for (auto& s : left) s->close();
}

class MeshListener final : public Listener {
 public:
  MeshListener(std::shared_ptr<ListenerTable> table, std::shared_ptr<AcceptQueue> q)
      : table_(std::move(table)), q_(std::move(q)) {}
  ~MeshListener() override { close(); }

  meshproto::Result<ConnPtr> accept() override {
    // onStream is set before the queue enters the table and not changed later, so it can be tested
    // without the lock.
    if (q_->onStream)
      return meshproto::fail("accept tcp " + q_->addr + ": streams go to the event loop");
    std::unique_lock lock(q_->mu);
    q_->cv.wait(lock, [&] { return q_->closed || !q_->ready.empty(); });
    if (q_->closed)
      return meshproto::fail("accept tcp " + q_->addr + ": use of closed network connection");
    ConnPtr c = std::move(q_->ready.front());
    q_->ready.pop_front();
    return c;
  }

  void close() override {
    {
      std::lock_guard lock(table_->mu);
      auto it = table_->ports.find(q_->port);
      // The port may have been opened again since this listener closed. The destructor calls
      // close() once more, and without the comparison it would remove the newer listener's entry.
      if (it != table_->ports.end() && it->second == q_) table_->ports.erase(it);
    }
    closeQueue(*q_);
  }

  std::string addr() const override { return q_->addr; }

 private:
  std::shared_ptr<ListenerTable> table_;
  std::shared_ptr<AcceptQueue> q_;
};

}  // namespace

std::shared_ptr<AcceptQueue> ListenerTable::find(int port) {
  std::lock_guard lock(mu);
  auto it = ports.find(port);
  return it == ports.end() ? nullptr : it->second;
}

// Moves from s only when it returns true; after false the caller still holds the stream and
// decides what becomes of it.
bool ListenerTable::deliver(int port, ConnPtr& s) {
  auto q = find(port);
  if (!q) return false;
  if (q->onStream) {
    std::function<void(ConnPtr)> fn;
    {
      std::lock_guard lock(q->mu);
      if (q->closed) return false;
      // Copied under the lock but called outside it, so the callback may close this listener
      // without locking the same mutex twice.
      fn = q->onStream;
    }
    fn(std::move(s));
    return true;
  }
  {
    std::lock_guard lock(q->mu);
    // A queue that already holds 4096 streams refuses the next one instead of growing without
    // bound.
    if (q->closed || q->ready.size() >= kBacklog) return false;
    q->ready.push_back(std::move(s));
  }
  q->cv.notify_one();
  return true;
}

void ListenerTable::closeAll() {
  std::map<int, std::shared_ptr<AcceptQueue>> all;
  {
    std::lock_guard lock(mu);
    // Set in the same locked step that takes the ports out, so openListener cannot add a port that
    // this call would miss.
    closed = true;
    all.swap(ports);
  }
  for (auto& [port, q] : all) closeQueue(*q);
}

meshproto::Result<ListenerPtr> openListener(const std::shared_ptr<ListenerTable>& table, int port,
                                            std::string addr,
                                            std::function<void(ConnPtr)> onStream) {
  auto q = std::make_shared<AcceptQueue>();
  q->onStream = std::move(onStream);
  q->port = port;
  q->addr = std::move(addr);
  // Held from the checks to the insertion, so two callers cannot both find the port free.
  std::lock_guard lock(table->mu);
  if (table->closed) return meshproto::fail("listen tcp " + q->addr + ": the node is closed");
  if (table->ports.contains(port))
    return meshproto::fail("listen tcp " + q->addr + ": address already in use");
  table->ports[port] = q;
  return std::make_unique<MeshListener>(table, q);
}

}  // namespace meshnet
