// Work on the node's event loops, for programs that carry many connections:
// a socket of this computer joined to a mesh stream, dials that do not
// wait, streams of a port handed over as they come, and doorways (a
// listening socket whose clients name a target in a handshake of the
// doorway's own, and are then joined to a stream to it). The loops' threads
// move every byte; no connection takes a thread. A socket joined to a stream
// is served by the loop that carries the stream's session (Config::loops).
//
// Every callback here runs on a loop's thread and must not wait: no
// blocking calls, no Conn reads or writes of mesh streams (Node::status is
// fine: it only takes the node's lock). Callbacks of different streams may
// run on different loops at once; a dial's `done` runs on the loop that
// dialled (when a loop did), a port's onStream on the loop of the stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "meshnet/conn.h"
#include "meshproto/result.h"

namespace meshnet {

struct BridgeOptions {
  // Bytes read from the socket before it was handed over; they go to the
  // stream first.
  std::string early;
  // The socket is a nonblocking connect in progress: the bridge waits for
  // it until connectBy, and on its failure closes the socket and gives the
  // stream to connectFailed (to try another address), or closes it.
  bool connecting = false;
  std::chrono::steady_clock::time_point connectBy = std::chrono::steady_clock::time_point::max();
  std::function<void(ConnPtr stream, const std::string& why)> connectFailed;
  // Once bytes may flow (at once for a connected socket).
  std::function<void()> connected;
  // Once both directions have ended and both ends are closed (not after a
  // failed connect that went to connectFailed).
  std::function<void()> done;
};

using DialDone = std::function<void(meshproto::Result<ConnPtr> stream)>;

// One step of a doorway's handshake with a client.
struct DoorStep {
  enum Kind {
    kMore,      // wants more bytes (after sending `reply`, if any)
    kDial,      // dial host:port; what is left of the client's bytes goes first
    kClose,     // send `reply`, log `log` (when not empty), close the client
    kCarry,     // (after a dial) send `reply`, then join client and stream
    kHandOver,  // give the client's socket and all of its bytes to `handOver`
  } kind = kMore;
  std::string reply;
  std::string host, port;
  std::string log;
};

// The protocol side of one doorway client, made for every accepted client.
class DoorClient {
 public:
  virtual ~DoorClient() = default;
  // The client's bytes so far, less what earlier steps consumed; the client
  // erases from `in` what it has parsed.
  virtual DoorStep onBytes(std::string& in) = 0;
  // The client ended before a dial: at its end of stream (`in` holds what
  // came unparsed), a read error, or the handshake time; gives a log line
  // (or nothing).
  virtual std::string onEnd(const std::string& in, const std::string& why) = 0;
  // The dial's outcome, with the address it went to: kCarry or kClose.
  virtual DoorStep onDialed(const meshproto::Result<>& dialled) = 0;
};

struct DoorSettings {
  // From the accept until the reply of kCarry has been written; a client
  // still in its handshake then ends (onEnd with "i/o timeout").
  std::chrono::milliseconds handshake = std::chrono::milliseconds::max();
  std::chrono::milliseconds dial = std::chrono::seconds(15);
  // HOST and PORT of kDial to the address to dial ("IP:PORT").
  std::function<meshproto::Result<std::string>(const std::string& host, const std::string& port)>
      address;
  std::function<std::unique_ptr<DoorClient>()> newClient;
  // For kHandOver: a client that the doorway serves some other way (off the
  // loop) gets its socket (nonblocking, taken) and every byte it sent so
  // far; runs on the loop's thread, so it must not wait. Without it such a
  // client is closed.
  std::function<void(int fd, std::string in)> handOver;
  std::function<void(const std::string& line)> log;
};

}  // namespace meshnet
