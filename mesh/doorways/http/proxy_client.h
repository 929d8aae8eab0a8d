// One client connection of the HTTP doorway as a non-blocking state machine:
// it reads a request head (bounded), has the target dialled (or keeps the
// last connection to the same host and port), writes the head for the peer,
// streams the request body and then the response back, each as its framing
// says, and returns to the next head; bytes pipelined behind a request wait
// in order. A CONNECT on a kept connection is carried blindly from then on.
// Each direction holds at most a bounded number of bytes: a side is read
// only while the other has taken what came before.
//
// The client owns its two sockets (the client's and the one to the peer)
// and does no waiting: its host (proxy_loop.cpp) tells it when a socket is
// ready, when a dial is done and when its deadline has passed, and learns
// from it which events it wants next. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mesh/doorways/http/proxy_message.h"
#include "meshproto/result.h"

namespace mesh::http {

struct proxyLimits {
  std::chrono::milliseconds head = std::chrono::seconds(60);  // for a request head to come
  std::size_t maxHead = 16 * 1024;  // the largest request head; a response head may be 4x
  std::size_t bound = 64 * 1024;    // bytes held per direction
};

// What a client needs of the loop that carries it.
class clientHost {
 public:
  virtual ~clientHost() = default;
  // Watches fd for the events (EPOLLIN, EPOLLOUT; 0 for none) on behalf of
  // the client; the first call for an fd adds it.
  virtual void watch(std::uint64_t id, int fd, bool upstream, std::uint32_t events) = 0;
  // Before the client closes fd.
  virtual void unwatch(int fd) = 0;
  virtual void setDeadline(std::uint64_t id, std::chrono::steady_clock::time_point t) = 0;
  // Dials host:port; the loop gives the outcome to onDialed.
  virtual void dial(std::uint64_t id, const std::string& host, const std::string& port) = 0;
  // Runs the client again soon, after the others have had their turn.
  virtual void again(std::uint64_t id) = 0;
  virtual void log(const std::string& line) = 0;
};

class proxyClient {
 public:
  // Takes fd (nonblocking) and the bytes it sent so far.
  proxyClient(clientHost& host, std::uint64_t id, int fd, std::string in,
              const proxyLimits& limits);
  ~proxyClient();  // closes both sockets
  proxyClient(const proxyClient&) = delete;
  proxyClient& operator=(const proxyClient&) = delete;

  void start();
  void onClient(std::uint32_t events);
  void onUpstream(std::uint32_t events);
  // A socket to the dialled target (taken), or why not.
  void onDialed(meshproto::Result<int> fd);
  void onDeadline();
  // The turn that again() asked for.
  void onTurn() { run(); }
  // The client has ended; the host destroys it.
  [[nodiscard]] bool ended() const { return phase_ == phase::ended; }

 private:
  enum class phase { head, dialing, exchange, tunnel, closing, ended };

  struct side {
    int fd = -1;
    std::string in, out;  // read and not yet used; to be written
    bool eof = false;     // its end of stream was read
    bool shut = false;    // its sending direction was ended
  };

  void run();
  void step();
  void readHead();
  void dial();
  void beginExchange();
  void requestBody();
  void responseHead();
  void responseBody();
  void maybeEndExchange();
  void nextRequest();
  void tunnel();
  void refuse(std::string_view status, const std::string& why);
  void fail(const std::string& why);
  void closeWhenSent();
  void dropUpstream();
  void end();
  void log(const std::string& line);

  std::size_t clientCap() const;
  std::size_t upCap() const;
  bool wantClientRead() const;
  bool wantUpRead() const;
  // False on an error of the socket.
  bool readFrom(side& s, std::size_t cap, bool& readable);
  bool writeTo(side& s, bool& writable);
  void rewatch();

  clientHost& host_;
  const std::uint64_t id_;
  const proxyLimits& limits_;
  phase phase_ = phase::head;
  side client_;
  side up_;
  std::string upTarget_;  // HOST:PORT that up_ leads to
  bool clientReadable_ = true, clientWritable_ = true;
  bool upReadable_ = false, upWritable_ = false;
  bool upHup_ = false;          // up_ is no longer watched (its peer has gone)
  bool upWriteFailed_ = false;  // the peer's side takes no more bytes
  bool moved_ = false;          // the last round moved bytes or changed the phase

  // The request in hand.
  proxyRequest req_;
  std::string target_;
  bool bodiless_ = false;
  bool reused_ = false;    // up_ was kept from an earlier request
  bool redialed_ = false;  // a kept connection that had ended was replaced
  bool answered_ = false;  // the client has a response head to this request
  bool headDone_ = false;  // the final response head has come
  std::optional<proxyResponse> resp_;

  bool lingering_ = false;  // the answer is out; the client's bytes are dropped
  std::size_t dropped_ = 0;
  std::uint32_t watchedClient_ = ~0u, watchedUp_ = ~0u;
};

}  // namespace mesh::http
