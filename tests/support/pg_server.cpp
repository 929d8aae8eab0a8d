#include "pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace vesktest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "vesk_test";
constexpr const char* kServerUser = "postgres";  // Debian's package makes it

bool asRoot() {
  return ::geteuid() == 0;
}

// The newest installed server's bin folder; empty when there is none.
std::string serverBin() {
  std::string best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = e.path() / "bin";
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") && bin.string() > best) {
      best = bin.string();
    }
  }
  return best;
}

// A port on 127.0.0.1 that nothing listens on now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// Runs argv to its end with its output appended to `log`; true on exit 0.
bool runCommand(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command as the server's user: through runuser when run as root.
std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  if (!asRoot()) return argv;
  std::vector<std::string> out{"runuser", "-u", kServerUser, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string tail(const std::string& path, std::size_t bytes) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

}  // namespace

std::unique_ptr<PgServer> PgServer::make(const PgSettings& settings, std::string& error) {
  auto s = std::unique_ptr<PgServer>(new PgServer());
  s->settings_ = settings;
  if (!s->init(error)) return nullptr;
  return s;
}

bool PgServer::runTool(const std::string& tool, const std::vector<std::string>& args,
                       std::string& error) {
  std::vector<std::string> argv{bin_ + "/" + tool};
  argv.insert(argv.end(), args.begin(), args.end());
  if (runCommand(asServerUser(argv), root_ + "/tools.log")) return true;
  error = tool + " failed: " + tail(root_ + "/tools.log", 2000);
  return false;
}

bool PgServer::init(std::string& error) {
  bin_ = serverBin();
  if (bin_.empty()) {
    error = "no PostgreSQL server under /usr/lib/postgresql (Debian's postgresql package)";
    return false;
  }
  char tmpl[] = "/tmp/vesk-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error = "mkdtemp failed";
    return false;
  }
  root_ = tmpl;
  if (asRoot()) {
    passwd* pw = ::getpwnam(kServerUser);
    if (pw == nullptr || ::chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error = std::string("cannot hand ") + root_ + " to the user " + kServerUser;
      return false;
    }
  }
  // The watchdog: when this process ends without the destructor (a crash),
  // its pipe closes and the watchdog stops the server and removes the folder.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = "pipe2 failed";
    return false;
  }
  const std::string pgCtl = bin_ + "/pg_ctl";
  // Built by appending: GCC 12 warns falsely on a chain of + here.
  std::string cleanup;
  if (asRoot()) cleanup.append("runuser -u ").append(kServerUser).append(" -- ");
  cleanup.append(pgCtl).append(" -D ").append(root_).append("/data stop -m immediate");
  cleanup.append(" >/dev/null 2>&1; rm -rf ").append(root_);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::close(pipeFds[1]);
    char c;
    while (::read(pipeFds[0], &c, 1) != 0 && errno == EINTR) {
    }
    ::execl("/bin/sh", "sh", "-c", cleanup.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  watchdog_ = pipeFds[1];
  watchdogPid_ = pid;

  if (!makeData(error)) return false;
  if (!start()) {
    error = "the server did not start: " + logTail();
    return false;
  }
  return true;
}

// initdb takes seconds and every test process starts a cluster: the first
// one's fresh data folder is kept as a template (in the build folder, one
// per server version) that later ones copy.
bool PgServer::makeData(std::string& error) {
  const std::string data = root_ + "/data";
  std::string tmplDir = VESK_PG_TEMPLATE_DIR;
  tmplDir.append("-").append(fs::path(bin_).parent_path().filename().string());
  const std::string log = root_ + "/tools.log";
  if (fs::exists(tmplDir + "/PG_VERSION")) {
    if (!runCommand({"cp", "-a", tmplDir, data}, log) ||
        (asRoot() && !runCommand({"chown", "-R", std::string(kServerUser) + ":", data}, log))) {
      error = "copying the template failed: " + tail(log, 2000);
      return false;
    }
    return true;
  }
  if (!runTool(
          "initdb",
          {"-D", data, "-U", kUser, "--auth=trust", "--no-sync", "-E", "UTF8", "--no-instructions"},
          error)) {
    return false;
  }
  // Made whole under another name, then renamed: a template is complete.
  const std::string partial = tmplDir + ".partial-" + std::to_string(::getpid());
  std::error_code ec;
  fs::create_directories(fs::path(tmplDir).parent_path(), ec);
  if (runCommand({"cp", "-a", data, partial}, log) && ::rename(partial.c_str(), tmplDir.c_str())) {
    fs::remove_all(partial, ec);  // another process made it first
  }
  return true;
}

bool PgServer::start() {
  // The port stays once the server listened on it; another is tried when
  // something took it before the first start.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    if (port_ == 0 || (attempt > 0 && !started_)) port_ = freePort();
    running_ = startOnPort();
  }
  started_ = started_ || running_;
  return running_;
}

bool PgServer::startOnPort() {
  std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                        " -c unix_socket_directories=" + root_;
  if (!settings_.durable)
    options += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  if (settings_.maxConnections > 0) {
    options += " -c max_connections=" + std::to_string(settings_.maxConnections);
  }
  std::string ignored;
  return runTool("pg_ctl",
                 {"-D", root_ + "/data", "-l", root_ + "/server.log", "-w", "-t", "60", "-o",
                  options, "start"},
                 ignored);
}

bool PgServer::stop() {
  if (!running_) return true;
  std::string ignored;
  bool ok = runTool("pg_ctl", {"-D", root_ + "/data", "-w", "-m", "fast", "stop"}, ignored);
  running_ = !ok;
  return ok;
}

bool PgServer::restart() {
  return stop() && start();
}

std::string PgServer::freshDatabase(std::string& error) {
  const std::string base =
      "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/";
  PGconn* conn = PQconnectdb((base + "postgres").c_str());
  std::string name = "test_" + std::to_string(++databases_);
  std::string& failure = error;
  failure.clear();
  if (PQstatus(conn) != CONNECTION_OK) {
    failure = PQerrorMessage(conn);
  } else {
    // A name this code made: no parameters for CREATE DATABASE.
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + name + " STRATEGY FILE_COPY").c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) failure = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  if (!failure.empty()) {
    failure = "CREATE DATABASE: " + failure;
    return {};
  }
  return base + name;
}

std::string PgServer::logTail() const {
  return tail(root_ + "/server.log", 2000) + tail(root_ + "/tools.log", 2000);
}

PgServer::~PgServer() {
  if (running_) {
    std::string ignored;
    (void)runTool("pg_ctl", {"-D", root_ + "/data", "-w", "-m", "immediate", "stop"}, ignored);
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (watchdog_ >= 0) ::close(watchdog_);
  if (watchdogPid_ > 0) {
    int status = 0;
    while (::waitpid(watchdogPid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace vesktest
