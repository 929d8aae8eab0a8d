// Fan-out of peer lists by vesk-mesh-control.
//
// Starts the real server, connects N simulated nodes from this one process
// (one epoll loop, real sockets, real Ed25519 logins), then lets one more node
// join and measures the time from its connect until every one of the N nodes
// has received a peer list that shows it. Reported per N: the median and the
// worst of several joins, the server's CPU time per join, the size of one
// peer list and the bytes one change puts on the wire; and, as the reference
// measured in the same run, the time raw loopback TCP takes to carry the same
// bytes (one writer, one reader, no JSON, no protocol).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "control/base/crypto.h"
#include "control/store/store.h"

namespace {

using controlbench::cpuMs;
using controlbench::readFile;
using Clock = std::chrono::steady_clock;
constexpr int kJoins = 5;
constexpr int kThreads = 8;  // threads that play the nodes

pid_t gServer = -1;  // the server this run started, stopped on the way out

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "control_fanout_bench: %s\n", message.c_str());
  if (gServer > 0) ::kill(gServer, SIGKILL);
  std::_Exit(1);
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One simulated node. Its shard's thread reads and answers; the main thread
// only reads the atomics.
struct Sim {
  int fd = -1;
  controlbench::NodeKey key;
  std::string pub;
  std::string in;
  std::atomic<bool> welcomed{false};
  std::atomic<std::size_t> lastCount{0};  // peers in the last list
  std::atomic<bool> sawTarget{false};
  std::atomic<std::int64_t> sawAtNs{0};
  ~Sim() {
    if (fd >= 0) ::close(fd);
  }
};

void sendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::yield();
      continue;
    }
    if (n <= 0) die(std::string("send: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

std::size_t countOf(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (auto p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

std::string fieldOf(const std::string& line, const std::string& name) {
  std::string marker = "\"" + name + "\":\"";
  auto p = line.find(marker);
  if (p == std::string::npos) return {};
  p += marker.size();
  return line.substr(p, line.find('"', p) - p);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Simulated nodes spread over a few threads, each with its own epoll loop, so
// that reading the lists is not what the benchmark measures.
class Fleet {
 public:
  Fleet(int port, int threads) : port_(port) {
    for (int i = 0; i < threads; ++i) shards_.push_back(std::make_unique<Shard>());
    for (auto& sh : shards_) sh->thread = std::thread([this, s = sh.get()] { loop(*s); });
  }
  ~Fleet() {
    stop_ = true;
    for (auto& sh : shards_) {
      sh->thread.join();
      ::close(sh->epoll);
    }
  }

  // Connects one more node and sends its hello; `named` hears its key first.
  Sim& add(const std::string& joinKey,
           const std::function<void(const std::string&)>& named = nullptr) {
    Shard& sh = *shards_[all_.size() % shards_.size()];
    auto owned = std::make_unique<Sim>();
    Sim& s = *owned;
    s.pub = s.key.publicHex();
    if (named) named(s.pub);
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = controlbench::loopbackAddr(port_);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      die(std::string("connect: ") + std::strerror(errno));
    }
    ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
    {
      std::lock_guard lock(sh.mu);
      sh.sims.push_back(std::move(owned));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &s;
      ::epoll_ctl(sh.epoll, EPOLL_CTL_ADD, s.fd, &ev);
      sendAll(s.fd, "{\"type\":\"hello\",\"version\":1,\"nodeKey\":\"" + s.pub +
                        "\",\"name\":\"sim" + std::to_string(all_.size()) +
                        "\",\"os\":\"linux\",\"authKey\":\"" + joinKey +
                        "\",\"endpoints\":[\"127.0.0.1:41641\",\"[fd00::1]:41641\"]}\n");
    }
    all_.push_back(&s);
    return s;
  }

  // Polls until done() holds.
  template <typename Done>
  void waitUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) die("timed out");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void setTarget(const std::string& keyHex) {
    std::lock_guard lock(targetMu_);
    target_ = keyHex.empty() ? std::string() : "\"nodeKey\":\"" + keyHex + "\"";
  }
  const std::vector<Sim*>& sims() const { return all_; }
  std::size_t lastListBytes() const { return lastListBytes_; }

 private:
  struct Shard {
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::mutex mu;
    std::vector<std::unique_ptr<Sim>> sims;
    std::thread thread;
  };

  void loop(Shard& sh) {
    std::vector<epoll_event> events(256);
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      int n = ::epoll_wait(sh.epoll, events.data(), static_cast<int>(events.size()), 20);
      std::lock_guard lock(sh.mu);
      for (int i = 0; i < n; ++i) {
        Sim& s = *static_cast<Sim*>(events[static_cast<std::size_t>(i)].data.ptr);
        for (;;) {
          ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
          if (got == 0) die("the server closed a connection");
          if (got < 0) break;
          s.in.append(buf.data(), static_cast<std::size_t>(got));
        }
        lines(s);
      }
    }
  }

  void lines(Sim& s) {
    std::size_t start = 0;
    for (;;) {
      auto nl = s.in.find('\n', start);
      if (nl == std::string::npos) break;
      handle(s, std::string_view(s.in).substr(start, nl - start));
      start = nl + 1;
    }
    s.in.erase(0, start);
  }

  void handle(Sim& s, std::string_view line) {
    if (line.starts_with("{\"type\":\"peers\"")) {
      s.lastCount = countOf(line, "\"nodeKey\":");
      lastListBytes_ = line.size() + 1;
      std::string target;
      {
        std::lock_guard lock(targetMu_);
        target = target_;
      }
      if (!target.empty() && !s.sawTarget && line.find(target) != std::string_view::npos) {
        s.sawAtNs = nowNs();
        s.sawTarget = true;
      }
      return;
    }
    std::string l(line);
    std::string type = fieldOf(l, "type");
    if (type == "challenge") {
      std::string nonce = fieldOf(l, "nonce");
      sendAll(s.fd, "{\"type\":\"auth\",\"sig\":\"" +
                        s.key.signHex("vesk-mesh login\n" + nonce + "\n" + s.pub) + "\"}\n");
    } else if (type == "welcome") {
      s.welcomed = true;
    } else if (type == "ping") {
      sendAll(s.fd, "{\"type\":\"pong\"}\n");
    } else if (type == "error") {
      die("server error: " + l);
    }
  }

  int port_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<Sim*> all_;  // in the order added; main thread only
  std::atomic<bool> stop_{false};
  std::mutex targetMu_;
  std::string target_;
  std::atomic<std::size_t> lastListBytes_{0};
};

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string log;
};

Server startServer(const std::string& dir) {
  Server s;
  s.log = dir + "/serve.log";
  s.pid = ::fork();
  if (s.pid == 0) {
    int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::string state = dir + "/state";
    // The fleet connects from one address all at once, and announces
    // loopback endpoints: lift the per-source cap and allow those.
    ::execl(VESK_CONTROL_BIN, VESK_CONTROL_BIN, "serve", "--listen", "127.0.0.1:0", "--state",
            state.c_str(), "--allow-loopback-endpoints", "--max-unauthenticated", "1000000",
            "--login-timeout", "10m", nullptr);
    ::_exit(127);
  }
  const std::string marker = "listening on 127.0.0.1:";
  for (int i = 0; i < 2000; ++i) {
    std::string text = readFile(s.log);
    if (auto at = text.find(marker); at != std::string::npos) {
      s.port = std::atoi(text.c_str() + at + marker.size());
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the server did not start");
}

// The reference: `total` bytes through one raw loopback TCP connection.
double rawLoopbackMs(std::size_t total) {
  auto [ls, port] = controlbench::bindLoopback();
  ::listen(ls, 1);
  sockaddr_in sa = controlbench::loopbackAddr(port);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int a = ::accept(ls, nullptr, nullptr);
  auto t0 = Clock::now();
  std::thread writer([&] {
    std::string chunk(256 * 1024, 'x');
    std::size_t left = total;
    while (left > 0) {
      ssize_t n = ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  while (got < total) {
    ssize_t n = ::recv(a, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  double ms = msSince(t0);
  writer.join();
  ::close(a);
  ::close(c);
  ::close(ls);
  return ms;
}

struct Figures {
  int nodes;
  double medianMs;
  double worstMs;
  double serverCpuMs;  // per join
  std::size_t listBytes;
  double rawMs;  // the same bytes through raw loopback TCP
};

Figures runOne(int n) {
  char tmpl[] = "/tmp/vesk-fanout-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<std::string> keys;
  {
    auto store = control::openSqliteStore(dir + "/state", true);
    if (!store) die(store.error().message);
    for (int i = 0; i < n + kJoins; ++i) {
      keys.push_back("bench-key-" + std::to_string(i));
      if (auto r = (*store)->addJoinKey(control::sha256Hex(keys.back()), {}); !r) {
        die(r.error().message);
      }
    }
  }
  Server server = startServer(dir);
  gServer = server.pid;
  std::vector<double> times;
  double cpu = 0;
  std::size_t listBytes = 0;
  {
    Fleet fleet(server.port, kThreads);
    auto settled = [&fleet](std::size_t size) {
      return [&fleet, size] {
        if (fleet.sims().size() != size) return false;
        for (Sim* s : fleet.sims()) {
          if (!s->welcomed || s->lastCount != size - 1) return false;
        }
        return true;
      };
    };
    for (int i = 0; i < n; ++i) {
      fleet.add(keys[static_cast<std::size_t>(i)]);
      if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fleet.waitUntil(settled(static_cast<std::size_t>(n)));

    for (int j = 0; j < kJoins; ++j) {
      std::size_t before = fleet.sims().size();
      double cpu0 = cpuMs(server.pid);
      std::int64_t t0ns = nowNs();
      fleet.add(keys[static_cast<std::size_t>(n + j)],
                [&fleet](const std::string& pub) { fleet.setTarget(pub); });
      fleet.waitUntil([&] {
        for (std::size_t i = 0; i < before; ++i) {
          if (!fleet.sims()[i]->sawTarget) return false;
        }
        return true;
      });
      std::int64_t last = t0ns;
      for (std::size_t i = 0; i < before; ++i)
        last = std::max(last, fleet.sims()[i]->sawAtNs.load());
      times.push_back(static_cast<double>(last - t0ns) / 1e6);
      fleet.waitUntil(settled(before + 1));
      cpu += cpuMs(server.pid) - cpu0;
      fleet.setTarget("");
      for (Sim* s : fleet.sims()) s->sawTarget = false;
    }
    listBytes = fleet.lastListBytes();
  }
  std::sort(times.begin(), times.end());
  Figures f{n, times[times.size() / 2], times.back(), cpu / kJoins, listBytes, 0};
  f.rawMs = rawLoopbackMs(f.listBytes * static_cast<std::size_t>(n));
  ::kill(server.pid, SIGTERM);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  gServer = -1;
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 500, 1000, 2000};
  std::printf("%6s  %16s  %14s  %18s  %10s  %16s  %22s\n", "nodes", "join->all (ms)", "worst (ms)",
              "server CPU (ms)", "list (KiB)", "change (MiB)", "raw loopback TCP (ms)");
  for (int n : sizes) {
    Figures f = runOne(n);
    double changeMiB = static_cast<double>(f.listBytes) * f.nodes / (1024.0 * 1024.0);
    std::printf("%6d  %16.1f  %14.1f  %18.1f  %10.1f  %16.1f  %22.1f\n", f.nodes, f.medianMs,
                f.worstMs, f.serverCpuMs, static_cast<double>(f.listBytes) / 1024.0, changeMiB,
                f.rawMs);
    std::fflush(stdout);
  }
  return 0;
}
