// A bare QUIC client for tests: one session to a node's UDP endpoint with
// the raw key it is given (its two halves need not match), one stream with
// a request line, and whatever the node answers. It lets a test present
// forged or unlisted keys that no real node would.
#pragma once

#include <string>

#include "identity.h"
#include "meshnet/result.h"
#include "quic/rawpk_tls.h"

namespace meshtest {

// The bytes the node sent on the stream until it ended, or an error (the
// handshake refused, the session closed, or nothing within a few seconds).
meshnet::Result<std::string> requestOverQuic(const std::string& endpoint,
                                             const meshnet::PublicKey& pub,
                                             const meshnet::quic::KeySeed& seed,
                                             const std::string& request);

}  // namespace meshtest
