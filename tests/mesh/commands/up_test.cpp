// vesk-mesh end to end: a real control server, real `up` processes joined
// through it, local services behind port forwards, and the real clients.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "mesh/base/version.h"
#include "mesh/serve/socket_conn.h"
#include "meshproto/fd.h"
#include "support/process.h"
#include "support/services.h"
#include "support/sockets.h"

namespace mesh {
namespace {

using testing::Background;
using testing::meshBin;
using testing::newAuthKey;
using testing::runProgram;
using testing::Service;

// One request on a local socket: the bytes, then the end of the sending side;
// gives everything the socket answered.
std::string ask(const std::string& socket, const std::string& request) {
  // A failed dial comes back as text, such as "<message>", so a comparison with the expected reply
  // fails and shows the reason.
  auto c = dialUnix(socket);
  if (!c) return "<" + c.error().message + ">";
  // The order matters: the whole request goes out first, then the half-close marks its end, and
  // only then is the answer read until the far side ends too. For a DIAL to alpha:80 that end
  // travels on to the service, which answers "got " and the text only after it.
  testing::writeText(**c, request);
  (void)(*c)->closeWrite();
  return testing::readAll(**c);
}

// Reads one line, newline included, a byte at a time, so that nothing behind the newline is taken
// from the connection. Callers rely on that: after "OK\n" they go on with another line or with
// readAll on the same connection. If the connection ends or fails first, the partial line is
// returned without a newline, which no caller's comparison accepts.
std::string readLineFrom(meshnet::Conn& c) {
  std::string line;
  std::byte b[1];
  while (line.empty() || line.back() != '\n') {
    auto n = c.read(b);
    if (!n || *n == 0) break;
    line += static_cast<char>(b[0]);
  }
  return line;
}

// The network of the tests: a control server with the nodes alpha (with the
// forwards) and beta (a client's node), shared by all tests of the suite.
class UpEndToEnd : public ::testing::Test {
 protected:
  // Googletest runs this once, before the first test of the suite. A failed assertion in start()
  // leaves only start(): n_ stays set, and TearDownTestSuite still ends whatever had been started.
  static void SetUpTestSuite() {
    n_ = new Net;
    n_->start();
  }
  static void TearDownTestSuite() {
    delete n_;
    n_ = nullptr;
  }

  // Owns everything the suite shares. dir is declared first and so destroyed last, after the
  // services and processes that keep their state, sockets and logs below it.
  struct Net {
    testing::TempDir dir{"up"};
    Service answer{Service::Kind::answer};
    Service banner{Service::Kind::banner};
    // No service of the suite listens here, so a connection that alpha forwards to this port is
    // refused. Ports 82 and 83 of alpha name it.
    int refusedPort = testing::freePort();
    std::string control;
    std::unique_ptr<Background> server, alpha, beta;
    std::string alphaSock, betaSock, alphaV4, alphaV6, betaV4;

