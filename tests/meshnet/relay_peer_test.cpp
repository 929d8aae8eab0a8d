// The relay when the two nodes of a pair hold their relay connections on
// different control servers of one network: two real servers on one store
// (SQLite or PostgreSQL), each with one node's control connection and relay
// link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>

#include "control_client.h"
#include "pg_cluster.h"
#include "relay_link.h"
#include "relay_support.h"
#include "support.h"

namespace meshtest {
namespace {

struct Setup {
  bool tls;       // the servers (and so the relay and the link between them) speak TLS
  bool postgres;  // the servers share a PostgreSQL database, else one SQLite file
};

void PrintTo(const Setup& s, std::ostream* os) {
  *os << (s.postgres ? "PostgreSQL" : "SQLite") << (s.tls ? ", TLS" : ", plain TCP");
}

class RelayPeerTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    std::vector<std::string> extra;
    if (GetParam().postgres) {
      vesktest::PgCluster* cluster = vesktest::PgCluster::shared();
      ASSERT_TRUE(cluster);
      std::string url = cluster->freshDatabase();
      ASSERT_FALSE(url.empty());
      // serve and the short commands the test runs take the store from here.
      ::setenv("VESK_CONTROL_STORE", url.c_str(), 1);
    }
    if (GetParam().tls) {
      std::string cert = dir.sub("cert.pem"), key = dir.sub("key.pem");
      ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                       "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
      const char* saved = std::getenv("SSL_CERT_FILE");
      savedTrust = saved ? std::optional<std::string>(saved) : std::nullopt;
      ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
      extra.insert(extra.end(), {"--tls-cert", cert, "--tls-key", key});
      auto ctx = meshnet::controlContext();
      ASSERT_TRUE(ctx);
      tls = *ctx;
    }
    // Two servers of one state folder share its store.
    for (auto& s : servers) s = std::make_unique<ControlServer>(dir.sub("control"), extra);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string state = dir.sub(i == 0 ? "a" : "b");
      std::filesystem::create_directory(state);
      auto id = meshnet::Identity::loadOrCreate(state);
      ASSERT_TRUE(id);
      keys[i] = id->publicKey();
      auto url = meshnet::parseControlURL(servers[i]->url());
      ASSERT_TRUE(url);
      clients[i] = std::make_unique<meshnet::ControlClient>(*url, tls, *id, i == 0 ? "a" : "b",
                                                            servers[i]->authKey(), members[i]);
      ASSERT_TRUE(clients[i]->start(meshnet::Limit::after(10s)));
      links[i] =
          std::make_unique<meshnet::RelayLink>(*url, tls, *id, boxes[i].sink(), boxes[i].logSink());
      links[i]->start();
    }
    ASSERT_TRUE(eventually([&] { return links[0]->connected() && links[1]->connected(); }));
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream in(dir.sub("control") + "/control.log");
      std::cerr << "the servers' log:\n" << in.rdbuf();
    }
    for (auto& l : links) l.reset();
    for (auto& c : clients) {
      if (c) c->stop();
    }
    for (auto& srv : servers) srv.reset();
    ::unsetenv("VESK_CONTROL_STORE");
    if (!GetParam().tls) return;
    if (savedTrust) {
      ::setenv("SSL_CERT_FILE", savedTrust->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  // Sends `datagram` from node `from` to the other until the other has it;
  // false when it never came.
  bool getsThrough(std::size_t from, const std::string& datagram) {
    Inbox& to = boxes[1 - from];
    return eventually([&] {
      links[from]->send(keys[1 - from], bytesOf(datagram));
      std::lock_guard lock(to.mu);
      for (const auto& [sender, got] : to.got) {
        if (got == datagram && sender == keys[from]) return true;
      }
      return false;
    });
  }
  // Lines of the servers' shared log that hold `text`.
  std::size_t logged(const std::string& text) {
    std::ifstream in(dir.sub("control") + "/control.log");
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  TempDir dir;
  std::optional<std::string> savedTrust;
  meshnet::CtxPtr tls;
  std::unique_ptr<ControlServer> servers[2];
  Member members[2];
  meshnet::PublicKey keys[2];
  std::unique_ptr<meshnet::ControlClient> clients[2];
  Inbox boxes[2];
  std::unique_ptr<meshnet::RelayLink> links[2];
};

TEST_P(RelayPeerTest, DatagramsPassBothWaysWithTheSenderNamed) {
  ASSERT_TRUE(getsThrough(0, "a to b"));
  ASSERT_TRUE(getsThrough(1, "b to a"));
  // Once the link is up, a run of datagrams arrives whole and in order.
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(
        std::string(static_cast<std::size_t>(1 + i * 7), static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(links[0]->send(keys[1], bytesOf(sent.back())));
  }
  auto run = [&] {
    std::lock_guard lock(boxes[1].mu);
    std::vector<std::string> got;
    for (const auto& [sender, d] : boxes[1].got) {
      if (sender == keys[0] && d != "a to b") got.push_back(d);
    }
    return got;
  };
  ASSERT_TRUE(eventually([&] { return run().size() >= sent.size(); }));
  EXPECT_EQ(run(), sent);
}

TEST_P(RelayPeerTest, WhenTheHoldingServerGoesAwayFramesStopAndTheLinkIsRetried) {
  ASSERT_TRUE(getsThrough(0, "before"));
  servers[1]->kill();
  ASSERT_TRUE(eventually([&] { return !links[1]->connected(); }));
  for (int i = 0; i < 10; ++i) links[0]->send(keys[1], bytesOf("while away"));
  ASSERT_TRUE(eventually([&] { return logged(" ended") >= 1; }));
  // b's server comes back on its port with a new id; b signs in again, and
  // a's server finds it there and dials anew.
  servers[1]->start();
  ASSERT_TRUE(eventually([&] { return links[1]->connected(); }));
  ASSERT_TRUE(getsThrough(0, "after"));
  {
    std::lock_guard lock(boxes[1].mu);
    for (const auto& [sender, d] : boxes[1].got) EXPECT_NE(d, "while away");
  }
  ASSERT_TRUE(getsThrough(1, "and back"));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RelayPeerTest, ::testing::Values(Setup{false, false}));
INSTANTIATE_TEST_SUITE_P(SqliteTls, RelayPeerTest, ::testing::Values(Setup{true, false}));
INSTANTIATE_TEST_SUITE_P(Postgres, RelayPeerTest, ::testing::Values(Setup{false, true}));

}  // namespace
}  // namespace meshtest
