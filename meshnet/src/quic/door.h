// A doorway on the loop (meshnet/loop.h): its listening socket and each
// client through its handshake, to the dial and on to a bridge.
#pragma once

#include <functional>

#include "engine.h"
#include "meshnet/loop.h"

namespace meshnet::quic {

// How a doorway dials: the node's dialOnLoop.
using DoorDial = std::function<void(std::chrono::steady_clock::time_point deadline,
                                    const std::string& address, DialDone done)>;

// Watches listenFd (taken) on the loop; loop thread only.
meshproto::Result<> startDoor(Engine& eng, int listenFd, DoorSettings settings, DoorDial dial);

}  // namespace meshnet::quic