    void start() {
      int port = testing::freePort();
      control = "http://127.0.0.1:" + std::to_string(port);
      std::string ctl = dir.path + "/ctl";
      server = std::make_unique<Background>(
          std::vector<std::string>{testing::controlBin(), "serve", "--listen",
                                   "127.0.0.1:" + std::to_string(port), "--state", ctl,
                                   "--allow-loopback-endpoints"},
          dir.path + "/ctl.log");
      ASSERT_TRUE(server->waitForLog("listening")) << server->log();
      std::string ka = newAuthKey(ctl), kb = newAuthKey(ctl);  // serve made the network
      alphaSock = dir.path + "/alpha.sock";
      betaSock = dir.path + "/beta.sock";
      auto fwd = [](int p, int target) {
        return std::to_string(p) + "=127.0.0.1:" + std::to_string(target);
      };
      // Alpha gets its join key on the command line and beta from the environment, so both ways
      // are used. Port 83 is given twice on purpose: the later forward replaces the one to the
      // refusing port, and DialCarriesBytesSentBehindTheRequestLine expects the answer service
      // there.
      alpha = std::make_unique<Background>(
          std::vector<std::string>{meshBin(),   "up",
                                   "--control", control,
                                   "--name",    "alpha",
                                   "--authkey", ka,
                                   "--state",   dir.path + "/alpha",
                                   "--socket",  alphaSock,
                                   "--forward", fwd(80, answer.port()),
                                   "--forward", fwd(81, banner.port()),
                                   "--forward", fwd(82, refusedPort),
                                   "--forward", fwd(83, refusedPort),
                                   "--forward", fwd(83, answer.port())},
          dir.path + "/alpha.log");
      beta = std::make_unique<Background>(
          std::vector<std::string>{meshBin(), "up", "--control", control, "--name", "beta",
                                   "--state", dir.path + "/beta", "--socket", betaSock},
          dir.path + "/beta.log", testing::EnvChanges{{"VESK_MESH_AUTHKEY", kb}});
      ASSERT_TRUE(alpha->waitForLog("vesk-mesh: network port 83")) << alpha->log();
      ASSERT_TRUE(beta->waitForLog("on the network as beta")) << beta->log();
      // Both know each other once beta's status lists alpha with addresses.
      for (int i = 0; i < 1000 && alphaV4.empty(); ++i) {
        // Parsing without exceptions turns a reply that is not JSON, such as the "<...>" text of a
        // failed dial, into a value that is no object. The loop then simply tries again, for about
        // 30 seconds of pauses in all.
        auto doc = nlohmann::json::parse(ask(betaSock, "STATUS\n"), nullptr, false);
        if (doc.is_object() && doc["peers"].is_array()) {
          for (const auto& p : doc["peers"]) {
            // A peer lists its IPv4 address first and its IPv6 address second. Nothing is taken
            // before both are there, since alphaV4 ends the loop and alphaV6 would otherwise stay
            // empty.
            if (p["name"] == "alpha" && p["ips"].is_array() && p["ips"].size() == 2) {
              alphaV4 = p["ips"][0];
              alphaV6 = p["ips"][1];
            }
          }
          if (doc["self"]["ips"].is_array()) betaV4 = doc["self"]["ips"][0];
        }
        if (alphaV4.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      ASSERT_FALSE(alphaV4.empty()) << beta->log();
    }
    ~Net() {
      // Nodes first, so that the services' connections end.
      alpha.reset();
      beta.reset();
      server.reset();
    }
  };

  // Runs nc through beta's node and gives its output and exit code. The input ends right after the
  // text unless keepInputOpen is set; nc passes that end on as a half-close, so it can still
  // receive the whole answer.
  static testing::Finished nc(const std::string& host, const std::string& port,
                              const std::string& input, bool keepInputOpen = false) {
    return runProgram({meshBin(), "nc", "--socket", n_->betaSock, host, port}, {}, input,
                      keepInputOpen);
  }

  // One network serves every test in turn, so a test has to leave it usable for the next: stop the
  // nodes it added and undo changes to the shared folder.
  static Net* n_;
};

UpEndToEnd::Net* UpEndToEnd::n_ = nullptr;

// Upper and lower case are the same, the suffix .mesh.internal may be left out or end in a dot,
// and both addresses work as names. The text sent contains the name, so each answer can only match
// its own round.
TEST_F(UpEndToEnd, NcReachesAPeerByEveryFormOfItsName) {
  ASSERT_TRUE(n_);
  for (const std::string& name :
       {std::string("alpha"), std::string("ALPHA"), std::string("aLpHa"),
        std::string("alpha.mesh.internal"), std::string("alpha.mesh.internal."),
        std::string("Alpha.Mesh.Internal."), n_->alphaV4, n_->alphaV6}) {
    // The end of standard input half-closes: the service answers after it.
    auto got = nc(name, "80", "ping " + name);
    EXPECT_EQ(got.code, 0) << name << ": " << got.err;
    EXPECT_EQ(got.out, "got ping " + name) << name;
  }
}

// On the local socket a refusal is a line that starts with "ERR ", as the table in
// LocalSocketRefusesBadRequestsAndGoesOn shows. nc must drop that prefix, write the rest to its
// error output, keep standard output empty and exit with 1.
TEST_F(UpEndToEnd, NcShowsRefusalsWithoutTheirPrefix) {
  ASSERT_TRUE(n_);
  auto got = nc("nobody", "80", "");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err,
              ::testing::EndsWith(" vesk-mesh: no computer named \"nobody\" on this network\n"));
  got = nc("alpha", "9", "");  // no forward on that port
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, ::testing::HasSubstr(" vesk-mesh: "));
  EXPECT_THAT(got.err, ::testing::Not(::testing::HasSubstr("ERR")));
}

TEST_F(UpEndToEnd, NcEndsWhenThePeerEndsWhileInputStaysOpen) {
  ASSERT_TRUE(n_);
  // Empty input: its end only half-closes, the whole answer still arrives.
  auto answered = nc("alpha", "80", "");
  EXPECT_EQ(answered.code, 0);
  EXPECT_EQ(answered.out, "got ");
  // The banner service sends its line and ends its side at once. nc has to exit on that end alone,
  // because its own input never ends here; waiting for both directions would hang.
  auto got = nc("alpha", "81", "", true);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "hello\n");
  EXPECT_EQ(n_->banner.nextReceived(), "");  // nc's end closed the connection
}

TEST_F(UpEndToEnd, LocalSocketRefusesBadRequestsAndGoesOn) {
  ASSERT_TRUE(n_);
  // Each row is one connection with one request. The rows fix how a line is read: blanks around it
  // are dropped, the first word is the command, and CONNS ignores what follows it. DIAL takes
  // everything behind a single space as the address, so "DIAL  alpha:80" asks for a computer named
  // " alpha". Bytes that can't be printed come back escaped, and a very long word comes back
  // whole.
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"STATUS", ""},  // no newline before the end: no reply
      {"", ""},
      {"status\n", "ERR unknown \"status\"\n"},
      {"\n", "ERR unknown \"\"\n"},
      {" \t\r\n", "ERR unknown \"\"\n"},
      {"  CONNS \t\r\n", ""},  // beta forwards nothing
      {"CONNS extra\n", ""},
      {"DIAL alpha\n", "ERR address alpha: missing port in address\n"},
      {"DIAL\n", "ERR missing port in address\n"},
      {"DIAL [::1\n", "ERR address [::1: missing ']' in address\n"},
      {"DIAL  alpha:80\n", "ERR no computer named \" alpha\" on this network\n"},
      {"DIAL nobody.mesh.internal.:80\n",
       "ERR no computer named \"nobody.mesh.internal.\" on this network\n"},
      {std::string("\x01\xff\xfe STATUS\n", 11), "ERR unknown \"\\x01\\xff\\xfe\"\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "ERR unknown \"GET\"\n"},
      {std::string(100000, 'A') + "\n", "ERR unknown \"" + std::string(100000, 'A') + "\"\n"},
  };
  // All rows go to the same running beta, so each further row also shows that the one before it
  // did no harm. PrintToString keeps control bytes readable in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(ask(n_->betaSock, c.request), c.reply) << ::testing::PrintToString(c.request);
  }
  // The version is written out here, so raising it means changing this line too. The text is
  // compared as it stands, which also fixes the order of the first fields and their indentation.
  EXPECT_THAT(ask(n_->betaSock, " STATUS \r\n"),
              ::testing::StartsWith("{\n  \"version\": \"0.2.0\",\n  \"state\": \"Running\",\n"));
}

