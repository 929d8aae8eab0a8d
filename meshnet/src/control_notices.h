// What a node tells its user about its control connection, in the user log:
// one line per change, never one per reconnection attempt.
//
//   "control connection lost (REASON); known peers stay reachable;
//    reconnecting"                       once when a running connection ends
//   "control connection back"            once when a lost one is logged in again
//   "this computer's identity is in use elsewhere: ..."
//                                        the first time the server says that
//                                        another computer uses this node's key
//   "control server URL presents a certificate with the SHA-256
//    fingerprint NEW, not the pinned OLD ..."
//                                        once when a reconnection meets a
//                                        certificate other than the pinned one
//                                        (the server's was replaced)
//
// and, once at start, a warning about a control URL without TLS to another
// computer.
//
// Used from the control client's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control_link.h"

namespace meshnet {

// The warning for a control URL that sends the join key in the clear: plain
// http:// to a host that is neither "localhost" nor a loopback address; ""
// for every other URL.
std::string plainTextNotice(const ControlURL& url);

// Whether a refusal of the control server says that another computer uses
// this node's key: a newer connection with the key took this one's place, or
// the server refuses the key while another connection of it is online
// (docs/mesh-protocol.md).
bool isIdentityInUseRefusal(std::string_view message);

// The line that tells the user that the server holds this node for
// approval: with the server's words after it, less their first words when
// those say the same ("this node waits for approval"), or else with the
// node's pending id.
std::string pendingNotice(const std::string& pendingId, const std::string& message);

class ControlNotices {
 public:
  using Tell = std::function<void(const std::string& line)>;
  explicit ControlNotices(Tell tell) : tell_(std::move(tell)) {}

  // The connection ended, or a new one failed.
  void lost(const std::string& reason);
  // The control server says that another computer uses this node's key,
  // in its own words: it refused or replaced this connection, and the node
  // waits `retryIn` before it tries again; or (no retryIn) it warns the
  // connection it keeps. Told once: two computers with one key take turns
  // at long intervals, silently after the first line.
  void identityInUse(const std::string& serverText, std::optional<std::chrono::seconds> retryIn);
  // A new connection met another certificate than the pinned one
  // (pinRefusal's words); told once until the node is logged in again.
  void pinRefused(const std::string& message);
  // Logged in again.
  void back();

 private:
  Tell tell_;
  bool down_ = false;       // a loss was told and no return yet
  bool toldInUse_ = false;  // the identity line was told
  bool toldPin_ = false;    // the pin refusal was told and no return yet
};

}  // namespace meshnet
