// Joining, approval, restarts of nodes and of the control server, and the
// checks that keep strangers out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "quic_client.h"
#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

std::string dialTarget(const meshnet::Status& st) {
  return st.self.addrs.at(0) + ":7";
}

// Sends text over a new stream and gives back the echo, or "error: ...".
std::string roundTrip(meshnet::Node& from, const std::string& target, const std::string& text) {
  // The limit of ten seconds covers the dial; the write and the read below set no deadline of
  // their own.
  auto c = from.dial(Limit::after(10s), "tcp", target);
  if (!c) return "error: " + c.error().message;
  // The half-close has to come before the read. readAll collects until the stream ends, and the
  // echoing side can't know that the text is complete until it sees this end.
  if (!writeAll(**c, text) || !(*c)->closeWrite()) return "error: write";
  return readAll(**c);
}

// False stands for three things: the status could not be had, no peer has this name, or its online
// flag differs from want. Asking with want false therefore does not hold for a peer that is
// missing from the list.
bool peerOnline(meshnet::Node& n, const std::string& name, bool want) {
  auto st = n.status(Limit::after(1s));
  if (!st) return false;
  for (auto& p : st->peers) {
    if (p.hostName == name) return p.online == want;
  }
  return false;
}

class Network : public ::testing::Test {
 protected:
  // Declared before ctl, so that the folder outlives the server that keeps its state in it. The
  // nodes are locals of the test bodies and are gone before both.
  TempDir dir;
  std::unique_ptr<ControlServer> ctl = std::make_unique<ControlServer>(dir.sub("control"));
};

// alpha spends the key and stays up. beta has to use a folder of its own, because a folder with a
// saved identity joins without a key, and then the used key would not be put to the test.
TEST_F(Network, UsedJoinKeyIsRefused) {
  std::string key = ctl->authKey();
  auto a = upNode({"alpha", dir.sub("a"), ctl->url(), key});
  ASSERT_TRUE(a);
  meshnet::Node b(config({"beta", dir.sub("b"), ctl->url(), key}));
  auto st = b.up(Limit::after(10s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("refused"), std::string::npos) << st.error().message;
  // A failed up() must leave a node that still answers status(). The test asks that the state is
  // not Running and leaves open which other state it is.
  auto now = b.status(Limit::after(1s));
  ASSERT_TRUE(now);
  EXPECT_NE(now->backendState, "Running");
}

TEST_F(Network, NodeWithoutKeyWaitsForApprovalAndJoinsOnceApproved) {
  // Both are declared before the node, whose userLog refers to them, so that they outlive it. The
  // mutex is needed because up() runs on another thread while the test reads the notices.
  std::mutex mu;
  std::vector<std::string> notices;
  auto cfg = config({"gamma", dir.sub("g"), ctl->url(), ""});
  cfg.userLog = [&](const std::string& l) {
    std::lock_guard lock(mu);
    notices.push_back(l);
  };
  meshnet::Node g(cfg);
  // Holds a failure until up() returns, so a result that was not assigned can't pass for a join.
  meshproto::Result<meshnet::Status> st = meshproto::fail("not yet");
  // up() blocks until the approval, which this test thread has to give, so it runs on its own
  // thread. Since upper is declared after g and st, an assertion that leaves the test early joins
  // the thread before either is destroyed. Until that join, st belongs to the thread.
  std::jthread upper([&] { st = g.up(Limit::after(30s)); });
  std::string id;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    if (notices.empty()) return false;
    std::smatch m;
    // The group takes the word after the state folder: "approve --state /tmp/c 12" gives "12". The
    // wait ends at the first notice even when nothing matches; id then stays empty and is asserted
    // further down, after the notice's text has been checked and printed.
    if (std::regex_search(notices[0], m, std::regex("approve --state \\S+ (\\S+)"))) id = m[1];
    return true;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(notices.size(), 1u);
    // Said once, then how to approve it (the server's words without their
    // own "this node waits for approval").
    EXPECT_TRUE(
        notices[0].starts_with("this computer waits for approval on the network; on the "
                               "control server run: vesk-mesh-control approve "))
        << notices[0];
    EXPECT_EQ(notices[0].find("this node"), std::string::npos) << notices[0];
  }
  // up() is still blocked on the other thread here, so this also checks that status() can be
  // called beside it.
  auto waiting = g.status(Limit::after(1s));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->backendState, "NeedsApproval");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ctl->approve(id));
  // The join orders the thread's write of st before the reads below; reading st sooner would be a
  // data race.
  upper.join();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->backendState, "Running");
  EXPECT_EQ(st->self.hostName, "gamma");
}

