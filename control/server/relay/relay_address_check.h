// The start-up check of the relay address, the HOST:PORT that a server of a
// network with several servers tells the others to reach it at: its host
// must resolve here to an address of this computer, and to one that another
// computer can reach. A default address made of the host name often
// doesn't (the name is unknown to the others' resolvers, or this computer's
// hosts file gives it a loopback address), and relayed sessions between
// nodes of two servers then fail.
#pragma once

#include <string>

namespace control {

struct RelayAddressUse {
  std::string address;          // the relay address as the server tells it
  bool given = false;           // from --relay-address, not the default
  bool loopbackListen = false;  // the listener is on loopback: so are the other servers
};

// The warning to log at start, naming --relay-address; empty when the
// address resolves to an address of this computer (a loopback one only with
// a loopback listener).
[[nodiscard]] std::string relayAddressWarning(const RelayAddressUse& use);

}  // namespace control
