/*
 * Drives PostgreSQL's command-line tools as child processes to build, start and tear down a
 * cluster. The constructor finds the binaries, runs initdb, picks a port and waits for the server;
 * freshDatabase() then needs that port, and stop() undoes it all. The server's pid is also kept in
 * a process-wide atomic, so that stopPostgresNow() can reach it without the object.
 */
#include "bench_postgres.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_support.h"
#include "sim_fleet.h"

namespace controlbench {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "vesk_bench";
constexpr const char* kServerUser = "postgres";  // Debian's package makes it

std::atomic<pid_t> gPostmaster{0};

std::string serverBin() {
  std::string best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = e.path() / "bin";
    // The greatest path as text wins, so .../16/bin is taken over .../15/bin. A missing folder
    // leaves the result empty.
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") && bin.string() > best) {
      best = bin.string();
    }
  }
  return best;
}

// Runs argv (as the server's user when this is root) with its output
// appended to `log`; true on exit 0.
bool run(std::vector<std::string> argv, const std::string& log) {
  // PostgreSQL's initdb and server refuse to run as root.
  if (::geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", kServerUser, "--"});
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must not change from here on.
  for (std::string& a : argv) args.push_back(a.data());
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
  // A child that could not exec exits with 127, and one killed by a signal has no exit code: both
  // count as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string tail(const std::string& path) {
  std::string text = readFile(path);
  return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

}  // namespace

BenchPostgres::BenchPostgres(const std::string& dir) : bin_(serverBin()), dir_(dir) {
  if (bin_.empty()) {
    fatal(
        "no PostgreSQL server under /usr/lib/postgresql (Debian's postgresql package; "
        "scripts/deps installs it), or run with --sqlite-only");
  }
  fs::create_directories(dir_);
  // Must come before initdb, which writes here as the server's user.
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam(kServerUser);
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      fatal("cannot hand " + dir_ + " to the user " + kServerUser);
    }
  }
  const std::string log = dir_ + "/tools.log";
  if (!run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", kUser, "--auth=trust", "-E", "UTF8",
            "--no-instructions"},
           log)) {
    fatal("initdb failed:\n" + tail(log));
  }
  // The kernel names a free port; the probe is closed so that the server can bind it.
  BoundLoopback probe = bindLoopback();
  port_ = probe.port;
  ::close(probe.fd);
  const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                              " -c unix_socket_directories=" + dir_ + " -c max_connections=200";
  // With -w, pg_ctl returns once the server is ready, so createdb can follow at once.
  if (!run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60",
            "-o", options, "start"},
           log)) {
    fatal("the PostgreSQL server did not start:\n" + tail(dir_ + "/server.log") + tail(log));
  }
  running_ = true;
  // The pid is the file's first line, and atoi stops at its end.
  gPostmaster = std::atoi(readFile(dir_ + "/data/postmaster.pid").c_str());
}

BenchPostgres::~BenchPostgres() {
  stop();
}

void BenchPostgres::stop() {
  // Makes the destructor harmless after an explicit stop().
  if (!running_) return;
  running_ = false;
  (void)run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-m", "fast", "stop"},
            dir_ + "/tools.log");
  // Cleared after the shutdown, so that a later stopPostgresNow() cannot signal a reused pid.
  gPostmaster = 0;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string BenchPostgres::freshDatabase(const std::string& name) {
  const std::string log = dir_ + "/tools.log";
  if (!run({bin_ + "/createdb", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", kUser, name},
           log)) {
    fatal("createdb " + name + " failed:\n" + tail(log));
  }
  // No password is needed, since initdb ran with trust authentication.
  return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void stopPostgresNow() {
  // The exchange hands the pid to one caller only.
  pid_t pid = gPostmaster.exchange(0);
  if (pid > 0) ::kill(pid, SIGQUIT);
}

}  // namespace controlbench