TEST_F(UpEndToEnd, DialCarriesBytesSentBehindTheRequestLine) {
  ASSERT_TRUE(n_);
  // ask sends the request line and the bytes behind it together, so the node may read them in one
  // go. What it has read beyond the newline belongs to the stream and must reach the service;
  // dropped, it would leave the answer at "got " alone.
  EXPECT_EQ(ask(n_->betaSock, "DIAL alpha:80\nearly bytes"), "OK\ngot early bytes");
  // An IPv6 address needs brackets to keep its colons apart from the port. The answer also shows
  // that the second forward given for port 83 is the one in force.
  EXPECT_EQ(ask(n_->betaSock, "DIAL [" + n_->alphaV6 + "]:83\nreplaced"), "OK\ngot replaced");
}

TEST_F(UpEndToEnd, ForwardPassesTheServicesEndWhileThePeerCanStillSend) {
  ASSERT_TRUE(n_);
  auto c = dialUnix(n_->betaSock);
  ASSERT_TRUE(c);
  testing::writeText(**c, "DIAL alpha:81\n");
  EXPECT_EQ(readLineFrom(**c), "OK\n");
  // readAll returns because the end of the service's side is passed on by itself, while the
  // direction towards the service stays open. A forward that closed both directions at the first
  // end would lose the words sent next.
  EXPECT_EQ(testing::readAll(**c), "hello\n");  // the service ended its side
  testing::writeText(**c, "late words");
  (void)(*c)->closeWrite();
  EXPECT_EQ(n_->banner.nextReceived(), "late words");
}