// Nobody approves this node, so the limit of one second is what ends up(). The message has to name
// the approval, as a bare timeout would not tell the user what was missing.
TEST_F(Network, WaitingForApprovalEndsWithTheLimit) {
  meshnet::Node g(config({"gamma", dir.sub("g"), ctl->url(), ""}));
  auto st = g.up(Limit::after(1s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("approval"), std::string::npos) << st.error().message;
}

TEST_F(Network, RestartedNodeKeepsItsIdentityAndAddressesWithoutAKey) {
  meshnet::Status first, second;
  auto a = upNode({"alpha", dir.sub("a"), ctl->url(), ctl->authKey()}, &first);
  ASSERT_TRUE(a);
  // The first node must be gone before the second opens the same folder, or two running nodes
  // would share one identity and one key file.
  a.reset();
  // No key is passed, so joining at once rests on what the folder holds. A node without a saved
  // identity would wait for approval instead and not reach Running.
  auto again = upNode({"alpha", dir.sub("a"), ctl->url(), ""}, &second);
  ASSERT_TRUE(again);
  EXPECT_EQ(second.self.addrs, first.self.addrs);
  EXPECT_EQ(second.self.publicKey, first.self.publicKey);
  EXPECT_EQ(second.self.hostName, "alpha");
}

TEST_F(Network, UnreadableKeyFileStopsUpAndIsLeftAlone) {
  // An output stream does not create folders, so the folder is made first. The braces below end
  // the stream's life, which flushes and closes the file before the node reads it.
  std::filesystem::create_directories(dir.sub("a"));
  { std::ofstream(dir.sub("a/node.key")) << "not a key\n"; }
  // The join key is a fresh one, which leaves the bad file as the reason for the failure.
  meshnet::Node a(config({"alpha", dir.sub("a"), ctl->url(), ctl->authKey()}));
  auto st = a.up(Limit::after(10s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("node.key"), std::string::npos) << st.error().message;
  // Roomier than the ten bytes written above, so a file that was appended to or replaced by a
  // longer key shows up in the comparison instead of being cut to a match.
  std::string text(64, '\0');
  FILE* f = std::fopen(dir.sub("a/node.key").c_str(), "r");
  ASSERT_TRUE(f);
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  EXPECT_EQ(text, "not a key\n");
}

TEST_F(Network, StateFolderAndKeyFileArePrivate) {
  // The test makes neither new nor new/a, so the node has to create the folder itself and its mode
  // is the node's doing.
  auto a = upNode({"alpha", dir.sub("new/a"), ctl->url(), ctl->authKey()});
  ASSERT_TRUE(a);
  namespace fs = std::filesystem;
  // The mask keeps the nine read, write and execute bits. Comparing for equality then demands
  // exactly 0700 for the folder and 0600 for the key file, so a missing owner bit fails as much as
  // an extra one for the group.
  auto perms = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms(dir.sub("new/a")), fs::perms::owner_all);
  EXPECT_EQ(perms(dir.sub("new/a/node.key")), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Network, ControlServerDownLeavesStreamsAndDirectDialsWorkingThenNodesReconnect) {
  meshnet::Status stA, stB;
  auto a = upNode({"alpha", dir.sub("a"), ctl->url(), ctl->authKey()}, &stA);
  auto b = upNode({"beta", dir.sub("b"), ctl->url(), ctl->authKey()}, &stB);
  ASSERT_TRUE(a && b);
  EchoService echo(*a);
  ASSERT_TRUE(eventually([&] { return peerOnline(*b, "alpha", true); }));
  // Opened while the server is up and kept open across the kill, to tell a stream that exists
  // already from one dialled with the server gone.
  auto open = b->dial(Limit::after(10s), "tcp", dialTarget(stA));
  ASSERT_TRUE(open) << open.error().message;

  ctl->kill();
  ASSERT_TRUE(writeAll(**open, "still carried"));
  // One read and not readAll: this stream is not half-closed, so the echo has no end yet and
  // readAll would go on waiting.
  std::vector<std::byte> buf(64);
  auto n = (*open)->read(buf);
  ASSERT_TRUE(n && *n > 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "still carried");
  // A new dial with the server down has to work from what the nodes already know of each other.
  EXPECT_EQ(roundTrip(*b, dialTarget(stA), "new stream"), "new stream");

  ctl->start();
  // Each node's own online flag and its view of the other are separate facts that may recover at
  // different times, so the wait asks for the four of them together.
  ASSERT_TRUE(eventually([&] {
    auto sa = a->status(Limit::after(1s));
    auto sb = b->status(Limit::after(1s));
    return sa && sb && sa->self.online && sb->self.online && peerOnline(*a, "beta", true) &&
           peerOnline(*b, "alpha", true);
  }));
  auto sa = a->status(Limit::after(1s));
  ASSERT_TRUE(sa);
  // Compared with the addresses from before the kill: the restarted server has to give out the
  // same ones, or targets that are already in use would go stale.
  EXPECT_EQ(sa->self.addrs, stA.self.addrs);
  EXPECT_EQ(sa->peers.at(0).addrs, stB.self.addrs);
  EXPECT_EQ(roundTrip(*b, dialTarget(stA), "after the restart"), "after the restart");
}

TEST_F(Network, RemovedPeerCanNoLongerOpenStreams) {
  meshnet::Status stA, stB;
  auto a = upNode({"alpha", dir.sub("a"), ctl->url(), ctl->authKey()}, &stA);
  auto b = upNode({"beta", dir.sub("b"), ctl->url(), ctl->authKey()}, &stB);
  ASSERT_TRUE(a && b);
  EchoService echo(*a);
  ASSERT_TRUE(eventually([&] { return peerOnline(*b, "alpha", true); }));
  // Shows that the dial works while beta is a member, so the failure further down can be put down
  // to the removal.
  ASSERT_EQ(roundTrip(*b, dialTarget(stA), "member"), "member");
  ASSERT_TRUE(ctl->remove(stB.self.id));
  // alpha is the side that has to turn beta away, so the test waits until alpha's own list is
  // empty. A dial made before that could still be let in.
  ASSERT_TRUE(eventually([&] {
    auto st = a->status(Limit::after(1s));
    return st && st->peers.empty();
  }));
  // roundTrip reports a failed dial, write or read with the same prefix, so the test does not
  // depend on the step at which the stranger is stopped.
  std::string r = roundTrip(*b, dialTarget(stA), "stranger");
  EXPECT_TRUE(r.starts_with("error: ")) << r;
  // The removed node hears of it and stops.
  EXPECT_TRUE(eventually([&] {
    auto st = b->status(Limit::after(1s));
    return st && st->backendState == "NeedsLogin" && st->peers.empty();
  }));
}

TEST_F(Network, RemovingAPeerEndsItsOpenStreamsOnBothSides) {
  meshnet::Status stA, stB;
  auto a = upNode({"alpha", dir.sub("a"), ctl->url(), ctl->authKey()}, &stA);
  auto b = upNode({"beta", dir.sub("b"), ctl->url(), ctl->authKey()}, &stB);
  ASSERT_TRUE(a && b);
  // A plain listener instead of the echo service, because the test needs the accepting end in its
  // own hands.
  auto l = a->listen("tcp", ":7");
  ASSERT_TRUE(l);
  ASSERT_TRUE(eventually([&] { return peerOnline(*b, "alpha", true); }));
  auto dialled = b->dial(Limit::after(10s), "tcp", dialTarget(stA));
  ASSERT_TRUE(dialled) << dialled.error().message;
  auto accepted = (*l)->accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(writeAll(**dialled, "open"));
  // Both ends wait in a read when the operator removes the dialling node.
  std::string ends[2];
  // Each reader stores its text before it raises the count, so a count of 2 means that both reads
  // have ended.
  std::atomic<int> done{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    meshnet::Conn& c = i == 0 ? **dialled : **accepted;
    // i and c are locals of the loop. i is copied, and c is captured again as a reference to the
    // stream itself, so neither refers to a loop variable that has gone when the thread runs.
    readers.emplace_back([&, i, &c = c] {
      ends[i] = readAll(c);
      ++done;
    });
  }
  ASSERT_TRUE(ctl->remove(stB.self.id));
  // Long before any idle timeout (several seconds) could end them.
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }, 1500ms));
  (*dialled)->close();
  (*accepted)->close();
  // Clearing joins both threads, after which ends can be read without a lock. Both streams are
  // closed first, so that the join does not wait on a read that is still open.
  readers.clear();
  // The accepting end was sent "open", so a stream that ended in the ordinary way would give that
  // text. Only an error proves that the removal cut the stream.
  for (const auto& e : ends) EXPECT_TRUE(e.starts_with("error: ")) << e;
}

