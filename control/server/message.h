// The control server's names for the protocol's messages, which are defined
// once for nodes and server in meshproto/control_messages.h.
#pragma once

#include "control/base/result.h"
#include "meshproto/address_text.h"
#include "meshproto/control_messages.h"

namespace control {

using meshproto::kMaxEndpoints;
using meshproto::kMaxLineBytes;

using meshproto::AuthMsg;
using meshproto::ClientMsg;
using meshproto::EndpointsMsg;
using meshproto::HelloMsg;
using meshproto::LeaveMsg;
using meshproto::PeersRequestMsg;
using meshproto::PingMsg;
using meshproto::PongMsg;
using meshproto::PunchRequestMsg;
using meshproto::RelayAuthMsg;
using meshproto::RelayHelloMsg;
using meshproto::RotateMsg;
using meshproto::ServerAuthMsg;
using meshproto::ServerHelloMsg;
using NodeView = meshproto::NodeInfo;

using meshproto::isEndpoint;
using meshproto::loginText;
using meshproto::parseClientMessage;
using meshproto::peerPartSizes;
using meshproto::peersHead;
using meshproto::peersPartTail;
using meshproto::peersTail;
using meshproto::renderChallenge;
using meshproto::renderError;
using meshproto::renderNode;
using meshproto::renderPeerChanged;
using meshproto::renderPeerGone;
using meshproto::renderPending;
using meshproto::renderPing;
using meshproto::renderPong;
using meshproto::renderRelayOk;
using meshproto::renderRotated;
using meshproto::renderWarning;
using meshproto::renderWelcome;
using meshproto::rotateText;

}  // namespace control
