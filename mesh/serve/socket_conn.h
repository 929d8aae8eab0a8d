// The computer's own sockets (TCP and unix stream) as connections and
// listeners of the same shape as mesh streams.
//
// Errors read as "OP NET ADDRESS: [CALL: ]reason" with the system's reason in
// lower case, e.g. "dial tcp 127.0.0.1:9: connect: connection refused",
// "read tcp 127.0.0.1:5->127.0.0.1:6: i/o timeout".
//
// Thread safety as for every meshnet::Conn: one reader and one writer at a
// time, close() from any thread (it makes blocked calls return; the
// descriptor itself is released by the destructor). A deadline applies to the
// calls that start after it is set.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mesh/base/sys_reason.h"
#include "meshnet/conn.h"
#include "meshproto/result.h"

namespace mesh {

// A connection that can wait for readability without taking a read buffer,
// so that an idle copying task holds no large buffer.
class PollableConn : public meshnet::Conn {
 public:
  // True once a read would not block (data, end of stream or an error);
  // false when timeoutMs (-1: no limit) passes first.
  virtual bool waitReadable(int timeoutMs) = 0;
  // False when waitReadable() cannot tell (a wrapper around a stream that
  // has no way to wait); it then always says "readable".
  virtual bool canWait() const { return true; }
  // Gives up the socket (to hand it to the node's event loop): the
  // descriptor, or -1 for a connection that has none; the connection is
  // closed afterwards without touching it.
  virtual int release() { return -1; }
};

// A connected socket; takes ownership of fd.
std::unique_ptr<PollableConn> socketConn(int fd);

// TCP "HOST:PORT" with a time limit; the host may be a name or empty (this
// computer), tried address by address. The error reads like
// "dial tcp 127.0.0.1:9: connect: connection refused".
meshproto::Result<meshnet::ConnPtr> dialTCP(const std::string& address,
                                            std::chrono::milliseconds limit);
// A TCP listener on "HOST:PORT" (an empty host: every address); addr() gives
// the bound "IP:PORT". close() makes a blocked accept() fail.
meshproto::Result<meshnet::ListenerPtr> listenTCP(const std::string& address);
// Gives up the listening socket of a listener that listenTCP or listenUnix
// made (to serve it on the node's event loop): the descriptor, or -1 for
// another listener. The listener is closed afterwards without touching it.
int releaseListener(meshnet::Listener& l);
// A unix stream listener at path; addr() gives the path. The socket file is
// made with mode 0600 (owner only) whatever the process's file-creation
// mask. Neither close() nor the destructor removes the file.
meshproto::Result<meshnet::ListenerPtr> listenUnix(const std::string& path);
// A unix stream connection to the socket at path. When connectErrno is
// given, it receives the system's error number of a failed dial (0 on
// success), so that a caller can tell a missing listener from one that this
// user may not reach (EACCES).
meshproto::Result<meshnet::ConnPtr> dialUnix(const std::string& path, int* connectErrno = nullptr);

}  // namespace mesh