// A key pair as raw halves; pubHex, when given, replaces the public half: what
// a node that copied another's public key can build.
struct RawPair {
  meshnet::PublicKey pub{};
  meshnet::quic::KeySeed seed{};
};
RawPair rawPair(EVP_PKEY* key, const std::string& pubHex = "") {
  RawPair r;
  // The length goes in as the room in the buffer and comes back as the bytes written, so it is set
  // anew before the second call.
  std::size_t n = r.seed.size();
  EVP_PKEY_get_raw_private_key(key, r.seed.data(), &n);
  n = r.pub.size();
  EVP_PKEY_get_raw_public_key(key, r.pub.data(), &n);
  // The result is used unchecked, so pubHex has to be a well-formed key, such as the publicKey of
  // a joined node's status. The seed stays that of key, which is what makes the halves disagree.
  if (!pubHex.empty()) r.pub = *meshnet::keyFromHex(pubHex);
  return r;
}

// The node's endpoint on 127.0.0.1; empty when it lists none.
std::string loopbackEndpoint(const meshnet::Status& st) {
  std::string endpoint;
  for (const auto& e : st.self.endpoints) {
    if (e.starts_with("127.0.0.1:")) endpoint = e;
  }
  return endpoint;
}

// The private key in a PEM file; null when it cannot be read.
EVP_PKEY* readPrivateKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  // The caller owns the key and releases it with EVP_PKEY_free.
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return key;
}

