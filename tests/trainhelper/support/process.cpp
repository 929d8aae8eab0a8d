/*
 * Runs a child program to its end with given arguments, environment and standard input, and
 * manages the scratch files that tests hand to it. The child is connected through three pipes; the
 * parent closes its copies of the child's ends, then one poll loop feeds the input and collects
 * both outputs until they close, and only then is the exit status fetched. Scratch folders delete
 * themselves with their object, and their read and write methods go through the free file
 * functions at the end. Failures to set something up are thrown as exceptions, while a failing
 * child is reported through its code.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trainhelper::testing {

namespace {

// Owns both ends of a pipe and closes whatever is still open, also when an exception leaves
// runProcess. The value -1 marks a closed end, so closing twice does nothing.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    // With O_CLOEXEC the child keeps just the copies made on 0, 1 and 2. Otherwise it would hold
    // the write end of its own standard input and never see the end of it.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::string_view input,
                         const std::string& cwd) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.r, 0);
  posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  posix_spawn_file_actions_adddup2(&actions, err.w, 2);
  // The folder changes in the child alone; the test process stays where it is.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argStore, which must be complete before this loop and
  // live until the spawn; adding a string later could move them. envStore below works the same
  // way.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // A bare name such as "node" is searched in the PATH of the test process, not in the one given
  // in env; a name with a slash is taken as a path.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
               : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return the error number themselves, so errno isn't consulted.
  if (rc != 0) throw std::runtime_error("can't start " + program + ": " + std::strerror(rc));
  // A write end of out or err left open here would keep read from ever reporting the end, and the
  // loop below would not finish.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();

  // Feed standard input and drain both outputs together, so that neither
  // side blocks on a full pipe.
  signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  std::size_t written = 0;
  // Without input the child sees the end of its standard input at once.
  if (input.empty()) in.closeWrite();
  // The loop ends when both outputs are closed, even if some input was never taken.
  while (out.r >= 0 || err.r >= 0) {
    pollfd fds[3];
    int n = 0;
    // The array is packed anew in each round because closed pipes drop out; -1 means that the pipe
    // isn't polled this time.
    int outAt = -1, errAt = -1, inAt = -1;
    if (out.r >= 0) fds[outAt = n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[errAt = n++] = {err.r, POLLIN, 0};
    if (in.w >= 0) fds[inAt = n++] = {in.w, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    auto drain = [&](int at, Pipe& p, std::string& into) {
      // Any event counts, not just POLLIN: a closed writer may report a hang-up alone, and the
      // read then returns 0 and closes the pipe.
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t got = read(p.r, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        p.closeRead();
    };
    drain(outAt, out, result.out);
    drain(errAt, err, result.err);
    if (inAt >= 0 && fds[inAt].revents != 0) {
      ssize_t put = write(in.w, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A child that stopped reading makes the write fail with EPIPE, as SIGPIPE is ignored; the
      // rest of the input is dropped and the run goes on.
      if (put < 0 && errno != EINTR) in.closeWrite();
      // Closing after the last byte is what tells the child that its input is complete.
      if (written == input.size()) in.closeWrite();
    }
  }
  // A child may close its outputs and still be reading, so its input must end before the wait.
  in.closeWrite();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gets the shell's form of code: signal 9 gives 137.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vesk-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void TempDir::write(std::string_view name, std::string_view content) const {
  writeFile(file(name), content);
}

std::string TempDir::read(std::string_view name) const {
  return readFile(file(name));
}

bool TempDir::exists(std::string_view name) const {
  std::error_code ec;
  // symlink_status doesn't follow links, so a link whose target is gone still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(file(name), ec));
}

void makeSocketFile(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the closing zero that addr{}
  // has already put there.
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // bind creates the file, and closing the descriptor doesn't remove it, so a socket file stays
  // behind with nobody listening.
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("can't bind " + path);
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  // Missing folders are made first, so a test can write "sub/folder/mark" in one call.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("can't write " + path.string());
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("can't read " + path);
  std::ostringstream s;
  // An empty file sets the fail bit of s here, but str() still returns the empty text.
  s << f.rdbuf();
  return s.str();
}

}  // namespace trainhelper::testing
