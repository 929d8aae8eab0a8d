// Nodes in network namespaces that the test makes (one node per namespace,
// a bridge between them): direct paths, and the relay when nftables rules
// block them. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.h"

namespace meshtest {
namespace {

// A node tool process in a namespace, asked one line at a time.
struct NsNode {
  std::unique_ptr<Process> proc;
  // Path of the file that takes the process's standard output; answers are read back from there.
  std::string out;
  // The words after the first on the node's first output line: the tests dial index 0 as IPv4 and
  // index 1, in brackets, as IPv6.
  std::vector<std::string> addrs;
  // Sends one command and takes the newest line that appears after it. The lines are counted
  // before sending, so with 3 lines in the file the answer is there once a 4th is. Nothing ties an
  // answer to its question, so commands must go one at a time. A failed send or 30 seconds of
  // silence gives "".
  std::string ask(const std::string& cmd) {
    std::size_t before = fileLines(out).size();
    if (!proc->send(cmd + "\n")) return "";
    std::string last;
    eventually(
        [&] {
          auto l = fileLines(out);
          if (l.size() <= before) return false;
          last = l.back();
          return true;
        },
        30s);
    return last;
  }
};

// The parameter: the control server (and so the relay) speaks https.
class NetNs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Adding and deleting a probe namespace also skips the test where root may not make
    // namespaces, as in some containers.
    if (::geteuid() != 0 ||
        !runShell("ip netns add " + ns("probe") + " && ip netns del " + ns("probe"))) {
      GTEST_SKIP() << "needs root and network namespaces";
    }
    // Set after the skip check but before the first namespace is made, so TearDown also cleans up
    // when a later step of SetUp fails.
    made = true;
    std::string s = ns("sw");
    ASSERT_TRUE(runShell("ip netns add " + s + " && ip -n " + s +
                         " link add br0 type bridge && ip -n " + s + " link set br0 up"));
    int i = 1;
    for (const char* n : {"c", "a", "b"}) {
      std::string x = ns(n);
      std::string ip = "10.99.0." + std::to_string(i++);
      // Each veth pair has one end on the bridge in the sw namespace and the other, eth0, made
      // directly inside the node's own namespace.
      ASSERT_TRUE(runShell("ip netns add " + x + " && ip -n " + s + " link add p" + n +
                           " type veth peer name eth0 netns " + x + " && ip -n " + s +
                           " link set p" + n + " master br0 up && ip -n " + x + " addr add " + ip +
                           "/24 dev eth0 && ip -n " + x + " link set eth0 up && ip -n " + x +
                           " link set lo up"));
    }
    std::filesystem::create_directories(dir.sub("control"));
    std::vector<std::string> serve = {
        "/usr/sbin/ip", "netns",    "exec",           ns("c"),   controlBinary(),
        "serve",        "--listen", "10.99.0.1:7000", "--state", dir.sub("control"),
        "--relay-name", "testrelay"};
    if (GetParam()) {
      // The certificate names the server's IP address because the nodes connect by address, and
      // being self-signed it is handed to them through SSL_CERT_FILE.
      ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.sub("key.pem"), "-out",
                       dir.sub("cert.pem"), "-days", "2", "-subj", "/CN=10.99.0.1", "-addext",
                       "subjectAltName=IP:10.99.0.1"}));
      serve.insert(serve.end(),
                   {"--tls-cert", dir.sub("cert.pem"), "--tls-key", dir.sub("key.pem")});
    } else {
      serve.insert(serve.end(), {"--tls", "off"});  // plain TCP off loopback: a test network
    }
    control = Process::start(serve, "", dir.sub("control.log"));
    ASSERT_TRUE(control);
    // The tap and the nodes connect to this server, so nothing else starts until its log says that
    // it listens.
    ASSERT_TRUE(eventually(
        [&] { return fileText(dir.sub("control.log")).find("listening") != std::string::npos; }));
    // The nodes are given port 7001, not the server's 7000, so their control and relay connections
    // pass through the tap, which records the bytes in tap.bytes.
    tap = Process::start({"/usr/sbin/ip", "netns", "exec", ns("c"), MESHNET_TESTNODE_BIN, "tap",
                          "7001", "10.99.0.1:7000", dir.sub("tap.bytes")},
                         dir.sub("tap.out"));
    ASSERT_TRUE(eventually([&] { return fileText(dir.sub("tap.out")).starts_with("tap"); }));
    a = startNode("a", "alpha");
    b = startNode("b", "beta");
    ASSERT_EQ(a.addrs.size(), 2u) << fileText(dir.sub("alpha.err"));
    ASSERT_EQ(b.addrs.size(), 2u);
  }

  void TearDown() override {
    // The processes go first, nodes before the tap and the server they talk to, and only then the
    // namespaces they ran in.
    a.proc.reset();
    b.proc.reset();
    tap.reset();
    control.reset();
    if (!made) return;
    for (const char* n : {"a", "b", "c", "sw"}) runShell("ip netns del " + ns(n) + " 2>/dev/null");
  }

  // The process id keeps the namespaces of test runs going on at the same time apart.
  std::string ns(const std::string& n) const { return "mnt" + std::to_string(::getpid()) + n; }

  NsNode startNode(const std::string& n, const std::string& name) {
    NsNode node;
    node.out = dir.sub(name + ".out");
    // A key is made for each node by the control binary on the server's state folder. If that
    // fails the key stays empty. The newline the command prints must go, since the key is passed
    // as an argument.
    auto key = run({controlBinary(), "authkey", "--state", dir.sub("control")}).value_or("");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    node.proc = Process::start({"/usr/sbin/ip",
                                "netns",
                                "exec",
                                ns(n),
                                "/usr/bin/env",
                                "SSL_CERT_FILE=" + dir.sub("cert.pem"),
                                MESHNET_TESTNODE_BIN,
                                "node",
                                "--state",
                                dir.sub(name),
                                "--name",
                                name,
                                "--control",
                                std::string(GetParam() ? "https" : "http") + "://10.99.0.1:7001",
                                "--authkey",
                                key,
                                "--direct-timeout-ms",
                                "700",
                                "--direct-retry-ms",
                                "1000"},
                               node.out, dir.sub(name + ".err"));
    // Waits for the first output line and splits it at spaces, dropping the leading word. If no
    // line comes, addrs stays empty and the size checks in SetUp fail.
    eventually([&] {
      auto l = fileLines(node.out);
      if (l.empty()) return false;
      std::istringstream in(l[0]);
      std::string word;
      in >> word;
      for (std::string x; in >> x;) node.addrs.push_back(x);
      return true;
    });
    return node;
  }

  // The peer record of `name` in node n's status line.
  static std::string peerPath(NsNode& n, const std::string& name) {
    // Finds the name, then cuts from the nearest brace before it to the nearest one after it,
    // which relies on the record holding no nested object around the name. An unknown name gives
    // the whole answer, so that a failed check prints it.
    std::string st = n.ask("status");
    auto at = st.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return st;
    auto start = st.rfind('{', at);
    return st.substr(start, st.find('}', at) - start + 1);
  }

  // Both sides are asked, because one node can have learned of the other before the reverse is
  // true.
  bool peersOnline() {
    return peerPath(a, "beta").find("\"online\":true") != std::string::npos &&
           peerPath(b, "alpha").find("\"online\":true") != std::string::npos;
  }

  TempDir dir;
  bool made = false;
  std::unique_ptr<Process> control, tap;
  NsNode a, b;
};