TEST_F(Network, PeerStreamNeedsThePrivateHalfOfAListedKey) {
  meshnet::Status stA, stB;
  auto a = upNode({"alpha", dir.sub("a"), ctl->url(), ctl->authKey()}, &stA);
  auto b = upNode({"beta", dir.sub("b"), ctl->url(), ctl->authKey()}, &stB);
  ASSERT_TRUE(a && b);
  EchoService echo(*a);
  // The wait looks at alpha's list, not beta's, because alpha decides which keys it lets in.
  ASSERT_TRUE(eventually([&] { return peerOnline(*a, "beta", true); }));
  const std::string endpoint = loopbackEndpoint(stA);
  ASSERT_FALSE(endpoint.empty());

  EVP_PKEY* real = readPrivateKey(dir.sub("b/node.key"));
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(real && other);
  const std::string request = "{\"port\":7,\"src\":\"100.64.0.99:1000\"}\n";
  auto present = [&](const RawPair& k) {
    return requestOverQuic(endpoint, k.pub, k.seed, request);
  };

  // The matching pair goes first: it shows that endpoint, request and client work, so the refusals
  // below come down to the key.
  auto withReal = present(rawPair(real));
  ASSERT_TRUE(withReal) << withReal.error().message;
  EXPECT_EQ(*withReal, "{\"ok\":true}\n");
  // A listed public key with another private half, and an unlisted key.
  for (const RawPair& k : {rawPair(other, stB.self.publicKey), rawPair(other)}) {
    auto r = present(k);
    ASSERT_FALSE(r);
    // The client had its key loaded: the node is what said no.
    EXPECT_TRUE(r.error().message.starts_with("refused")) << r.error().message;
  }
  EVP_PKEY_free(real);
  EVP_PKEY_free(other);
}

