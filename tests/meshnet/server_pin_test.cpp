// A control server with its own self-signed certificate: the join key
// carries its fingerprint, the node pins it on the first join, refuses
// another certificate, and takes a new pin from a key made after a rotation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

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

// A node without a join key: refused with the way to pin when it has no
// pin, and let in to wait for approval with the fingerprint given as the
// server logs it (any case, white space around it), which it keeps.
TEST_F(PinnedServer, NodeWithoutAKeyPinsTheFingerprintItIsGiven) {
  const std::string fp = fingerprintOf(ctl->authKey());
  const std::string other(64, 'a');
  struct Case {
    const char* what;
    std::string pin;
    std::string error;
  };
  const Case cases[] = {
      {"no pin", "",
       "can't reach the control server: control server " + ctl->url() +
           ": certificate not trusted: self-signed certificate; a server's own self-signed "
           "certificate is pinned: start this node with a join key that the server made (it "
           "carries the fingerprint), or set VESK_MESH_CONTROL_PIN to the SHA-256 fingerprint "
           "that the server logs at start (a certificate given to the server with --tls-cert goes "
           "in "
           "SSL_CERT_FILE instead)"},
      {"not a fingerprint", "SHA256:abc",
       "VESK_MESH_CONTROL_PIN: want the control server's SHA-256 fingerprint (64 hex digits, as "
       "the server logs it at start), not \"SHA256:abc\""},
      {"another server's", other,
       "can't reach the control server: control server " + ctl->url() +
           " presents a certificate with the SHA-256 fingerprint " + fp + ", not the pinned " +
           other +
           " (VESK_MESH_CONTROL_PIN); if the server's certificate was replaced on "
           "purpose, start this node once with a join key made after the change (it carries the "
           "new fingerprint), else the server is not the one this node joined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config({"lone", dir.sub(std::string("refused-") + c.what), ctl->url(), ""});
    cfg.controlPin = c.pin;
    meshnet::Node n(cfg);
    auto st = n.up(meshnet::Limit::after(10s));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_FALSE(
        std::filesystem::exists(dir.sub(std::string("refused-") + c.what + "/server.pin")));
  }

  std::string upper = fp;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto cfg = config({"lone", dir.sub("lone"), ctl->url(), ""});
  cfg.controlPin = "  " + upper + "\n";
  std::mutex mu;
  std::string id;
  cfg.userLog = [&](const std::string& line) {
    std::smatch m;
    std::lock_guard lock(mu);
    if (std::regex_search(line, m, std::regex("approve --state \\S+ (\\S+)"))) id = m[1];
  };
  meshnet::Node lone(cfg);
  meshproto::Result<meshnet::Status> st = meshproto::fail("not yet");
  std::jthread upper_([&] { st = lone.up(meshnet::Limit::after(30s)); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !id.empty();
  }));
  ASSERT_TRUE(ctl->approve(id));
  upper_.join();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(slurp(dir.sub("lone/server.pin")), fp + "\n");
}

// A running node whose server comes back with another certificate says so
// once, with what to do, however often it tries again; the key of the
// rotation counts the node that came back with it.
TEST_F(PinnedServer, RunningNodeTellsOfTheReplacedCertificateOnce) {
  std::string first = ctl->authKey();
  std::mutex mu;
  std::vector<std::string> told;
  std::size_t attempts = 0;
  auto cfg = config({"alpha", dir.sub("a"), ctl->url(), first});
  cfg.userLog = [&](const std::string& line) {
    std::lock_guard lock(mu);
    told.push_back(line);
  };
  cfg.libLog = [&](const std::string& line) {
    std::lock_guard lock(mu);
    if (line.starts_with("meshnet: reconnecting to the control server: ")) ++attempts;
  };
  auto alpha = std::make_unique<meshnet::Node>(cfg);
  ASSERT_TRUE(alpha->up(meshnet::Limit::after(20s)));

  ctl->stop();
  for (const char* f : {"tls-cert.pem", "tls-key.pem"}) {
    std::filesystem::remove(dir.sub("control/") + f);
  }
  ctl->start();
  std::string second = ctl->authKey({"--reusable", "--expires", "1h"});
  const std::string refusal = "control server " + ctl->url() +
                              " presents a certificate with the SHA-256 fingerprint " +
                              fingerprintOf(second) + ", not the pinned " + fingerprintOf(first) +
                              " (" + dir.sub("a/server.pin") + "); if the server's certificate";
  auto count = [&] {
    std::lock_guard lock(mu);
    return std::count_if(told.begin(), told.end(),
                         [&](const std::string& l) { return l.starts_with(refusal); });
  };
  auto toldText = [&] {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : told) all += l + "\n";
    return all;
  };
  ASSERT_TRUE(eventually([&] { return count() == 1; })) << toldText();
  const std::size_t seen = [&] {
    std::lock_guard lock(mu);
    return attempts;
  }();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return attempts >= seen + 2;
  }));
  EXPECT_EQ(count(), 1) << toldText();
  alpha.reset();

  upNode({"alpha", dir.sub("a"), ctl->url(), second}).reset();
  auto keys = run({controlBinary(), "keys", "--state", dir.sub("control")});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(std::regex_search(*keys, std::regex("\n[0-9a-f]{12}  reusable +1 "))) << *keys;
}

}  // namespace
}  // namespace meshtest
