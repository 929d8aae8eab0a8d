#include "mesh/serve/forward_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "mesh/base/text_forms.h"
#include "mesh/serve/conn_table.h"
#include "mesh/serve/socket_conn.h"
#include "mesh/serve/socket_parts.h"
#include "mesh/serve/standard_log.h"
#include "mesh/serve/workers.h"

namespace mesh {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDialLimit = std::chrono::seconds(10);

struct Target {
  ForwardTarget to;
  bool literal = false;  // looked up without waiting
  int networkPort = 0;
};

// One forwarded connection on its way to the target.
struct Dialling : std::enable_shared_from_this<Dialling> {
  std::weak_ptr<meshnet::Node> node;
  std::shared_ptr<const Target> target;
  meshnet::ConnPtr stream;
  std::string peer;  // the stream's remote address, for the log
  Clock::time_point deadline;
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  std::size_t next = 0;
  std::string firstError;

  ~Dialling() {
    if (stream) stream->close();
  }

  meshproto::Result<> lookUp() {
    sockets::AddrList list;
    if (auto ok = sockets::lookup(target->to.address, false, list); !ok) {
      return meshproto::fail("dial tcp: " + ok.error().message);
    }
    for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      addrs.push_back(ss);
      lens.push_back(ai->ai_addrlen);
    }
    return {};
  }

  void giveUp(const std::string& why) {
    logLine("vesk-mesh: " + peer + " → " + target->to.text + ": " + why);
    if (stream) stream->close();
    stream.reset();
  }

  // Starts a connect to the next address and hands it to the loop; any
  // thread.
  void tryNext() {
    auto n = node.lock();
    if (!n) return;
    while (next < addrs.size()) {
      const std::size_t i = next++;
      const auto* sa = reinterpret_cast<const sockaddr*>(&addrs[i]);
      const std::string where = sockets::sockaddrText(addrs[i], lens[i]);
      int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        note("dial tcp " + where + ": socket: " + sysReason(errno));
        continue;
      }
      if (::connect(fd, sa, lens[i]) != 0 && errno != EINPROGRESS) {
        note("dial tcp " + where + ": connect: " + sysReason(errno));
        ::close(fd);
        if (Clock::now() >= deadline) break;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The connection's number is its local port, known once connect started.
      const int number = sockets::localPort(fd);
      auto row = std::make_shared<std::optional<connTable::Row>>();
      meshnet::BridgeOptions o;
      o.connecting = true;
      o.connectBy = deadline;
      o.connectFailed = [self = shared_from_this(), where](meshnet::ConnPtr s,
                                                           const std::string& why) {
        self->stream = std::move(s);
        self->note("dial tcp " + where + ": " + why);
        if (Clock::now() >= self->deadline) self->next = self->addrs.size();
        self->tryNext();
      };
      o.connected = [row, number, who = hostOf(peer), port = target->networkPort] {
        if (number > 0) *row = theConnTable().add(number, who, port);
      };
      o.done = [row] {
        if (*row) theConnTable().remove(**row);
      };
      n->bridge(fd, std::move(stream), std::move(o));
      return;
    }
    giveUp(firstError.empty() ? "dial tcp " + target->to.text + ": no suitable address"
                              : firstError);
  }

  void note(const std::string& why) {
    if (firstError.empty()) firstError = why;
  }
};

void forwardStream(std::weak_ptr<meshnet::Node> node, std::shared_ptr<const Target> t,
                   meshnet::ConnPtr c) {
  auto d = std::make_shared<Dialling>();
  d->node = std::move(node);
  d->target = std::move(t);
  d->peer = c->remoteAddr();
  d->stream = std::move(c);
  d->deadline = Clock::now() + kDialLimit;
  auto go = [d] {
    if (auto ok = d->lookUp(); !ok) {
      d->giveUp(ok.error().message);
      return;
    }
    d->tryNext();
  };
  if (d->target->literal) {
    go();
    return;
  }
  // A name may wait on the network: looked up off the loop. Without a free
  // worker the stream is dropped (closed with the task).
  (void)servingWorkers().run(std::move(go));
}

}  // namespace

meshproto::Result<meshnet::ListenerPtr> forwardOnLoop(std::weak_ptr<meshnet::Node> node,
                                                      int networkPort,
                                                      const ForwardTarget& target) {
  auto t = std::make_shared<Target>();
  t->to = target;
  t->literal = target.address.host.empty() || isIPLiteral(target.address.host);
  t->networkPort = networkPort;
  auto n = node.lock();
  if (!n) return meshproto::fail("the node is closed");
  std::shared_ptr<const Target> shared = std::move(t);
  return n->listenOnLoop(
      "tcp", ":" + std::to_string(networkPort),
      [node, shared](meshnet::ConnPtr c) { forwardStream(node, shared, std::move(c)); });
}

}  // namespace mesh
