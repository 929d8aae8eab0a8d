// A socket of this computer and a mesh stream joined on the event loop: the
// bytes move between them on the loop's thread, both directions at once,
// with half-close, and each side is read only as fast as the other takes
// its bytes (a full send buffer stops the socket's reads; bytes that the
// socket does not take keep their flow-control credit from the peer).
//
// A direction ends at the end of its source or at an error on either side;
// it then ends its destination's sending direction alone. Once both have
// ended, the socket and the stream are closed and `done` runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine.h"
#include "meshnet/conn.h"

namespace meshnet::quic {

struct BridgeSetup {
  int fd = -1;              // taken; nonblocking
  ConnPtr stream;           // a mesh stream of this engine's node
  std::string early;        // goes to the stream before the socket's bytes
  bool connecting = false;  // fd is a connect in progress
  Timestamp connectBy = kNever;
  // The connect failed (or its time ran out): fd is closed and the stream
  // given back, to try elsewhere.
  std::function<void(ConnPtr stream, const std::string& why)> connectFailed;
  std::function<void()> connected;  // bytes may flow (at once unless connecting)
  std::function<void()> done;
};

// Starts the bridge on the loop (loop thread only); on a failure to watch
// the socket both ends are closed and `done` runs.
void startBridge(Engine& eng, BridgeSetup setup);
// The same from any thread: at once on eng's loop thread, otherwise handed
// to it (both ends closed, and `done` run, when its loop has stopped).
void startBridgeOn(Engine& eng, BridgeSetup setup);

}  // namespace meshnet::quic
