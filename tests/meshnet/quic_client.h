// A bare QUIC client for tests: one session to a node's UDP endpoint with
// the raw key it is given (its two halves need not match), one stream with
// a request line, and whatever the node answers. It lets a test present
// forged or unlisted keys that no real node would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "identity.h"
#include "meshproto/result.h"
#include "net.h"
#include "quic/rawpk_tls.h"

namespace meshtest {

// The bytes the node sent on the stream until it ended, or an error (the
// handshake refused, the session closed, or nothing within a few seconds).
meshproto::Result<std::string> requestOverQuic(const std::string& endpoint,
                                               const meshnet::PublicKey& pub,
                                               const meshnet::quic::KeySeed& seed,
                                               const std::string& request);

// First packets (Initials) of handshakes that never go on, each from one of
// the source addresses (sockets bound to them): what a stranger fills a
// node's handshake slots with. Retries that come back are left unanswered.
class InitialFlood {
 public:
  static meshproto::Result<InitialFlood> make(const std::string& endpoint,
                                              const std::vector<std::string>& sources);
  // One new Initial from every source; how many went out.
  std::size_t sendRound();

 private:
  std::shared_ptr<meshnet::quic::RawKeyCredentials> creds_;
  meshnet::net::SockAddr to_;
  std::vector<meshnet::net::Fd> socks_;
};

}  // namespace meshtest
