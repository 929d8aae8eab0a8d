// A doorway on the loop (meshnet/loop.h): its listening socket and each
// client through its handshake, to the dial and on to a bridge.
#pragma once

#include <functional>

#include "bridge.h"
#include "engine.h"
#include "meshnet/loop.h"

namespace meshnet::quic {

// How a doorway dials: the node's dialOnLoop.
using DoorDial = std::function<void(std::chrono::steady_clock::time_point deadline,
                                    const std::string& address, DialDone done)>;

// Where the doorway's work goes when the node has several loops: `carry`
// starts the bridge of a client and its stream on the stream's loop (on
// the doorway's when empty). With it a client whose handshake (on the
// doorway's loop) asks for a dial leaves that loop: the dial's `done` must
// then come on the stream's loop, which goes on with the client. Handing
// each client to another loop for its handshake would cost more than it
// spreads.
struct DoorLoops {
  std::function<void(BridgeSetup)> carry;
};

// Watches listenFd (taken) on the loop; loop thread only.
meshproto::Result<> startDoor(Engine& eng, int listenFd, DoorSettings settings, DoorDial dial,
                              DoorLoops loops = {});

}  // namespace meshnet::quic
