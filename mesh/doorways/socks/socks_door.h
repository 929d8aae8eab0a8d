// The SOCKS5 doorway on the node's event loop (meshnet/loop.h): the same
// handshake, replies and log lines as serveSocks (socks.h), read as the
// client's bytes come, with no thread per connection; once dialled, the
// client's socket is joined to the stream on the loop.
#pragma once

#include <memory>

#include "mesh/doorways/socks/socks.h"
#include "meshnet/loop.h"

namespace mesh {

// The protocol of one doorway client.
[[nodiscard]] std::unique_ptr<meshnet::DoorClient> socksClient();

// Serves the listener (one of listenTCP's; taken) on the node's loop. The
// node must be up and outlive nothing: it closes the listener when it
// closes. Names are looked up among the node's peers (resolve.h).
[[nodiscard]] meshproto::Result<> serveSocksOnLoop(std::shared_ptr<meshnet::Node> node,
                                                   meshnet::Listener& listener,
                                                   SocksSettings settings = {});

}  // namespace mesh
