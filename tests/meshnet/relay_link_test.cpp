// The node's datagram relay connection against the real control server: two
// members' links carry datagrams both ways, a link whose server restarted
// signs in again, and a removed node's link ends; each with the link's own
// thread reading and with a node's QUIC engine loop serving the socket.
#include "relay_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>

#include "control_client.h"
#include "quic/engine.h"
#include "relay_support.h"
#include "support.h"

namespace meshtest {
namespace {

struct LinkCase {
  bool tls;     // the control server (and so the relay) speaks https
  bool hosted;  // an engine's loop serves the signed-in connection
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << (c.tls ? "https" : "http") << (c.hosted ? "_engine_loop" : "_own_thread");
}

class RelayLinkTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    std::vector<std::string> extra;
    if (GetParam().tls) {
      std::string cert = dir.sub("cert.pem"), key = dir.sub("key.pem");
      ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                       "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
      const char* saved = std::getenv("SSL_CERT_FILE");
      savedTrust = saved ? std::optional<std::string>(saved) : std::nullopt;
      ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
      extra = {"--tls-cert", cert, "--tls-key", key};
    }
    ctl = std::make_unique<ControlServer>(dir.sub("control"), extra);
    auto url = meshnet::parseControlURL(ctl->url());
    ASSERT_TRUE(url);
    meshnet::CtxPtr tls;
    if (GetParam().tls) {
      auto ctx = meshnet::controlContext();
      ASSERT_TRUE(ctx);
      tls = *ctx;
    }
    for (const char* name : {"a", "b"}) {
      std::filesystem::create_directory(dir.sub(name));
      auto id = meshnet::Identity::loadOrCreate(dir.sub(name));
      ASSERT_TRUE(id);
      auto& client = clients.emplace_back(std::make_unique<meshnet::ControlClient>(
          *url, tls, *id, name, ctl->authKey(), members[clients.size()]));
      ASSERT_TRUE(client->start(meshnet::Limit::after(10s)));
    }
  }
  void TearDown() override {
    for (auto& c : clients) c->stop();
    links.clear();  // each stops before the engine that serves it
    engines.clear();
    if (!GetParam().tls) return;
    if (savedTrust) {
      ::setenv("SSL_CERT_FILE", savedTrust->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  meshnet::RelayLink& link(const std::string& state, Inbox& box) {
    auto url = meshnet::parseControlURL(ctl->url());
    auto id = meshnet::Identity::loadOrCreate(state);
    EXPECT_TRUE(url && id);
    meshnet::CtxPtr tls;
    if (GetParam().tls) {
      auto ctx = meshnet::controlContext();
      EXPECT_TRUE(ctx);
      tls = *ctx;
    }
    auto& l = *links.emplace_back(
        std::make_unique<meshnet::RelayLink>(*url, tls, *id, box.sink(), box.logSink()));
    if (GetParam().hosted) {
      auto creds = meshnet::quic::RawKeyCredentials::fromIdentity(*id);
      EXPECT_TRUE(creds);
      meshnet::quic::EngineConfig ec;
      ec.identity = *id;
      ec.creds = *creds;
      auto eng = meshnet::quic::Engine::start(std::move(ec));
      EXPECT_TRUE(eng);
      meshnet::quic::Engine* loop = engines.emplace_back(std::move(*eng)).get();
      l.hostOn(
          {[loop](int fd, std::function<bool()> readable) { loop->watch(fd, std::move(readable)); },
           [loop](int fd) { loop->unwatch(fd); }});
    }
    return l;
  }
  TempDir dir;
  std::optional<std::string> savedTrust;
  std::unique_ptr<ControlServer> ctl;
  Member members[2];
  std::vector<std::unique_ptr<meshnet::ControlClient>> clients;
  Inbox boxA, boxB;  // what the links get: they outlive the links
  std::vector<std::unique_ptr<meshnet::quic::Engine>> engines;
  std::vector<std::unique_ptr<meshnet::RelayLink>> links;
};

TEST_P(RelayLinkTest, TwoLinksCarryDatagramsBothWaysWithTheSenderNamed) {
  auto* la = &link(dir.sub("a"), boxA);
  auto* lb = &link(dir.sub("b"), boxB);
  EXPECT_FALSE(la->send(meshnet::PublicKey{}, bytesOf("before start")));
  la->start();
  lb->start();
  ASSERT_TRUE(eventually([&] { return la->connected() && lb->connected(); }));
  auto keyA = meshnet::Identity::loadOrCreate(dir.sub("a"))->publicKey();
  auto keyB = meshnet::Identity::loadOrCreate(dir.sub("b"))->publicKey();
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(
        std::string(static_cast<std::size_t>(1 + i * 7), static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(la->send(keyB, bytesOf(sent.back())));
  }
  EXPECT_FALSE(la->send(keyB, bytesOf(std::string(1501, 'x'))));
  ASSERT_TRUE(eventually([&] { return boxB.count() == sent.size(); }));
  {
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

TEST_P(RelayLinkTest, ALinkWhoseServerRestartedSignsInAgainAndCarriesDatagrams) {
  auto* la = &link(dir.sub("a"), boxA);
  auto* lb = &link(dir.sub("b"), boxB);
  la->start();
  lb->start();
  ASSERT_TRUE(eventually([&] { return la->connected() && lb->connected(); }));
  ctl->stop();
  EXPECT_TRUE(eventually([&] { return !la->connected() && !lb->connected(); }));
  ctl->start();
  ASSERT_TRUE(eventually([&] { return la->connected() && lb->connected(); }, 30s));
  auto keyB = meshnet::Identity::loadOrCreate(dir.sub("b"))->publicKey();
  // Until the server has b's new link, what goes to b is dropped there.
  ASSERT_TRUE(eventually([&] {
    (void)la->send(keyB, bytesOf("again"));
    return boxB.count() > 0;
  }));
  std::lock_guard lock(boxB.mu);
  EXPECT_EQ(boxB.got[0].second, "again");
}

TEST_P(RelayLinkTest, ARemovedNodesLinkIsClosedAndNotLetBackIn) {
  auto* la = &link(dir.sub("a"), boxA);
  la->start();
  ASSERT_TRUE(eventually([&] { return la->connected(); }));
  ASSERT_TRUE(ctl->remove(members[0].welcomedAs()));
  EXPECT_TRUE(eventually([&] { return !la->connected(); }, 5s));
  EXPECT_TRUE(eventually([&] { return boxA.logged("relay refused: not a registered node"); }));
  EXPECT_FALSE(la->connected());
}

INSTANTIATE_TEST_SUITE_P(Plain, RelayLinkTest, ::testing::Values(LinkCase{false, false}));
INSTANTIATE_TEST_SUITE_P(Tls, RelayLinkTest, ::testing::Values(LinkCase{true, false}));
INSTANTIATE_TEST_SUITE_P(PlainOnALoop, RelayLinkTest, ::testing::Values(LinkCase{false, true}));
INSTANTIATE_TEST_SUITE_P(TlsOnALoop, RelayLinkTest, ::testing::Values(LinkCase{true, true}));

}  // namespace
}  // namespace meshtest
