/*
 * Starts a node server for tests and builds the folders and environment in which the helper talks
 * to it. Test and server share one temporary folder: replies() leaves the scripted answers there
 * as script.json, and requests() reads back what was logged in requests.jsonl. The TestBrain
 * constructor returns only after the server has announced both ports on a pipe. A HelperWorld
 * copies the server's address and CA path, so the brain must be running first.
 */
#include "test_brain.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace trainhelper::testing {

std::string brainServerDir() {
  return std::string(VESK_SOURCE_DIR) + "/tests/trainhelper/brain_server";
}
std::string testDataDir() {
  return std::string(VESK_SOURCE_DIR) + "/tests/trainhelper/testdata";
}

namespace {

std::map<std::string, std::string> plainEnv() {
  std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  if (const char* tmp = std::getenv("TMPDIR")) env["TMPDIR"] = tmp;
  return env;
}

// Runs in the server's folder because node resolves require('./sign.js') in an -e script against
// the working folder.
std::string nodeOut(const std::string& script, std::string_view input) {
  ProcessResult r = runProcess("node", {"-e", script}, plainEnv(), input, brainServerDir());
  if (r.code != 0) throw std::runtime_error("node failed: " + r.err);
  return r.out;
}

}  // namespace

// The folder is built before the files in it. If the script fails, the throw leaves certs unset
// and the next call tries again in the same folder.
const TestCerts& testCerts() {
  static const TempDir dir;
  static const TestCerts certs = [] {
    ProcessResult r =
        runProcess("/bin/sh", {brainServerDir() + "/make-certs.sh", dir.path()}, plainEnv());
    if (r.code != 0) throw std::runtime_error("make-certs.sh failed: " + r.err);
    return TestCerts{dir.file("ca.pem"), dir.file("server.pem"), dir.file("server.key")};
  }();
  return certs;
}

TestBrain::TestBrain(bool http1Only) {
  const TestCerts& certs = testCerts();
  int in[2], out[2];
  // Close-on-exec keeps these pipe ends out of the child, while the dup2 copies on 0 and 1 don't
  // carry the flag. A child holding its own copy of in[1] would never see its input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{"node",        brainServerDir() + "/brain.js",
                                "--dir",       dir_.path(),
                                "--cert",      certs.serverCert,
                                "--key",       certs.serverKey,
                                "--sign-key",  testDataDir() + "/answer-key.pem",
                                "--other-key", testDataDir() + "/other-key.pem"};
  if (http1Only) {
    args.push_back("--http1-only");
    args.push_back("1");
  }
  // argv points into the strings of args, so args must be complete here and stay unchanged until
  // the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : plainEnv()) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of out[1] closed, a node that dies early gives end of file below
  // instead of a wait for the timeout.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error(std::string("can't start node: ") + std::strerror(rc));
  }
  pid_ = pid;
  stdinFd_ = in[1];

  std::string line;
  char c = 0;
  // Reads byte by byte up to the line feed, waiting at most 30 seconds for each byte. "ready 40001
  // 40002" sets port_ to 40001 and silentPort_ to 40002; after a timeout or end of file, whatever
  // came so far goes to the same scan.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0 || read(out[0], &c, 1) != 1) break;
    line += c;
  }
  close(out[0]);
  if (std::sscanf(line.c_str(), "ready %d %d", &port_, &silentPort_) != 2) {
    // The destructor doesn't run when the constructor throws, so the child is stopped and reaped
    // here.
    close(stdinFd_);
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("the test brain did not start: " + line);
  }
}

// Waiting for node before the members go means dir_ is removed only after the server has ended.
TestBrain::~TestBrain() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string TestBrain::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}
std::string TestBrain::silentBase() const {
  return "https://127.0.0.1:" + std::to_string(silentPort_);
}

std::string TestBrain::refusedBase() {
  // A port that was free a moment ago; nothing listens on it afterwards.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel choose a free one; getsockname then reports it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

void TestBrain::replies(const std::vector<json>& list) const {
  // The rename replaces script.json in one step, so the server can't read a half-written script.
  dir_.write("script.json.tmp", json{{"replies", list}}.dump());
  std::rename(dir_.file("script.json.tmp").c_str(), dir_.file("script.json").c_str());
}

std::vector<TestBrain::Request> TestBrain::requests() const {
  std::vector<Request> seen;
  if (!dir_.exists("requests.jsonl")) return seen;
  std::istringstream in(dir_.read("requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    Request r;
    r.httpVersion = j.at("httpVersion");
    r.method = j.at("method");
    r.path = j.at("path");
    r.headers = j.at("headers");
    // Standard Base64 of the body.
    const std::string b64 = j.at("bodyBase64");
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each digit adds 6 bits, and 8 collected bits give a byte. "eA==" has digits 30 and 0: bits
    // is 1920 with count 12, and 1920 >> 4 is 120, 'x'. The "=" ends the loop and the 4 spare bits
    // are dropped.
    unsigned bits = 0;
    int count = 0;
    for (char ch : b64) {
      auto at = digits.find(ch);
      if (at == std::string::npos) break;
      bits = (bits << 6) | static_cast<unsigned>(at);
      count += 6;
      if (count >= 8) {
        count -= 8;
        r.body += static_cast<char>((bits >> count) & 0xff);
      }
    }
    seen.push_back(std::move(r));
  }
  return seen;
}

// dir is declared before home and here because their paths come from it.
HelperWorld::HelperWorld(const TestBrain& brain, const json& config)
    : home(dir.file("home")), here(dir.file("here")) {
  dir.write("here/.keep", "");
  writeConfig(config);
  env = {{"HOME", home},
         {"VESK_HELPER_HERE", here},
         {"VESKHALL_SERVER", brain.base()},
         {"SSL_CERT_FILE", brain.caFile()}};
}

void HelperWorld::writeConfig(const json& config) const {
  dir.write("home/.config/veskpod/runner.json", config.dump());
}

ProcessResult HelperWorld::run(const std::vector<std::string>& args, std::string_view input,
                               const std::string& program) const {
  return runProcess(program, args, env, input, dir.path());
}

std::string signReply(const json& reply, std::string_view purpose, std::string_view nonce,
                      const json& options) {
  json input = options;
  // These three overwrite members of the same name in options, while a keyFile given there is
  // kept.
  input["reply"] = reply;
  input["purpose"] = purpose;
  input["nonce"] = nonce;
  if (!input.contains("keyFile")) input["keyFile"] = testDataDir() + "/answer-key.pem";
  return nodeOut(
      "const {signReply} = require('./sign.js');"
      "const i = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "process.stdout.write(JSON.stringify(signReply(i.reply, i)));",
      input.dump());
}

const std::string& testKeyPEM() {
  static const std::string pem = nodeOut(
      "const c = require('crypto'), fs = require('fs');"
      "process.stdout.write(c.createPublicKey(fs.readFileSync(0)).export({type: 'spki', format: "
      "'pem'}))",
      readFile(testDataDir() + "/answer-key.pem"));
  return pem;
}

// The identifier is the first 16 hex digits, so 8 bytes, of the SHA-256 over the public key's DER
// form.
const std::string& testKeyID() {
  static const std::string id = nodeOut(
      "const c = require('crypto'), fs = require('fs');"
      "const der = c.createPublicKey(fs.readFileSync(0)).export({type: 'spki', format: 'der'});"
      "process.stdout.write(c.createHash('sha256').update(der).digest('hex').slice(0, 16))",
      testKeyPEM());
  return id;
}

}  // namespace trainhelper::testing
