// The console in headless Chromium, in one browser start: signing in with a
// token by keyboard, a pending node approved from the page that comes online
// there without a reload, a key made on the page that a node joins with, and
// a read-only token that sees no buttons that change things. Saves
// screenshots into $VESK_CONSOLE_SCREENSHOTS when set (the README's), else
// into the test's temporary folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <set>

#include "admin_client.h"
#include "test_node.h"
#include "test_server.h"

namespace controltest {
namespace {

// console_driver.mjs as a child process: a JSON command a line in, a JSON
// answer a line out.
class BrowserDriver {
 public:
  BrowserDriver() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("VESK_PUPPETEER_DIR", VESK_PUPPETEER_DIR, 1);
      ::execlp("node", "node", VESK_CONSOLE_DRIVER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~BrowserDriver() {
    ::close(to_);  // the driver closes the browser at the end of its input
    auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::close(from_);
  }
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  // The answer to one command; a failed command fails the test.
  json run(json command, std::chrono::milliseconds wait = 40s) {
    std::string line = command.dump() + "\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (buf_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no answer to " << command.dump();
        return json::object();
      }
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        ADD_FAILURE() << "the driver ended at " << command.dump();
        return json::object();
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    auto nl = buf_.find('\n');
    json answer = json::parse(buf_.substr(0, nl), nullptr, false);
    buf_.erase(0, nl + 1);
    EXPECT_TRUE(answer.is_object() && answer.value("ok", false))
        << command.dump() << ": " << answer.dump();
    return answer.is_object() ? answer : json::object();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

std::string tokenOf(TestServer& server, const std::string& name, bool readOnly) {
  std::vector<std::string> words = {"add", name};
  if (readOnly) words.push_back("--read-only");
  CommandResult r = server.command("admin-token", words);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

TEST(ConsoleBrowser, SignInApproveMakeAKeyAndReadOnly) {
  TestServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--admin", "127.0.0.1:0", "--endpoint-interval", "0s"}));
  const int port = adminPort(server);
  const std::string ops = tokenOf(server, "ops", false);
  const std::string viewer = tokenOf(server, "viewer", true);
  const char* wanted = std::getenv("VESK_CONSOLE_SCREENSHOTS");
  const std::filesystem::path shots =
      wanted != nullptr && *wanted != '\0'
          ? std::filesystem::path(wanted)
          : std::filesystem::path(::testing::TempDir()) / "console-screenshots";
  std::filesystem::create_directories(shots);
  auto shot = [&](BrowserDriver& d, const std::string& name) {
    d.run({{"do", "screenshot"}, {"file", (shots / (name + ".png")).string()}});
  };

  TestNode early(server.port());
  ASSERT_EQ(early.login("build-runner-1", server.authkey())["type"], "welcome");

  BrowserDriver driver;
  driver.run({{"do", "open"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"}});
  shot(driver, "sign-in");
  EXPECT_EQ(driver.run({{"do", "signIn"}, {"token", ops}})["who"], "Signed in as ops");

  TestNode waiting(server.port());
  ASSERT_EQ(waiting.login("build-runner-2", "")["type"], "pending");
  TestNode stranger(server.port());
  ASSERT_EQ(stranger.login("unknown-laptop", "")["type"], "pending");
  driver.run({{"do", "waitPending"}, {"name", "unknown-laptop"}});
  shot(driver, "pending");
  driver.run({{"do", "approve"}, {"name", "build-runner-2"}});
  ASSERT_TRUE(waiting.conn->recvType("welcome")) << "the approval never reached the node";
  EXPECT_EQ(driver.run({{"do", "waitOnline"}, {"name", "build-runner-2"}})["reloaded"], false);

  json made = driver.run({{"do", "makeKey"}});
  ASSERT_TRUE(made.contains("key"));
  shot(driver, "keys");
  TestNode joiner(server.port());
  ASSERT_EQ(joiner.login("build-runner-3", made["key"])["type"], "welcome");
  EXPECT_EQ(driver.run({{"do", "waitOnline"}, {"name", "build-runner-3"}})["reloaded"], false);
  shot(driver, "nodes");
  // A policy with a syntax error on its third line: the editor names it and
  // puts the caret there.
  json fault = driver.run(
      {{"do", "policyFault"},
       {"text", "{\"rules\": [\n  {\"from\": [\"*\"],\n   \"to\": [\"tag:runner:22\"]\n  ,]}\n"}});
  EXPECT_NE(std::string(fault.value("fault", "")).find("policy line 4, column 4"),
            std::string::npos)
      << fault.dump();
  EXPECT_EQ(fault["caret"], 4) << fault.dump();
  shot(driver, "policy");
  EXPECT_EQ(driver.run({{"do", "check"},
                        {"from", "build-runner-2"},
                        {"to", "build-runner-3"},
                        {"port", 22}})["answer"],
            "allowed: the network has no policy");
  // An issuer from its form: refused with the message of issuer add, then
  // added as the short command would add it.
  json issuer = {{"do", "addIssuer"},  {"name", "gh-deploy"},          {"url", "http://ci.example"},
                 {"audience", "vesk"}, {"claims", "repository=org/*"}, {"tags", "ci deploy"}};
  EXPECT_NE(std::string(driver.run(issuer).value("fault", "")).find("give an https:// URL"),
            std::string::npos);
  issuer["url"] = "https://ci.example";
  EXPECT_EQ(driver.run(issuer).value("fault", "?"), "");
  CommandResult issuers = server.command("issuer", {"list", "--json"});
  json listed = json::parse(issuers.out, nullptr, false);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << issuers.out;
  EXPECT_EQ(listed[0]["claims"], json({{"repository", "org/*"}})) << issuers.out;
  EXPECT_EQ(listed[0]["tags"], json({"ci", "deploy"})) << issuers.out;
  driver.run({{"do", "page"}, {"name", "log"}, {"rows", true}});
  shot(driver, "log");

  driver.run({{"do", "signOut"}});
  EXPECT_EQ(driver.run({{"do", "signIn"}, {"token", viewer}})["who"],
            "Signed in as viewer (read-only)");
  const std::set<std::string> harmless = {"Sign out", "Check"};
  for (const std::string name : {"nodes", "pending", "keys", "policy", "issuers"}) {
    // The tables of the first three hold rows, whose buttons would show.
    const bool rows = name != "policy" && name != "issuers";
    driver.run({{"do", "page"}, {"name", name}, {"rows", rows}});
    const json shown = driver.run({{"do", "buttons"}});
    ASSERT_TRUE(shown.contains("buttons"));
    for (const json& text : shown["buttons"]) {
      EXPECT_TRUE(harmless.contains(text)) << "a read-only token sees " << text << " on " << name;
    }
  }
  driver.run({{"do", "viewport"}, {"width", 390}, {"height", 844}});
  driver.run({{"do", "page"}, {"name", "nodes"}, {"rows", true}});
  shot(driver, "phone");
}

}  // namespace
}  // namespace controltest