TEST_F(UpEndToEnd, ConnsListsEachOpenForwardedConnection) {
  ASSERT_TRUE(n_);
  auto conns = [] { return runProgram({meshBin(), "conns", "--socket", n_->alphaSock}); };
  EXPECT_EQ(conns().out, "");
  // Keeps the connections open while conns runs, since a row exists only as long as its connection
  // does.
  std::vector<meshnet::ConnPtr> open;
  for (int i = 0; i < 2; ++i) {
    auto c = dialUnix(n_->betaSock);
    ASSERT_TRUE(c);
    testing::writeText(**c, "DIAL alpha:81\n");
    ASSERT_EQ(readLineFrom(**c), "OK\n");
    ASSERT_EQ(readLineFrom(**c), "hello\n");  // the row exists once the service answers
    open.push_back(std::move(*c));
  }
  auto got = conns();
  EXPECT_EQ(got.code, 0);
  std::regex row("(\\d+) " + std::regex_replace(n_->betaV4, std::regex("\\."), "\\.") +
                 " 81 \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
  std::smatch m;
  std::string rest = got.out;
  std::vector<int> numbers;
  // Each match must begin exactly where the last one ended. Anything unexpected before, between or
  // behind the rows therefore stays in rest and fails the check after the loop.
  while (std::regex_search(rest, m, row) && m.position(0) == 0) {
    numbers.push_back(std::stoi(m[1]));
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "") << got.out;
  ASSERT_EQ(numbers.size(), 2u) << got.out;
  // Only the order is fixed: the numbers must not fall from one row to the next, but two equal
  // ones are allowed.
  EXPECT_LE(numbers[0], numbers[1]);
  // The service ended its side long ago, so this half-close ends the second direction.
  // nextReceived gives the empty text once the service has seen that end, and only then is the
  // connection closed.
  for (auto& c : open) {
    (void)c->closeWrite();
    EXPECT_EQ(n_->banner.nextReceived(), "");
    c->close();
  }
  // The rows go once both directions have ended.
  std::string after = "?";
  // The rows vanish a little after the close, so the listing is polled, with pauses of up to 10
  // seconds in all. The "?" above only lets the loop begin.
  for (int i = 0; i < 500 && !after.empty(); ++i) {
    after = conns().out;
    if (!after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after, "");
}

// How many threads the process has.
std::size_t threadsOf(pid_t pid) {
  // Linux keeps one entry per thread in this folder. The iterator leaves out "." and "..", so the
  // number of entries is the number of threads; it throws if the process is gone.
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(UpEndToEnd, ForwardedConnectionsTakeNoThread) {
  ASSERT_TRUE(n_);
  // The lambda returns a value, so it can't use ASSERT macros, which need a void function. A
  // failed dial is noted by EXPECT and gives a null connection, which the closing loop below
  // skips.
  auto open = [] {
    auto c = dialUnix(n_->betaSock);
    EXPECT_TRUE(c);
    if (!c) return meshnet::ConnPtr{};
    testing::writeText(**c, "DIAL alpha:81\n");
    EXPECT_EQ(readLineFrom(**c), "OK\n");
    EXPECT_EQ(readLineFrom(**c), "hello\n");  // alpha carries it now
    return std::move(*c);
  };
  auto conns = [] { return runProgram({meshBin(), "conns", "--socket", n_->alphaSock}).out; };
  // Connections of earlier tests may still be winding down in alpha. The idle count is taken only
  // after its list is empty, or the comparison would start from the wrong state.
  for (int i = 0; i < 500 && !conns().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::size_t idle = threadsOf(n_->alpha->pid());
  std::vector<meshnet::ConnPtr> held;
  for (int i = 0; i < 3; ++i) held.push_back(open());
  EXPECT_EQ(threadsOf(n_->alpha->pid()), idle);  // the loop carries them all
  // Taking one result from the banner service per connection makes sure that each has ended before
  // the test does, and leaves none behind for later tests to pick up.
  for (auto& c : held) {
    if (!c) continue;
    c->close();
    EXPECT_EQ(n_->banner.nextReceived(), "");
  }
}

TEST_F(UpEndToEnd, ForwardToARefusingTargetClosesAndLogs) {
  ASSERT_TRUE(n_);
  // The dialling side is not told of the refusal: it gets OK, because alpha itself has the
  // forward, and then just the end of the stream. The reason appears only in alpha's log.
  EXPECT_EQ(ask(n_->betaSock, "DIAL alpha:82\nanyone?"), "OK\n");
  std::string target = "127.0.0.1:" + std::to_string(n_->refusedPort);
  EXPECT_TRUE(n_->alpha->waitForLog(" → " + target + ": dial tcp " + target +
                                    ": connect: connection refused\n"))
      << n_->alpha->log();
  // The line names the peer by its address on the network and a port that changes from run to run,
  // so the check stops at the colon.
  EXPECT_THAT(n_->alpha->log(), ::testing::HasSubstr(" vesk-mesh: " + n_->betaV4 + ":"));
}

TEST_F(UpEndToEnd, StatusPrintsTheDocument) {
  ASSERT_TRUE(n_);
  ASSERT_EQ(ask(n_->betaSock, "DIAL alpha:80\nx"), "OK\ngot x");  // a stream to alpha
  auto got = runProgram({meshBin(), "status", "--socket", n_->betaSock});
  EXPECT_EQ(got.code, 0);
  ASSERT_THAT(got.out, ::testing::EndsWith("\n}\n"));
  // ordered_json keeps the keys as they stand in the text. The plain json type would sort them
  // into peers, self, state, version, and the check of their order would mean nothing.
  auto doc = nlohmann::ordered_json::parse(got.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("version", "state", "self", "peers"));
  EXPECT_EQ(doc["self"]["name"], "beta");
  EXPECT_EQ(doc["self"]["path"], "");
  EXPECT_FALSE(doc["self"].contains("lastSeen"));
  EXPECT_EQ(doc["self"]["online"], true);
  ASSERT_TRUE(doc["peers"].is_array());
  // Alpha is beta's only peer at this point, because the tests that join further nodes to this
  // network come later in the file. The count of one peer in the netcheck test rests on the same
  // order.
  const auto& alpha = doc["peers"][0];
  EXPECT_EQ(alpha["name"], "alpha");
  EXPECT_EQ(alpha["ips"], nlohmann::ordered_json::array({n_->alphaV4, n_->alphaV6}));
  std::string path = alpha["path"];
  EXPECT_TRUE(path.starts_with("direct ")) << path;
  EXPECT_THAT(std::string(alpha["lastSeen"]),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  // Every level is indented by two spaces.
  EXPECT_THAT(got.out, ::testing::HasSubstr(
                           "\n  \"self\": {\n    \"name\": \"beta\",\n    \"ips\": [\n      \""));
}

TEST_F(UpEndToEnd, PingAndNetcheckAnswerThroughTheLocalSocket) {
  ASSERT_TRUE(n_);
  auto got = runProgram({meshBin(), "ping", "-c", "2", "--socket", n_->betaSock, "alpha"});
  EXPECT_EQ(got.code, 0) << got.err;
  const std::string pong = "pong from alpha \\(" + n_->alphaV4 +
                           "\\) via (direct [^ ]+|relay [^ ]+) in [0-9]+\\.[0-9]{2} ms";
  // The pattern has to match the whole output. The path may change while the pings run, so a line
  // about that is allowed before the first answer and any further text before the second, and each
  // answer may come by the direct path or a relay.
  EXPECT_THAT(got.out, ::testing::MatchesRegex("(path changed: .*\n)?" + pong + "\n(.*\n)?" + pong +
                                               "\n--- alpha ping statistics ---\n"
                                               "2 packets transmitted, 2 received, 0% packet loss\n"
                                               "rtt min/avg/max = [0-9.]+/[0-9.]+/[0-9.]+ ms\n"))
      << got.out;
  // No count is given and none is needed: the name is refused before the first ping, so the
  // command ends by itself and prints nothing to standard output.
  got = runProgram({meshBin(), "ping", "--socket", n_->betaSock, "nobody"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err,
              ::testing::EndsWith(" vesk-mesh: no computer named \"nobody\" on this network\n"));

  got = runProgram({meshBin(), "netcheck", "--json", "--socket", n_->betaSock});
  EXPECT_EQ(got.code, 0) << got.err;
  // Without exceptions, broken output fails the next assertion, which prints it, and does not end
  // the test with a parse error.
  auto doc = nlohmann::json::parse(got.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << got.out;
  EXPECT_EQ(doc["udp"]["answered"], true) << got.out;
  EXPECT_TRUE(doc["udp"]["roundTripMs"].is_number()) << got.out;
  ASSERT_EQ(doc["peers"].size(), 1u) << got.out;
  EXPECT_EQ(doc["peers"][0]["name"], "alpha");
  EXPECT_EQ(doc["peers"][0]["why"], "") << got.out;
  got = runProgram({meshBin(), "netcheck", "--socket", n_->betaSock});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_THAT(got.out, ::testing::StartsWith("UDP to the control server: yes, round trip "));
  EXPECT_THAT(got.out, ::testing::HasSubstr("\npeer alpha (" + n_->alphaV4 + "): direct "));
}

// The clients run as the unprivileged user "nobody" against beta's socket,
// which only root may open: first behind its folder (mode 0700), then with
// the folder open to all and the socket's own mode (0600) in the way.
TEST_F(UpEndToEnd, ClientsOfAnotherUserAreToldPermissionDeniedNotNotRunning) {
  ASSERT_TRUE(n_);
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run the clients as another user";
  }
  // setpriv changes user and group and then runs the client in its place. The supplementary groups
  // must be cleared too, or the client would keep those of root.
  auto asNobody = [](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", meshBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  };
  const std::string& sock = n_->betaSock;
  const std::string denied = " vesk-mesh: permission denied on the local socket " + sock +
                             ": this user may not open it; run as the user of vesk-mesh up "
                             "(or root)\n";
  // With 0700 the other user can't even look up the socket in the folder. 0711 adds the right to
  // pass through, but not to list, so the connection fails at the socket itself. Both must give
  // the same message.
  for (auto folderMode : {std::filesystem::perms(0700), std::filesystem::perms(0711)}) {
    std::filesystem::permissions(n_->dir.path, folderMode);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--socket", sock},
          {"conns", "--socket", sock},
          {"nc", "--socket", sock, "alpha", "80"}}) {
      auto got = asNobody(args);
      EXPECT_EQ(got.code, 1) << args[0];
      EXPECT_EQ(got.out, "") << args[0];
      EXPECT_THAT(got.err, ::testing::EndsWith(denied)) << args[0];
    }
  }
  // The later tests share this folder, so its first mode is put back.
  std::filesystem::permissions(n_->dir.path, std::filesystem::perms(0700));
  // Where nothing listens, the same user still hears that up isn't running.
  auto missing = asNobody({"status", "--socket", "/nonexistent/mesh.sock"});
  EXPECT_EQ(missing.code, 1);
  // That up isn't running is a state for status to report, so it goes to standard output as JSON
  // and the error output stays empty; only the exit code tells of it otherwise.
  EXPECT_EQ(missing.out, "{\"state\":\"NotRunning\"}\n");
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(runProgram({meshBin(), "status", "--socket", sock}).code, 0);  // root still may
}

TEST_F(UpEndToEnd, ClientsEndWithStatusZeroWhenTheirOutputClosesEarly) {
  ASSERT_TRUE(n_);
  // Writing to a pipe that nobody reads raises SIGPIPE, which by default kills the process. Both
  // clients have something to write here, and must take the closed output as a normal end.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--socket", n_->betaSock},
        {"nc", "--socket", n_->betaSock, "alpha", "81"}}) {
    std::vector<std::string> argv = {meshBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto got = testing::runWithClosedOutput(argv);
    EXPECT_EQ(got.code, 0) << args[0] << ": " << got.err;
  }
}

// A node joined with a key from a file; a second up with its state folder,
// and one with its socket, fail at once and leave it serving.
TEST_F(UpEndToEnd, SecondUpWithAStateFolderOrSocketInUseFailsAndTheFirstServesOn) {
  ASSERT_TRUE(n_);
  std::string keyFile = n_->dir.path + "/delta.key";
  // The file ends with a newline, as an editor would leave it; the join works only if that is not
  // taken as part of the key.
  std::ofstream(keyFile) << newAuthKey(n_->dir.path + "/ctl") << "\n";
  std::string state = n_->dir.path + "/delta", sock = n_->dir.path + "/delta.sock";
  auto upArgs = [&](const std::string& name, const std::string& st, const std::string& so) {
    return std::vector<std::string>{meshBin(), "up",      "--control", n_->control, "--name",
                                    name,      "--state", st,          "--socket",  so};
  };
  // The variable for the key itself is unset, so a value from the tester's own environment can't
  // stand in for the key file.
  Background delta(upArgs("delta", state, sock), n_->dir.path + "/delta.log",
                   {{"VESK_MESH_AUTHKEY", std::nullopt}, {"VESK_MESH_AUTHKEY_FILE", keyFile}});
  ASSERT_TRUE(delta.waitForLog("on the network as delta")) << delta.log();
  auto status = [&] { return ask(sock, "STATUS\n"); };
  for (int i = 0; i < 500 && status().find("Running") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The state folder is the first thing up takes: its message comes also
  // when the socket is the running one's.
  for (const std::string& twinSock : {n_->dir.path + "/twin.sock", sock}) {
    auto twin = runProgram(upArgs("delta", state, twinSock));
    EXPECT_EQ(twin.code, 1);
    EXPECT_THAT(twin.err, ::testing::EndsWith(
                              " vesk-mesh: can't join " + n_->control + ": state folder " + state +
                              " is in use by another node (process " + std::to_string(delta.pid()) +
                              " holds " + state + "/node.lock)\n"));
  }
  // This node has a state folder and a valid key of its own, so the socket is the only thing left
  // that can stop it. Delta must still answer there afterwards, which the next check of its status
  // shows.
  auto squatter = runProgram(upArgs("epsilon", n_->dir.path + "/epsilon", sock),
                             {{"VESK_MESH_AUTHKEY", newAuthKey(n_->dir.path + "/ctl")}});
  EXPECT_EQ(squatter.code, 1);
  EXPECT_THAT(squatter.err,
              ::testing::EndsWith(" vesk-mesh: local socket " + sock + ": listen unix " + sock +
                                  ": another vesk-mesh up answers there; left in place\n"));
  EXPECT_THAT(status(), ::testing::HasSubstr("\"name\": \"delta\""));
  delta.signal(SIGTERM);
  EXPECT_EQ(delta.wait(), 0) << delta.log();
}

// Closing the node ends its peer sessions, which its library log would
// tell: with --verbose too, the last line is that `up` stopped.
TEST_F(UpEndToEnd, NothingIsLoggedAfterStoppedWithPeerSessionsOpen) {
  ASSERT_TRUE(n_);
  const std::string sock = n_->dir.path + "/zeta.sock";
  Background zeta({meshBin(), "up", "--verbose", "--control", n_->control, "--name", "zeta",
                   "--state", n_->dir.path + "/zeta", "--socket", sock},
                  n_->dir.path + "/zeta.log",
                  {{"VESK_MESH_AUTHKEY", newAuthKey(n_->dir.path + "/ctl")}});
  // up's own line, which comes once the node has its peers (with --verbose the
  // library's line of the welcome comes before it).
  ASSERT_TRUE(zeta.waitForLog(std::string("vesk-mesh ") + kVersion + ": on the network as zeta"))
      << zeta.log();
  // A session to alpha, with a stream still open through it.
  auto c = dialUnix(sock);
  ASSERT_TRUE(c) << zeta.log();
  // Nothing more is sent and c lives until the test ends, so the stream and its session are still
  // open when the signal arrives.
  testing::writeText(**c, "DIAL alpha:80\n");
  ASSERT_EQ(readLineFrom(**c), "OK\n") << zeta.log();
  zeta.signal(SIGTERM);
  EXPECT_EQ(zeta.wait(), 0) << zeta.log();
  EXPECT_THAT(zeta.log(), ::testing::EndsWith(" vesk-mesh: stopped\n"));
}

// An address of this computer that up cannot take stops it before it joins:
// the node is not registered, and its one-use key joins another node later.
TEST_F(UpEndToEnd, AnAddressInUseStopsUpBeforeItSpendsItsJoinKey) {
  ASSERT_TRUE(n_);
  // Port 0 lets the system choose a free port. The listener stays open to the end of the test,
  // which keeps the address taken for the "busy-socks" case.
  auto taken = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().message;
  const std::string busy = (*taken)->addr();
  const std::string ctl = n_->dir.path + "/ctl";
  const std::string notSocket = n_->dir.path + "/not-a-socket";
  std::ofstream(notSocket) << "precious";
  // The peer sessions' UDP port, which the node binds before it dials.
  meshproto::Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(udp.valid());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t len = sizeof any;
  // The zeroed address asks for any interface and any port. getsockname then overwrites it with
  // the port really bound, in network byte order, hence ntohs.
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
  const std::string udpPort = std::to_string(ntohs(any.sin_port));
  // Another node's loops share their port among themselves (SO_REUSEPORT),
  // and with nobody else.
  meshproto::Fd shared(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(shared.valid());
  int one = 1;
  // The option has to be set before bind. When both sockets have it and belong to the same user,
  // Linux lets them share the port, so a plain bind would not notice the other owner; up is
  // expected to refuse the port all the same.
  ASSERT_EQ(::setsockopt(shared.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  sockaddr_in anyShared{};
  anyShared.sin_family = AF_INET;
  len = sizeof anyShared;
  ASSERT_EQ(::bind(shared.get(), reinterpret_cast<sockaddr*>(&anyShared), sizeof anyShared), 0);
  ASSERT_EQ(::getsockname(shared.get(), reinterpret_cast<sockaddr*>(&anyShared), &len), 0);
  const std::string sharedPort = std::to_string(ntohs(anyShared.sin_port));
  // The order of the rows matters, because a name is looked up as plain text in the list of nodes.
  // "busy-udp" comes before "busy-udp-shared": the other way round, the node
  // "busy-udp-shared-again" would already be listed and would match "busy-udp".
  struct Case {
    std::string name;
    std::vector<std::string> inTheWay;
    testing::EnvChanges env;
    std::string message;
  } cases[] = {
      {"busy-socks",
       {"--socks", busy},
       {},
       "vesk-mesh: SOCKS doorway " + busy + ": listen tcp " + busy +
           ": bind: address already in use"},
      {"busy-socket",
       {"--socket", notSocket},
       {},
       "vesk-mesh: local socket " + notSocket + ": listen unix " + notSocket +
           ": the file there is not a socket; left in place"},
      {"busy-udp",
       {},
       {{"VESK_MESH_PORT", udpPort}},
       "vesk-mesh: can't join " + n_->control + ": peer sessions: udp port " + udpPort +
           ": udp bind: address already in use"},
      {"busy-udp-shared",
       {},
       {{"VESK_MESH_PORT", sharedPort}, {"VESK_MESH_LOOPS", "4"}},
       "vesk-mesh: can't join " + n_->control + ": peer sessions: udp port " + sharedPort +
           ": udp bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = newAuthKey(ctl);
    // The extra arguments go last, so a --socket among them overrides the one given before. The
    // "busy-socket" case depends on that.
    auto upArgs = [&](const std::string& name, const std::vector<std::string>& extra) {
      std::vector<std::string> args = {meshBin(),   "up",
                                       "--control", n_->control,
                                       "--name",    name,
                                       "--state",   n_->dir.path + "/" + name,
                                       "--socket",  n_->dir.path + "/" + name + ".sock"};
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    testing::EnvChanges env = c.env;
    env["VESK_MESH_AUTHKEY"] = key;
    auto failed = runProgram(upArgs(c.name, c.inTheWay), env);
    EXPECT_EQ(failed.code, 1);
    EXPECT_THAT(failed.err, ::testing::EndsWith(" " + c.message + "\n"));
    EXPECT_THAT(failed.err, ::testing::Not(::testing::HasSubstr("on the network")));
    // This has to run before the second node joins, since that node's name, such as
    // "busy-socks-again", contains the one searched for.
    auto nodes = runProgram({testing::controlBin(), "nodes", "--state", ctl});
    EXPECT_THAT(nodes.out, ::testing::Not(::testing::HasSubstr(c.name))) << nodes.out;

    // Another node, with a state folder of its own, joins with the same key.
    Background again(upArgs(c.name + "-again", {}), n_->dir.path + "/" + c.name + ".log",
                     {{"VESK_MESH_AUTHKEY", key}});
    ASSERT_TRUE(again.waitForLog("on the network as " + c.name + "-again")) << again.log();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.log();
  }
}

// The local socket is served from before the join: a node that waits for
// approval says so to status, and takes its socket file along when a signal
// ends the wait.
TEST_F(UpEndToEnd, StatusAnswersWhileTheJoinWaitsForApproval) {
  ASSERT_TRUE(n_);
  const std::string sock = n_->dir.path + "/waiting.sock";
  // With both variables unset and no key on the command line, the node has nothing to join with
  // and must wait until somebody approves it.
  Background waiting(
      {meshBin(), "up", "--control", n_->control, "--name", "waiting", "--state",
       n_->dir.path + "/waiting", "--socket", sock},
      n_->dir.path + "/waiting.log",
      {{"VESK_MESH_AUTHKEY", std::nullopt}, {"VESK_MESH_AUTHKEY_FILE", std::nullopt}});
  testing::Finished status;
  for (int i = 0; i < 1000 && status.out.find("NeedsApproval") == std::string::npos; ++i) {
    status = runProgram({meshBin(), "status", "--socket", sock});
    if (status.out.find("NeedsApproval") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status.code, 0) << waiting.log();
  EXPECT_THAT(status.out, ::testing::HasSubstr("\"state\": \"NeedsApproval\"")) << waiting.log();
  // A request that needs the network is refused at once during the wait, and not held back until
  // the node has joined.
  EXPECT_THAT(ask(sock, "DIAL " + n_->alphaV4 + ":80\n"), ::testing::StartsWith("ERR "))
      << waiting.log();
  waiting.signal(SIGTERM);
  // The same signal gives exit code 0 once a node is on the network. Here the join was never
  // completed, so up ends with 1 and says that it can't join.
  EXPECT_EQ(waiting.wait(), 1);
  EXPECT_THAT(waiting.log(), ::testing::HasSubstr(" vesk-mesh: can't join " + n_->control + ": "));
  struct stat st {};
  EXPECT_NE(::stat(sock.c_str(), &st), 0) << "socket file left behind";
}

// A node of its own that is started and stopped several times.
TEST_F(UpEndToEnd, StopsCleanlyOnSignalsAndStartsOverAStaleSocket) {
  ASSERT_TRUE(n_);
  std::string state = n_->dir.path + "/gamma";
  std::string sock = state + "/mesh.sock";
  std::string key = newAuthKey(n_->dir.path + "/ctl");
  // Every run uses the same name and state folder but a log of its own, so a wait for a log line
  // can't be met by an earlier run. No --socket is passed, which leaves the choice to the
  // environment.
  auto start = [&](const std::string& tag, testing::EnvChanges env) {
    return std::make_unique<Background>(
        std::vector<std::string>{meshBin(), "up", "--control", n_->control, "--name", "gamma",
                                 "--state", state},
        n_->dir.path + "/gamma-" + tag + ".log", env);
  };
  struct stat st {};
  // The socket goes with the state folder when neither --socket nor
  // VESK_MESH_SOCKET says otherwise; clients find it through VESK_MESH_STATE.
  testing::EnvChanges env{{"VESK_MESH_AUTHKEY", key}, {"VESK_MESH_SOCKET", std::nullopt}};
  testing::EnvChanges clientEnv{{"VESK_MESH_STATE", state}, {"VESK_MESH_SOCKET", std::nullopt}};
  for (int sig : {SIGTERM, SIGINT}) {
    auto g = start("sig" + std::to_string(sig), env);
    ASSERT_TRUE(g->waitForLog("on the network as gamma")) << g->log();
    for (int i = 0; i < 500 && ::stat(sock.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once a request has been served, the file has its final mode.
    EXPECT_EQ(runProgram({meshBin(), "conns"}, clientEnv).code, 0);
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    g->signal(sig);
    EXPECT_EQ(g->wait(), 0) << g->log();
    EXPECT_THAT(g->log(), ::testing::EndsWith(" vesk-mesh: stopped\n"));
    EXPECT_NE(::stat(sock.c_str(), &st), 0) << "socket file left behind";
    // The key was spent by the first run. The later ones must get back on the network with nothing
    // but what the state folder holds.
    env.erase("VESK_MESH_AUTHKEY");  // known from now on
  }

  // Killed without clean-up: the socket file stays and does not stop the next run.
  auto killed = start("killed", env);
  ASSERT_TRUE(killed->waitForLog("on the network as gamma")) << killed->log();
  for (int i = 0; i < 500 && ::stat(sock.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL can't be caught, so up gets no chance to remove its socket file. The stat below makes
  // sure that the stale file is really there before the next start is tried.
  killed->signal(SIGKILL);
  killed->wait();
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  auto next = start("after-kill", env);
  ASSERT_TRUE(next->waitForLog("on the network as gamma")) << next->log();
  std::string doc;
  // The file alone proves nothing here, since the stale one has the same path. Only an answer that
  // says Running shows that the new process has taken the socket over.
  for (int i = 0; i < 500 && doc.find("Running") == std::string::npos; ++i) {
    doc = runProgram({meshBin(), "status"}, clientEnv).out;
    if (doc.find("Running") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(doc, ::testing::HasSubstr("\"name\": \"gamma\""));
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0);

  // VESK_MESH_SOCKET wins over the state folder, for up and its clients.
  std::string envSock = n_->dir.path + "/env.sock";
  testing::EnvChanges withSocket{{"VESK_MESH_SOCKET", envSock}};
  // The command line still names the state folder, whose mesh.sock would be the default. The check
  // below finds nothing at that path, so the variable has replaced the default and not added a
  // second socket.
  auto viaEnv = start("env-socket", withSocket);
  ASSERT_TRUE(viaEnv->waitForLog("on the network as gamma")) << viaEnv->log();
  for (int i = 0; i < 500 && ::stat(envSock.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(runProgram({meshBin(), "conns"}, withSocket).code, 0);
  EXPECT_NE(::stat(sock.c_str(), &st), 0);
  viaEnv->signal(SIGTERM);
  EXPECT_EQ(viaEnv->wait(), 0);

  // Anything but a socket at the path is left alone, and up fails.
  std::ofstream(sock) << "precious";
  auto blocked = start("blocked", env);
  EXPECT_EQ(blocked->wait(), 1);
  EXPECT_THAT(blocked->log(),
              ::testing::EndsWith(" vesk-mesh: local socket " + sock + ": listen unix " + sock +
                                  ": the file there is not a socket; left in place\n"));
  std::ifstream kept(sock);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "precious");
}

}  // namespace
}  // namespace mesh
