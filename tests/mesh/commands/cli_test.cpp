// The command line of vesk-mesh, run as a real process: dispatch, the option
// parser's messages, exit statuses and listings byte for byte, and the checks
// of `up` before it joins.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/process.h"

namespace mesh {
namespace {

using testing::EnvChanges;
using testing::meshBin;
using testing::runProgram;

// Expected on standard error in each case that uses it. The exit status tells the cases apart: 2
// for a missing or unknown command, 0 when -h or --help asked for the text.
const char kUsage[] =
    "usage: vesk-mesh up|nc|status|conns|ping|netcheck|version (see the top of main)\n";

// Builds the expected option listing from the two defaults that depend on the environment. An
// empty control default leaves out its whole "(default ...)" part, while the state default is
// printed whatever it is.
std::string upListing(const std::string& controlDefault, const std::string& stateDefault) {
  return "Usage of up:\n"
         "  -authkey string\n"
         "    \tone-use join key (only needed the first time); also VESK_MESH_AUTHKEY\n"
         "  -control string\n"
         "    \tVesk's control server URL" +
         (controlDefault.empty() ? "" : " (default \"" + controlDefault + "\")") +
         "\n"
         "  -forward value\n"
         "    \tPORT=HOST:PORT: a port on this computer's network address leads to a local "
         "address (repeatable)\n"
         "  -name string\n"
         "    \tthis computer's name on the network\n"
         "  -socket string\n"
         "    \tlocal socket for nc/status (default STATE/mesh.sock)\n"
         "  -socks string\n"
         "    \t127.0.0.1:PORT: a local SOCKS5 doorway onto the network (Drenn's engine dials "
         "peers through it)\n"
         "  -state string\n"
         "    \tfolder for this computer's keys and state (default \"" +
         stateDefault +
         "\")\n"
         "  -verbose\n"
         "    \tprint the network library's own log\n";
}

// nc, status and conns take the same single option, so their listings differ in the command's name
// alone.
std::string clientListing(const std::string& command) {
  return "Usage of " + command +
         ":\n  -socket string\n    \tlocal socket of the running vesk-mesh up\n";
}

// A clean environment for the parser: a known home, none of our variables.
EnvChanges plainEnv() {
  // A test lays its own entries over this map by key, so a case can replace HOME or give one of
  // these variables a value without repeating the rest.
  return {{"HOME", "/home/u"},
          {"VESK_MESH_CONTROL", std::nullopt},
          {"VESK_MESH_AUTHKEY", std::nullopt},
          {"VESK_MESH_AUTHKEY_FILE", std::nullopt},
          {"VESK_MESH_STATE", std::nullopt},
          {"VESK_MESH_SOCKET", std::nullopt}};
}

// One run of the program and what it must give back. The cases fill the fields by position, and
// out and err have the same type, so a swap of the two would still compile.
struct ParseCase {
  std::vector<std::string> args;
  // Changes on top of plainEnv(); an empty map means the plain environment as it is.
  EnvChanges env;
  int code;
  std::string out, err;
};

TEST(CommandLine, DispatchesAndParsesOptionsExactly) {
  // The state default follows from HOME in plainEnv(): /home/u plus .vesk-mesh.
  const std::string up = upListing("", "/home/u/.vesk-mesh");
  const std::string flagErr = "invalid value ";
  // Options are read from left to right and the first help or error ends the reading: "-help
  // --name" prints the listing although --name lacks its argument. HOME is tidied, so
  // /home//u/./x/../ gives /home/u/.vesk-mesh, and without HOME the default is the relative
  // .vesk-mesh; VESK_MESH_STATE is shown just as given. Errors name an option with one dash
  // however it was typed. For "22=\t" the quoted parts show the tab as an escape, while the inner
  // address message holds the raw tab.
  const ParseCase cases[] = {
      {{}, {}, 2, "", kUsage},
      {{"help"}, {}, 2, "", kUsage},
      {{"Up"}, {}, 2, "", kUsage},
      {{"-version"}, {}, 2, "", kUsage},
      {{"version"}, {}, 0, "vesk-mesh 0.2.0\n", ""},
      {{"-h"}, {}, 0, "", kUsage},
      {{"--help"}, {}, 0, "", kUsage},
      {{"version", "-h"}, {}, 0, "", "usage: vesk-mesh version\n"},
      {{"version", "--help"}, {}, 0, "", "usage: vesk-mesh version\n"},
      {{"status", "-h"}, {}, 0, "", clientListing("status")},
      {{"conns", "--help"}, {}, 0, "", clientListing("conns")},
      {{"nc", "--help"}, {}, 0, "", clientListing("nc")},
      {{"--version", "extra"}, {}, 0, "vesk-mesh 0.2.0\n", ""},
      {{"up", "-h"}, {}, 0, "", up},
      {{"up", "--help"}, {}, 0, "", up},
      {{"up", "-help", "--name"}, {}, 0, "", up},
      {{"up", "-h"},
       {{"VESK_MESH_CONTROL", "http://c:1"}},
       0,
       "",
       upListing("http://c:1", "/home/u/.vesk-mesh")},
      {{"up", "-h"},
       {{"VESK_MESH_CONTROL", ""}, {"HOME", std::nullopt}},
       0,
       "",
       upListing("", ".vesk-mesh")},
      {{"up", "-h"}, {{"HOME", "/home//u/./x/../"}}, 0, "", upListing("", "/home/u/.vesk-mesh")},
      {{"up", "-h"}, {{"VESK_MESH_STATE", "/srv//st/"}}, 0, "", upListing("", "/srv//st/")},
      {{"up", "--forward", "22=a:1", "-h"}, {}, 0, "", up},
      {{"up", "--bogus"}, {}, 2, "", "flag provided but not defined: -bogus\n" + up},
      {{"up", "-x=1"}, {}, 2, "", "flag provided but not defined: -x\n" + up},
      {{"up", "---name"}, {}, 2, "", "bad flag syntax: ---name\n" + up},
      {{"up", "-=x"}, {}, 2, "", "bad flag syntax: -=x\n" + up},
      {{"up", "--name"}, {}, 2, "", "flag needs an argument: -name\n" + up},
      {{"up", "--verbose=maybe"},
       {},
       2,
       "",
       "invalid boolean value \"maybe\" for -verbose: parse error\n" + up},
      {{"up", "--verbose="},
       {},
       2,
       "",
       "invalid boolean value \"\" for -verbose: parse error\n" + up},
      {{"up", "--forward", "22"},
       {},
       2,
       "",
       "invalid value \"22\" for flag -forward: want PORT=HOST:PORT, got \"22\"\n" + up},
      {{"up", "--forward=0=a:1"},
       {},
       2,
       "",
       "invalid value \"0=a:1\" for flag -forward: bad port \"0\"\n" + up},
      {{"up", "-forward", "65536=a:1"},
       {},
       2,
       "",
       "invalid value \"65536=a:1\" for flag -forward: bad port \"65536\"\n" + up},
      {{"up", "--forward", "x=a:1"},
       {},
       2,
       "",
       "invalid value \"x=a:1\" for flag -forward: bad port \"x\"\n" + up},
      {{"up", "--forward", "22=nohost"},
       {},
       2,
       "",
       "invalid value \"22=nohost\" for flag -forward: bad target \"nohost\": address nohost: "
       "missing port "
       "in address\n" +
           up},
      {{"up", "--forward", "22=\t"},
       {},
       2,
       "",
       "invalid value \"22=\\t\" for flag -forward: bad target \"\\t\": address \t: missing port "
       "in address\n" +
           up},
      {{"nc", "-h"}, {}, 0, "", clientListing("nc")},
      {{"status", "--socket"},
       {},
       2,
       "",
       "flag needs an argument: -socket\n" + clientListing("status")},
      {{"conns", "--name", "x"},
       {},
       2,
       "",
       "flag provided but not defined: -name\n" + clientListing("conns")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {meshBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EnvChanges env = plainEnv();
    // Assignment by key lets the case's value win over the plain one; an insert would keep the
    // plain one.
    for (const auto& [k, v] : c.env) env[k] = v;
    auto got = runProgram(argv, env);
    std::string shown = ::testing::PrintToString(c.args);
    // EXPECT lets the remaining cases run after a mismatch, and the printed arguments tell which
    // case failed.
    EXPECT_EQ(got.code, c.code) << shown;
    EXPECT_EQ(got.out, c.out) << shown;
    EXPECT_EQ(got.err, c.err) << shown;
  }
}

// The log text with each line's date and time taken off; a line without
// them shows as "<no date>".
std::string unlogged(const std::string& err) {
  // The pattern matches exactly 20 characters: 10 for the date, a space, 8 for the time and a
  // closing space. The substr(20) below relies on that length.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t nl = err.find('\n', at);
    // The newline stays with its line, so the result keeps the line ends of the log. A last line
    // without a newline is taken whole.
    std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
    // Moving to the end of the text after an unfinished last line is what ends the loop.
    at = nl == std::string::npos ? err.size() : nl + 1;
    // The marker makes a missing date visible: no expected message contains it, so an undated line
    // fails the comparison instead of passing unnoticed.
    out += std::regex_search(line, stamp) ? line.substr(20) : "<no date>" + line;
  }
  return out;
}

// These command lines get through the option parser and fail in up's own checks, so they exit with
// 1 and a dated log line, not with 2 and the option listing.
TEST(CommandLine, UpChecksItsOptionsBeforeJoining) {
  const std::string required = "vesk-mesh up: --control and --name are required";
  const std::string notLoopback = "the SOCKS doorway listens on loopback only, not ";
  // The order of the checks shows in the results: a bad --socks is reported even though --control
  // and --name are missing too. The word "stray" ends the options, so the --name after it is not
  // read. An empty --control= on the command line beats the variable and counts as missing. The
  // --forward row gets as far as the "required" message, which shows that port 65535, an empty
  // host and the same port given twice pass the parser.
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    // Without its date and final newline; the comparison adds the newline and unlogged() removes
    // the date.
    std::string message;
  } cases[] = {
      {{"--control", "http://127.0.0.1:1"}, {}, required},
      {{"--name", "a"}, {}, required},
      {{"--control", "http://127.0.0.1:1", "stray", "--name", "a"}, {}, required},
      {{"--control=", "--name", "a"}, {{"VESK_MESH_CONTROL", "http://127.0.0.1:1"}}, required},
      {{"--socks", "0.0.0.0:1080"}, {}, notLoopback + "\"0.0.0.0\""},
      {{"--socks", "127.0.0.1"}, {}, "address 127.0.0.1: missing port in address"},
      {{"--forward", "65535=:80", "--forward", "1=[::1]:1", "--forward", "1=:2"}, {}, required},
      {{"--verbose", "--name", "a"}, {}, required},
      {{"--control", "http://127.0.0.1:1", "--name", "a"},
       {{"VESK_MESH_AUTHKEY_FILE", "/nonexistent/key"}},
       "vesk-mesh up: VESK_MESH_AUTHKEY_FILE /nonexistent/key: no such file or directory"},
      {{"--control", "http://127.0.0.1:1", "--name", "a"},
       {{"VESK_MESH_AUTHKEY_FILE", "/"}},
       "vesk-mesh up: VESK_MESH_AUTHKEY_FILE /: is a directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {meshBin(), "up"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EnvChanges env = plainEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    auto got = runProgram(argv, env);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.code, 1) << shown;
    EXPECT_EQ(got.out, "") << shown;
    EXPECT_EQ(unlogged(got.err), c.message + "\n") << shown;
  }
}

// Every port that vesk-mesh reads, in options, arguments and variables, is
// a number from 1 to 65535; nothing wraps and no service name is looked up.
TEST(CommandLine, EveryPortIsANumberFrom1To65535) {
  testing::TempDir temp("cli");
  const std::string up = upListing("", "/home/u/.vesk-mesh");
  const std::string range = " is not a number from 1 to 65535";
  // A complete set of options for joining, so that the port under test is what stops the command.
  // The state folder lies in the temporary folder, away from any real one.
  const std::vector<std::string> joinArgs = {"--control", "http://127.0.0.1:1", "--name", "n",
                                             "--state",   temp.path + "/state"};
  // Standard output has no field here because the loop below does not compare it.
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    int code;
    std::string err;  // without the dates of logged lines (exit status 1)
  };
  std::vector<Case> cases;
  // The values probe different ways to misread a number. 4294967376 is 2^32 + 80, so it would turn
  // into 80 if cut to 32 bits; 65536 would turn into 0 in 16 bits. "+80" and "80x" would pass a
  // lenient number reader, and "ssh" would pass a lookup of service names.
  for (std::string p : {"0", "65536", "70000", "99999", "-1", "+80", "80x", "ssh", "4294967376"}) {
    const std::string bad = "port \"" + p + "\"" + range;
    const std::string target = "127.0.0.1:" + p, control = "http://127.0.0.1:" + p;
    // The option parser itself refuses a forward's target, hence exit status 2 and the listing
    // after the message, with no need for the options for joining.
    cases.push_back({{"up", "--forward", "22=" + target},
                     {},
                     2,
                     "invalid value \"22=" + target + "\" for flag -forward: bad target \"" +
                         target + "\": " + bad + "\n" + up});
    std::vector<std::string> socks = {"up", "--socks", target};
    socks.insert(socks.end(), joinArgs.begin(), joinArgs.end());
    cases.push_back({socks, {}, 1, "--socks " + target + ": " + bad + "\n"});
    std::vector<std::string> plain = {"up"};
    plain.insert(plain.end(), joinArgs.begin(), joinArgs.end());
    cases.push_back(
        {plain, {{"VESK_MESH_PORT", p}}, 1, "vesk-mesh up: VESK_MESH_PORT: " + bad + "\n"});
    // In plain, index 0 is "up" and index 1 is "--control", so index 2 is the URL to replace. A
    // change to the order of joinArgs must keep that in step.
    std::vector<std::string> url = plain;
    url[2] = control;
    cases.push_back(
        {url,
         {},
         1,
         "vesk-mesh: can't join " + control + ": control URL " + control + ": " + bad + "\n"});
    // The message is about the port and not about a missing vesk-mesh up, so nc must check the
    // port before it tries the local socket.
    cases.push_back({{"nc", "peer", p}, {}, 1, "vesk-mesh nc: " + bad + "\n"});
  }
  // An empty port: a forward's target and the doorway need one.
  cases.push_back({{"up", "--forward", "22=a:"},
                   {},
                   2,
                   "invalid value \"22=a:\" for flag -forward: bad target \"a:\": port \"\"" +
                       range + "\n" + up});
  cases.push_back(
      {{"up", "--socks", "127.0.0.1:"}, {}, 1, "--socks 127.0.0.1:: port \"\"" + range + "\n"});
  for (const auto& c : cases) {
    std::vector<std::string> argv = {meshBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EnvChanges env = plainEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    auto got = runProgram(argv, env);
    // The environment is printed too, because the VESK_MESH_PORT cases have the same arguments and
    // differ only in that variable.
    std::string shown = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
    EXPECT_EQ(got.code, c.code) << shown;
    // Only failures with status 1 are logged with a date. The parser's output has none, and
    // unlogged() would put its "<no date>" marker in front of each of its lines.
    EXPECT_EQ(c.code == 1 ? unlogged(got.err) : got.err, c.err) << shown;
  }
}

// 0 and 65 lie just outside the range at either end; the other values are negative, have trailing
// letters or are words. The bad value stands in the message without quotes.
TEST(CommandLine, UpTakesOneTo64Loops) {
  testing::TempDir temp("cli");
  // Without --control and --name the run could end at the "required" message instead of the one
  // under test.
  const std::vector<std::string> up = {meshBin(), "up", "--control", "http://127.0.0.1:1",
                                       "--name",  "n",  "--state",   temp.path + "/state"};
  for (std::string n : {"0", "65", "-1", "4x", "four"}) {
    EnvChanges env = plainEnv();
    env["VESK_MESH_LOOPS"] = n;
    auto got = runProgram(up, env);
    EXPECT_EQ(got.code, 1) << n;
    EXPECT_EQ(unlogged(got.err),
              "vesk-mesh up: VESK_MESH_LOOPS: want a number from 1 to 64, not " + n + "\n")
        << n;
  }
}

TEST(CommandLine, UpMakesItsStateFolderAndReportsAFailedJoin) {
  testing::TempDir temp("cli");
  const std::string& dir = temp.path;
  // Neither "deep" nor "er" exists yet, so up has to make the parent folders as well.
  std::string state = dir + "/deep/er/state";
  // The join has to fail here, so the test counts on nothing listening on this port.
  int port = testing::freePort();
  std::string control = "http://127.0.0.1:" + std::to_string(port);
  auto got = runProgram({meshBin(), "up", "--control", control, "--name", "n", "--state", state},
                        plainEnv());
  EXPECT_EQ(got.code, 1);
  // Only the start is compared, since the reason after it is the failed connection's own text.
  EXPECT_THAT(unlogged(got.err), ::testing::StartsWith("vesk-mesh: can't join " + control + ": "));
  struct stat st {};
  // The folder must be there even though the join failed. ASSERT, because without a successful
  // stat the mode below would mean nothing.
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The expected value works out to 0700: it has no group or other bits for ~0022 to clear. The
  // mask 07777 takes in the set-id and sticky bits, so one of those would fail the test as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u & ~0022u & 0777u);

  // A file in the way of the folder: the system's error text alone.
  std::ofstream(dir + "/file") << "x";
  // The message names the path that is in the way, "file", and not the folder "file/s" that was
  // asked for. It also comes without the "vesk-mesh:" prefix of the failed join above.
  got =
      runProgram({meshBin(), "up", "--control", control, "--name", "n", "--state", dir + "/file/s"},
                 plainEnv());
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(unlogged(got.err), "mkdir " + dir + "/file: not a directory\n");
}

// The warning comes before anything is read or sent: a key link that leads
// nowhere stops up right after it, and no packet leaves this computer.
TEST(CommandLine, UpWarnsOnceOfPlainHttpToAnotherComputerAndLeavesADanglingKeyLink) {
  testing::TempDir temp("cli");
  std::string state = temp.path + "/state";
  // The folder has to exist before the link can be put in it, so this run also starts up on a
  // state folder that is already there.
  std::filesystem::create_directories(state);
  // A symbolic link may point at a path that does not exist; neither "gone" nor the key in it is
  // ever made.
  std::filesystem::create_symlink(temp.path + "/gone/node.key", state + "/node.key");
  const std::string control = "http://192.0.2.1:9";  // documentation address, never dialled
  auto got = runProgram({meshBin(), "up", "--control", control, "--name", "n", "--state", state},
                        plainEnv());
  EXPECT_EQ(got.code, 1);
  // One comparison covers the whole log, so it fixes the number of lines as well as their order: a
  // second warning or any further line would fail it.
  EXPECT_EQ(unlogged(got.err),
            "vesk-mesh: the control server URL " + control +
                " has no TLS and its host is not this computer: the join key and the control "
                "traffic travel unencrypted; use https://\n"
                "vesk-mesh: can't join " +
                control + ": node key " + state + "/node.key: no such file or directory\n");
  // The link must still point where it did, and the next check shows that no key was made through
  // it: up neither replaces the link nor creates the missing folder.
  EXPECT_EQ(std::filesystem::read_symlink(state + "/node.key"), temp.path + "/gone/node.key");
  EXPECT_FALSE(std::filesystem::exists(temp.path + "/gone"));
}

// Each client reports the missing vesk-mesh up in its own way, but all three exit with 1: nc
// explains on standard error, status answers on standard output, conns stays silent.
TEST(CommandLine, ClientsWithoutARunningUpFail) {
  EnvChanges env = plainEnv();
  // The path comes back in nc's message, which shows that nc took its socket from this variable.
  env["VESK_MESH_SOCKET"] = "/nonexistent/mesh.sock";
  auto nc = runProgram({meshBin(), "nc", "peer", "22"}, env);
  EXPECT_EQ(nc.code, 1);
  EXPECT_EQ(nc.out, "");
  EXPECT_EQ(
      unlogged(nc.err),
      "vesk-mesh isn't running here (dial unix /nonexistent/mesh.sock: connect: no such file or "
      "directory). Start it with: vesk-mesh up …\n");
  auto status = runProgram({meshBin(), "status"}, env);
  EXPECT_EQ(status.code, 1);
  // The answer is still JSON on standard output, so a caller that parses the status can read this
  // state like any other.
  EXPECT_EQ(status.out, "{\"state\":\"NotRunning\"}\n");
  EXPECT_EQ(status.err, "");
  auto conns = runProgram({meshBin(), "conns", "--socket", "/nonexistent/other.sock"}, env);
  EXPECT_EQ(conns.code, 1);
  // The joined text is empty only if both streams are.
  EXPECT_EQ(conns.out + conns.err, "");
  // One argument too few and one too many. The socket is missing here as well, yet the usage line
  // is what appears, so the arguments are counted before the socket is tried.
  for (const auto& args : {std::vector<std::string>{"nc", "peer"}, {"nc", "a", "1", "2"}}) {
    std::vector<std::string> argv = {meshBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto got = runProgram(argv, env);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(unlogged(got.err), "usage: vesk-mesh nc HOST PORT\n");
  }
}

}  // namespace
}  // namespace mesh
