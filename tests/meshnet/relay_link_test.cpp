// The node's datagram relay connection against the real control server: two
// members' links carry datagrams both ways, and a removed node's link ends.
#include "relay_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "control_client.h"
#include "relay_support.h"
#include "support.h"

namespace meshtest {
namespace {

// The parameter: the control server (and so the relay) speaks https.
class RelayLinkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> extra;
    if (GetParam()) {
      std::string cert = dir.sub("cert.pem"), key = dir.sub("key.pem");
      ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                       "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
      // The value is copied because setenv may invalidate the pointer, and the optional tells an
      // unset variable from an empty one.
      const char* saved = std::getenv("SSL_CERT_FILE");
      savedTrust = saved ? std::optional<std::string>(saved) : std::nullopt;
      ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
      extra = {"--tls-cert", cert, "--tls-key", key};
    }
    // The trust variable is set by now, ahead of the TLS context built below for the clients.
    ctl = std::make_unique<ControlServer>(dir.sub("control"), extra);
    auto url = meshnet::parseControlURL(ctl->url());
    ASSERT_TRUE(url);
    meshnet::CtxPtr tls;
    if (GetParam()) {
      auto ctx = meshnet::controlContext();
      ASSERT_TRUE(ctx);
      tls = *ctx;
    }
    for (const char* name : {"a", "b"}) {
      std::filesystem::create_directory(dir.sub(name));
      // Creates the node's key in its folder; link() and the tests load the same identity from
      // there later.
      auto id = meshnet::Identity::loadOrCreate(dir.sub(name));
      ASSERT_TRUE(id);
      // The index is worked out before the vector grows, so a gets members[0] and b gets
      // members[1].
      auto& client = clients.emplace_back(std::make_unique<meshnet::ControlClient>(
          *url, tls, *id, name, ctl->authKey(), members[clients.size()]));
      // Both nodes must be registered before a link starts, since the relay refuses keys it does
      // not know.
      ASSERT_TRUE(client->start(meshnet::Limit::after(10s)));
    }
  }
  void TearDown() override {
    // The clients stop while the server still runs; the fixture's members are destroyed only
    // later.
    for (auto& c : clients) c->stop();
    if (!GetParam()) return;
    if (savedTrust) {
      ::setenv("SSL_CERT_FILE", savedTrust->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  // Makes a link for the identity in that folder but does not start it. Callers declare the Inbox
  // first, so the link that feeds it is destroyed before it.
  std::unique_ptr<meshnet::RelayLink> link(const std::string& state, Inbox& box) {
    auto url = meshnet::parseControlURL(ctl->url());
    auto id = meshnet::Identity::loadOrCreate(state);
    EXPECT_TRUE(url && id);
    meshnet::CtxPtr tls;
    if (GetParam()) {
      auto ctx = meshnet::controlContext();
      EXPECT_TRUE(ctx);
      tls = *ctx;
    }
    return std::make_unique<meshnet::RelayLink>(*url, tls, *id, box.sink(), box.logSink());
  }
  TempDir dir;
  std::optional<std::string> savedTrust;
  std::unique_ptr<ControlServer> ctl;
  Member members[2];
  std::vector<std::unique_ptr<meshnet::ControlClient>> clients;
};

TEST_P(RelayLinkTest, TwoLinksCarryDatagramsBothWaysWithTheSenderNamed) {
  Inbox boxA, boxB;
  auto la = link(dir.sub("a"), boxA);
  auto lb = link(dir.sub("b"), boxB);
  // Before start() there is no connection, and send says so by returning false.
  EXPECT_FALSE(la->send(meshnet::PublicKey{}, bytesOf("before start")));
  la->start();
  lb->start();
  ASSERT_TRUE(eventually([&] { return la->connected() && lb->connected(); }));
  auto keyA = meshnet::Identity::loadOrCreate(dir.sub("a"))->publicKey();
  auto keyB = meshnet::Identity::loadOrCreate(dir.sub("b"))->publicKey();
  std::vector<std::string> sent;
  // Lengths run from 1 byte (i = 0) to 1394 (i = 199) and the letter changes each time, so a lost,
  // cut or swapped datagram shows up in the comparison.
  for (int i = 0; i < 200; ++i) {
    sent.push_back(
        std::string(static_cast<std::size_t>(1 + i * 7), static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(la->send(keyB, bytesOf(sent.back())));
  }
  // At 1501 bytes the datagram is too big and send refuses it, so it must not add to the count
  // awaited next.
  EXPECT_FALSE(la->send(keyB, bytesOf(std::string(1501, 'x'))));
  ASSERT_TRUE(eventually([&] { return boxB.count() == sent.size(); }));
  {
    // The lock is held while reading because the link delivers into the box from outside this
    // thread.
    std::lock_guard lock(boxB.mu);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(boxB.got[i].first, keyA);
      EXPECT_EQ(boxB.got[i].second, sent[i]) << i;
    }
  }
  ASSERT_TRUE(lb->send(keyA, bytesOf("back")));
  ASSERT_TRUE(eventually([&] { return boxA.count() == 1; }));
  EXPECT_EQ(boxA.got[0].second, "back");
  la->stop();
  EXPECT_FALSE(la->connected());
}

TEST_P(RelayLinkTest, ARemovedNodesLinkIsClosedAndNotLetBackIn) {
  Inbox box;
  auto la = link(dir.sub("a"), box);
  la->start();
  ASSERT_TRUE(eventually([&] { return la->connected(); }));
  // members[0] belongs to a, and the server removes a node by the name it was welcomed under.
  ASSERT_TRUE(ctl->remove(members[0].welcomedAs()));
  EXPECT_TRUE(eventually([&] { return !la->connected(); }, 5s));
  // This line is logged when the link tries to come back, so it shows a refused return and not
  // just the first disconnect.
  EXPECT_TRUE(eventually([&] { return box.logged("relay refused: not a registered node"); }));
  // Checked again after the refusal, as a link that was let back in would be connected by now.
  EXPECT_FALSE(la->connected());
}

INSTANTIATE_TEST_SUITE_P(Plain, RelayLinkTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Tls, RelayLinkTest, ::testing::Values(true));

}  // namespace
}  // namespace meshtest
