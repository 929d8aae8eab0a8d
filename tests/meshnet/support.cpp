/*
 * Runs control servers as child processes and mesh nodes inside the test process, with the scratch
 * folders and stream helpers that tests need around them. Process holds a long-lived child that
 * can be signalled and reaped, while run() waits for a short command and hands back its output.
 * ControlServer uses both: a Process for the server, and run() for one-off commands on the same
 * state folder. The server's log tells start() when it listens and on which port, so url() is only
 * useful after that.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Handed to every child, so a variable set with setenv in a test reaches the servers and commands
// started after it.
extern char** environ;

namespace meshtest {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/meshnet-test-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/tmp/meshnet-test-failed";
}

TempDir::~TempDir() {
  // With an error code the removal reports failure here instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// argv[0] must be a path, since posix_spawn does not search PATH. An empty file name leaves that
// stream shared with the test. Returns null when the pipe or the spawn fails.
std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        const std::string& outFile, const std::string& errFile) {
  int in[2];
  // Close-on-exec keeps other children from inheriting the write end, which would hold this
  // child's stdin open after stdin_ is closed. The dup2 onto 0 clears the flag for the child's own
  // copy.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (!outFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (!errFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto p = std::unique_ptr<Process>(new Process());
  int rc = ::posix_spawn(&p->pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  // Stored before rc is checked, so that after a failed spawn p's destructor closes the write end.
  p->stdin_ = in[1];
  if (rc != 0) return nullptr;
  return p;
}

bool Process::send(const std::string& text) {
  return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The kill comes first because wait() has no time limit and would block on a child that is still
// running.
Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (stdin_ >= 0) ::close(stdin_);
}

// Once reaped, the pid may belong to another process, so nothing is sent.
void Process::signal(int sig) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

// Returns the raw waitpid status, not the exit code: exit code 1 arrives as 256. Calls after the
// first return 0.
int Process::wait() {
  if (reaped_) return 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

// Gives the command's stdout only if it exited with 0; a signal or another exit code yields
// nullopt. Stderr is not captured.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's copy of the write end has to be closed before the loop below, or read() would
  // never report the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  // Output is drained before waitpid: a child that fills the pipe blocks until someone reads, and
  // would never exit.
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool runShell(const std::string& cmd) {
  return run({"/bin/sh", "-c", cmd}).has_value();
}

// A file that can't be opened reads as empty, so callers can poll a log before it exists.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  // "ab\ncd" is cut to "ab\n". Without any line feed, rfind gives npos, and npos + 1 wraps to 0,
  // leaving no lines.
  std::string text = fileText(path);
  // A last line without its line feed is still being written.
  text.resize(text.rfind('\n') + 1);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const char* controlBinary() {
  return VESK_MESH_CONTROL_BIN;
}

// A failed ASSERT in start() only returns from start(): the object is still built, and the test
// goes on, marked as failed.
ControlServer::ControlServer(const std::string& stateDir, std::vector<std::string> extra,
                             bool loopbackEndpoints)
    : state_(stateDir), extra_(std::move(extra)), loopbackEndpoints_(loopbackEndpoints), port_(0) {
  std::filesystem::create_directories(state_);
  start();
}

ControlServer::~ControlServer() {
  stop();
}

std::string ControlServer::url() const {
  bool tls = std::find(extra_.begin(), extra_.end(), "--tls-cert") != extra_.end() ||
             std::find(extra_.begin(), extra_.end(), "self-signed") != extra_.end();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ControlServer::start() {
  // The first start takes a port the system picks (read back from the
  // server's log); a restart asks for the same port again.
  const std::string log = state_ + "/control.log";
  // The log is appended to across restarts. Searching from its old length skips the "listening"
  // lines of earlier runs, which would otherwise end the wait before the new server is up.
  std::size_t logged = 0;
  if (FILE* f = std::fopen(log.c_str(), "r")) {
    std::fseek(f, 0, SEEK_END);
    logged = static_cast<std::size_t>(std::ftell(f));
    std::fclose(f);
  }
  std::vector<std::string> argv = {controlBinary(), "serve",
                                   "--listen",      "127.0.0.1:" + std::to_string(port_),
                                   "--state",       state_};
  if (loopbackEndpoints_) argv.push_back("--allow-loopback-endpoints");
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  proc_ = Process::start(argv, "", log);
  ASSERT_TRUE(proc_) << "cannot start " << controlBinary();
  const std::string mark = "listening on 127.0.0.1:";
  ASSERT_TRUE(eventually([&] {
    std::string text = run({"/bin/cat", log}).value_or("");
    auto at = text.find(mark, std::min(logged, text.size()));
    if (at == std::string::npos) return false;
    // atoi stops at the first character that is not a digit; 0 means no port yet, and polling goes
    // on.
    port_ = std::atoi(text.c_str() + at + mark.size());
    return port_ > 0;
  })) << "control server did not listen: "
      << fileText(log).substr(std::min(logged, fileText(log).size()));
}

// Resetting proc_ makes a second stop(), or the destructor after kill(), do nothing. port_ is kept
// for the next start().
void ControlServer::stop() {
  if (!proc_) return;
  proc_->signal(SIGTERM);
  proc_->wait();
  proc_.reset();
}

// SIGKILL can't be caught, so the server gets no chance to shut down in order, as in a crash.
void ControlServer::kill() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  proc_->wait();
  proc_.reset();
}

// Returns an empty string if the command fails. The line end is trimmed so that the key can be
// passed on as it is.
std::string ControlServer::authKey(const std::vector<std::string>& options) const {
  std::vector<std::string> argv = {controlBinary(), "authkey", "--state", state_};
  argv.insert(argv.end(), options.begin(), options.end());
  auto out = run(argv);
  if (!out) return "";
  std::string k = *out;
  while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
  return k;
}

bool ControlServer::approve(const std::string& id) const {
  return run({controlBinary(), "approve", "--state", state_, id}).has_value();
}

bool ControlServer::remove(const std::string& id) const {
  return run({controlBinary(), "remove", "--state", state_, id}).has_value();
}

std::string ControlServer::nodes() const {
  return run({controlBinary(), "nodes", "--state", state_}).value_or("");
}

// Only builds the settings, so a test can change them before it makes the node.
meshnet::Config config(const NodeSetup& setup) {
  meshnet::Config c;
  c.stateDir = setup.stateDir;
  c.hostName = setup.name;
  c.controlURL = setup.controlURL;
  c.authKey = setup.authKey;
  c.endpointAddrs = {"127.0.0.1"};  // several nodes on one computer: loopback only
  c.userLog = [](const std::string&) {};
  // The whole suite may run on several loops a node (MESHNET_TEST_LOOPS=4).
  if (const char* loops = std::getenv("MESHNET_TEST_LOOPS")) c.loops = std::atoi(loops);
  if (std::getenv("MESHNET_TEST_LOG")) {
    // The name is captured by value because the callback can outlive setup.
    c.libLog = [name = setup.name](const std::string& l) {
      fprintf(stderr, "[%s] %s\n", name.c_str(), l.c_str());
    };
  }
  return c;
}

// On failure the test is marked as failed, null is returned and *st is left untouched.
std::unique_ptr<meshnet::Node> upNode(const NodeSetup& setup, meshnet::Status* st) {
  auto node = std::make_unique<meshnet::Node>(config(setup));
  auto s = node->up(meshnet::Limit::after(20s));
  EXPECT_TRUE(s) << setup.name << ": " << s.error().message;
  if (!s) return nullptr;
  if (st) *st = *s;
  return node;
}

// Blocks until the other side ends its stream. An error replaces the data read so far, so a
// comparison in a test shows the cause.
std::string readAll(meshnet::Conn& c) {
  std::string out;
  std::vector<std::byte> buf(1 << 16);
  for (;;) {
    auto n = c.read(buf);
    if (!n) return "error: " + n.error().message;
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

EchoService::EchoService(meshnet::Node& n, int port) {
  auto r = n.listen("tcp", ":" + std::to_string(port));
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return;
  l = std::move(*r);
  t = std::jthread([lp = l.get()] {
    std::vector<std::jthread> conns;
    for (;;) {
      auto c = lp->accept();
      // accept() fails once the listener is closed. Returning destroys conns, which joins every
      // connection's thread, so open streams must end first.
      if (!c) return;
      conns.emplace_back([c = std::shared_ptr<meshnet::Conn>(std::move(*c))] {
        std::vector<std::byte> buf(1 << 16);
        for (;;) {
          auto got = c->read(buf);
          // End of input or a read error leads to closeWrite(), which lets the client's readAll()
          // finish.
          if (!got || *got == 0) break;
          if (!c->write(std::span(buf.data(), *got))) return;
        }
        (void)c->closeWrite();
      });
    }
  });
}

EchoService::~EchoService() {
  // Without this the accept loop would not end and joining its thread would hang. l is null if
  // listen() failed.
  if (l) l->close();
}

bool writeAll(meshnet::Conn& c, const std::string& data) {
  return c.write(std::as_bytes(std::span(data.data(), data.size()))).has_value();
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // High half first: byte 0xa7 gives 'a', then '7'.
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void Sha256::add(const void* data, std::size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
// Ends the digest, so call it once, after the last add(). For SHA-256 len is 32, giving 64 digits,
// the same as sha256Hex() of all the added bytes joined.
std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

}  // namespace meshtest
