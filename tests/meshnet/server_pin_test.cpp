// A control server with its own self-signed certificate: the join key
// carries its fingerprint, the node pins it on the first join, refuses
// another certificate, and takes a new pin from a key made after a rotation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support.h"

namespace meshtest {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fingerprintOf(const std::string& key) {
  return key.substr(key.size() - 64);
}

class PinnedServer : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<ControlServer> ctl = std::make_unique<ControlServer>(
      dir.sub("control"), std::vector<std::string>{"--tls", "self-signed"});
};

TEST_F(PinnedServer, FirstJoinPinsTheServerAndLaterStartsKeepThePin) {
  ASSERT_TRUE(ctl->url().starts_with("https://"));
  std::string key = ctl->authKey();
  ASSERT_TRUE(std::regex_match(key, std::regex("vmk-[0-9a-f]{40}-[0-9a-f]{64}"))) << key;
  upNode({"alpha", dir.sub("a"), ctl->url(), key}).reset();
  EXPECT_EQ(slurp(dir.sub("a/server.pin")), fingerprintOf(key) + "\n");
  // No key now: the kept pin alone lets the node in, with no CA anywhere.
  auto again = upNode({"alpha", dir.sub("a"), ctl->url(), ""});
  EXPECT_TRUE(again);
}

TEST_F(PinnedServer, SwappedCertificateIsRefusedAndTheRotationOfTheReadmeWorks) {
  std::string first = ctl->authKey();
  meshnet::Status before;
  upNode({"alpha", dir.sub("a"), ctl->url(), first}, &before).reset();

  // The rotation, as the README tells it: stop, remove the pair, start.
  ctl->stop();
  for (const char* f : {"tls-cert.pem", "tls-key.pem"}) {
    std::filesystem::remove(dir.sub("control/") + f);
  }
  ctl->start();
  std::string second = ctl->authKey({"--reusable", "--expires", "1h"});
  ASSERT_NE(fingerprintOf(second), fingerprintOf(first));

  meshnet::Node stale(config({"alpha", dir.sub("a"), ctl->url(), ""}));
  auto refused = stale.up(meshnet::Limit::after(10s));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(
                "presents a certificate with the SHA-256 fingerprint " + fingerprintOf(second) +
                ", not the pinned " + fingerprintOf(first) + " (" + dir.sub("a/server.pin") +
                "); if the server's certificate was replaced on purpose, start this node once "
                "with a join key made after the change"),
            std::string::npos)
      << refused.error().message;
  stale.close();

  meshnet::Status after;
  upNode({"alpha", dir.sub("a"), ctl->url(), second}, &after).reset();
  EXPECT_EQ(after.self.addrs, before.self.addrs);  // the same node, pinned anew
  EXPECT_EQ(slurp(dir.sub("a/server.pin")), fingerprintOf(second) + "\n");
}

}  // namespace
}  // namespace meshtest
