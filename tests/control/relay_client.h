// A node's datagram relay connection as the tests speak it, byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>

#include "meshproto/bytes.h"
#include "meshproto/relay_frames.h"
#include "test_node.h"

namespace controltest {

inline std::string frame(const std::string& peerHex, const std::string& datagram) {
  std::string out;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  EXPECT_TRUE(meshproto::appendRelayFrame(out, *meshproto::keyFromHex(peerHex), bytes));
  return out;
}

// A relay connection as a node keeps it, spoken byte by byte.
struct RelayClient {
  explicit RelayClient(int port) : conn(port) {}
  // hello and challenge; the nonce.
  std::string hello(const std::string& keyHex) {
    conn.send({{"type", "relay-hello"}, {"version", 2}, {"nodeKey", keyHex}});
    auto challenge = conn.recv();
    return challenge ? challenge->value("nonce", "") : "";
  }
  // The whole sign-in; the server's answer.
  json signIn(const TestKey& key) {
    std::string nonce = hello(key.publicHex());
    conn.send(authFor(key, nonce));
    auto answer = conn.recv();
    return answer ? *answer : json();
  }
  static json authFor(const TestKey& key, const std::string& nonce) {
    return {{"type", "relay-auth"},
            {"sig", key.signHex(meshproto::relaySignInText(nonce, key.publicHex()))}};
  }
  void sendTo(const std::string& peerHex, const std::string& datagram) {
    conn.sendRaw(frame(peerHex, datagram));
  }
  // The next frame as (source key hex, datagram); empty when none comes.
  std::pair<std::string, std::string> recvFrame(std::chrono::milliseconds wait = 10s) {
    std::string head = conn.recvBytes(meshproto::kRelayFrameHeader, wait);
    if (head.size() < meshproto::kRelayFrameHeader) return {};
    std::size_t len =
        (static_cast<unsigned char>(head[32]) << 8) | static_cast<unsigned char>(head[33]);
    return {toHex(head.substr(0, 32)), conn.recvBytes(len, wait)};
  }
  LineConn conn;
};

}  // namespace controltest