// An unlisted key ends its handshake at its certificate, before it holds a
// handshake slot for long: more of them in a row from one address than the
// slots of one source leave a listed key still let in.
TEST_F(Network, UnlistedKeysAreRefusedAtTheirCertificateAndHoldNoSlot) {
  meshnet::Status stA, stB;
  auto a = upNode({"alpha", dir.sub("a"), ctl->url(), ctl->authKey()}, &stA);
  auto b = upNode({"beta", dir.sub("b"), ctl->url(), ctl->authKey()}, &stB);
  ASSERT_TRUE(a && b);
  EchoService echo(*a);
  ASSERT_TRUE(eventually([&] { return peerOnline(*a, "beta", true); }));
  const std::string endpoint = loopbackEndpoint(stA);
  ASSERT_FALSE(endpoint.empty());
  EVP_PKEY* real = readPrivateKey(dir.sub("b/node.key"));
  EVP_PKEY* stranger = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(real && stranger);
  const std::string request = "{\"port\":7,\"src\":\"100.64.0.99:1000\"}\n";
  // One stranger's pair serves for all the attempts, which run one after another: each has its
  // answer before the next begins.
  RawPair unlisted = rawPair(stranger);
  for (int i = 0; i < 24; ++i) {
    auto r = requestOverQuic(endpoint, unlisted.pub, unlisted.seed, request);
    ASSERT_FALSE(r);
    // The node's alert, not a handshake that went unanswered.
    ASSERT_NE(r.error().message.find("refused this end's key"), std::string::npos)
        << i << ": " << r.error().message;
  }
  RawPair listed = rawPair(real);
  // Comes from the same loopback address as the 24 refusals. If those still held the slots of that
  // source, this handshake would find none left.
  auto r = requestOverQuic(endpoint, listed.pub, listed.seed, request);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "{\"ok\":true}\n");
  EVP_PKEY_free(real);
  EVP_PKEY_free(stranger);
}

// A certificate from a CA: trusted through SSL_CERT_FILE, else refused
// with the reason once, though both servers of the network present it, and
// where the CA's certificate goes.
TEST(ControlOverTls, ServerCertificateIsCheckedAgainstTheTrustStore) {
  TempDir dir;
  const std::string ca = dir.sub("ca.pem"), cert = dir.sub("cert.pem"), key = dir.sub("key.pem");
  // The option -nodes leaves the private keys without a passphrase, so that the server can load
  // its key with nobody there to type one.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // Three steps joined by &&, so the first failure stops the rest: a CA that signs itself, a key
  // with a request, and the certificate that the CA signs for it. The address goes into
  // subjectAltName, since checks of an IP address look there and not at the common name.
  ASSERT_TRUE(runShell("cd " + dir.path() + " && /usr/bin/openssl req -x509" + ec +
                       " -keyout ca-key.pem -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null && "
                       "/usr/bin/openssl req" +
                       ec +
                       " -keyout key.pem -out req.pem -subj /CN=127.0.0.1 2>/dev/null && "
                       "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && /usr/bin/openssl x509 "
                       "-req -in req.pem -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out "
                       "cert.pem -days 2 -extfile ext 2>/dev/null"));
  ControlServer one(dir.sub("one"), {"--tls-cert", cert, "--tls-key", key});
  ControlServer two(dir.sub("two"), {"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(one.url().starts_with("https://"));
  // The value is copied at once because setenv may invalidate the pointer. After that, saved just
  // tells whether the variable was set.
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string keep = saved ? saved : "";
  struct Case {
    std::string trust;  // SSL_CERT_FILE
    std::string error;  // empty: joins
  } cases[] = {
      {ca, ""},
      {dir.sub("none.pem"),
       "can't reach the control server: control server " + one.url() +
           ": certificate not trusted: unable to get local issuer certificate; a certificate "
           "from a CA that this computer does not trust needs the CA's certificate in "
           "SSL_CERT_FILE (a file) or SSL_CERT_DIR (a folder)"},
  };
  int n = 0;
  // The variable belongs to the whole process, so it is set before each node is made, and the node
  // of one turn is destroyed before the next turn changes it.
  for (const auto& tc : cases) {
    ::setenv("SSL_CERT_FILE", tc.trust.c_str(), 1);
    auto cfg = config(
        {"n" + std::to_string(n), dir.sub("n" + std::to_string(n)), one.url(), one.authKey()});
    // A refusal tries both servers; the join goes to the one of the key.
    cfg.controlAddrs = {"127.0.0.1:" + std::to_string(one.port())};
    if (!tc.error.empty()) cfg.controlAddrs.push_back("127.0.0.1:" + std::to_string(two.port()));
    meshnet::Node node(cfg);
    // Gives the next case another name and another state folder, n0 and then n1, so the second
    // can't come up with the identity that the first one saved.
    ++n;
    auto st = node.up(Limit::after(10s));
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.trust << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << tc.trust;
      EXPECT_EQ(st.error().message, tc.error);
    }
  }
  // A variable that was unset is removed again rather than left empty, since the two can mean
  // different things to whoever reads it next.
  if (saved) {
    ::setenv("SSL_CERT_FILE", keep.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace meshtest