TEST_P(NetNs, NodesInNamespacesTalkDirectlyOverTheBridge) {
  ASSERT_TRUE(eventually([&] { return peersOnline(); }));
  EXPECT_EQ(a.ask("dial " + b.addrs[0] + ":7 hello-v4"), "ok hello-v4");
  EXPECT_EQ(b.ask("dial [" + a.addrs[1] + "]:7 hello-v6"), "ok hello-v6");
  EXPECT_NE(peerPath(a, "beta").find("\"curAddr\":\"10.99.0.3:"), std::string::npos)
      << peerPath(a, "beta");
  EXPECT_NE(peerPath(a, "beta").find("\"relay\":\"\""), std::string::npos);
}

TEST_P(NetNs, BlockedDirectPathsGoThroughTheRelayWhichSeesOnlyTlsRecords) {
  ASSERT_TRUE(eventually([&] { return peersOnline(); }));
  auto block = [&](const char* n, const char* peer) {
    return runShell("ip netns exec " + ns(n) +
                    " nft -f - <<'EOF'\n"
                    "table inet meshtest {\n"
                    "  chain out { type filter hook output priority 0; ip daddr " +
                    peer +
                    " drop; }\n"
                    "  chain in { type filter hook input priority 0; ip saddr " +
                    peer +
                    " drop; }\n"
                    "}\n"
                    "EOF");
  };
  ASSERT_TRUE(block("a", "10.99.0.3"));
  ASSERT_TRUE(block("b", "10.99.0.2"));
  const std::string secret = "plaintext-that-only-the-two-nodes-may-read";
  EXPECT_EQ(a.ask("dial " + b.addrs[0] + ":7 " + secret), "ok " + secret);
  EXPECT_NE(peerPath(a, "beta").find("\"relay\":\"testrelay\""), std::string::npos)
      << peerPath(a, "beta");
  EXPECT_EQ(b.ask("dial " + a.addrs[0] + ":7 " + secret + "-back"), "ok " + secret + "-back");

  std::string carried = fileText(dir.sub("tap.bytes"));
  EXPECT_GT(carried.size(), secret.size()) << "the relay did not pass the tap";
  // Only over plain HTTP can the relay's greeting be read in the tapped bytes; with https the
  // outer TLS hides it, so there the size check has to do.
  if (!GetParam()) {
    EXPECT_NE(carried.find("relay-hello"), std::string::npos) << "the relay did not pass the tap";
  }
  // Finding nothing means something only because the checks above showed that relay traffic was
  // recorded.
  EXPECT_EQ(carried.find(secret), std::string::npos) << "the relay saw the plaintext";

  // Once the paths are open again, a later dial goes direct again.
  ASSERT_TRUE(runShell("ip netns exec " + ns("a") + " nft delete table inet meshtest"));
  ASSERT_TRUE(runShell("ip netns exec " + ns("b") + " nft delete table inet meshtest"));
  EXPECT_TRUE(eventually(
      [&] {
        // Every try dials anew, since traffic is what gives the node a reason to look for a direct
        // path; the 20 seconds leave room for many of its 1000 ms retries.
        if (a.ask("dial " + b.addrs[0] + ":7 again") != "ok again") return false;
        return peerPath(a, "beta").find("\"curAddr\":\"10.99.0.3:") != std::string::npos;
      },
      20s))
      << peerPath(a, "beta") << "\n"
      << fileText(dir.sub("alpha.err"));
}

INSTANTIATE_TEST_SUITE_P(Control, NetNs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Https" : "Http";
                         });

}  // namespace
}  // namespace meshtest
