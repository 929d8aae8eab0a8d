// Which direct endpoints a node may announce to its peers: not loopback and
// not unspecified addresses (peers would dial their own computer), unless
// the network is a loopback test network. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace control {

// True for "127.x.x.x:P", "[::1]:P", "0.0.0.0:P", "[::]:P" and the
// IPv4-mapped forms of the IPv4 ones. The text must satisfy isEndpoint().
[[nodiscard]] bool isLoopbackOrUnspecified(std::string_view endpoint);

// The endpoints a node may announce, in their order; `refused` gets the others.
[[nodiscard]] std::vector<std::string> allowedEndpoints(std::vector<std::string> endpoints,
                                                        bool allowLoopback,
                                                        std::vector<std::string>& refused);

}  // namespace control
