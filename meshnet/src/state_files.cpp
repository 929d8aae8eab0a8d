/*
 * Reads files whole and replaces or creates them in one step. Both writers fill path + ".tmp"
 * through writeSynced and only then give it the final name, by rename to replace or by link to
 * create. The temporary name is fixed for each path, so writers of one path have to take turns.
 */
#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "net.h"

namespace meshnet {

meshproto::Result<std::string> readFile(const std::string& path) {
  net::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return meshproto::fail(net::errText(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal arrived before any data did; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return meshproto::fail(net::errText(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Writes data whole to tmp with the mode and flushes it to disk.
meshproto::Result<> writeSynced(const std::string& tmp, const std::string& data, mode_t mode) {
  {
    // O_TRUNC clears what an interrupted earlier write left behind. The umask cuts the mode given
    // here, and an existing file ignores it, hence the fchmod that follows.
    net::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return meshproto::fail("write " + tmp + ": " + net::errText(errno));
    ::fchmod(fd.get(), mode);
    // One write may take only part of the data, so off tracks where the next one starts.
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because unlink may change errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return meshproto::fail("write " + tmp + ": " + net::errText(e));
      }
      off += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the caller moves the name; otherwise a crash could leave the
    // final name on incomplete content.
    if (::fsync(fd.get()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return meshproto::fail("sync " + tmp + ": " + net::errText(e));
    }
  }
  return {};
}

}  // namespace

meshproto::Result<> writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto w = writeSynced(tmp, data, mode); !w) return w;
  // Both names are in the same folder, so rename swaps the file atomically and a reader finds
  // either the old or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return meshproto::fail("rename " + tmp + ": " + net::errText(e));
  }
  return {};
}

meshproto::Result<> writeFileNew(const std::string& path, const std::string& data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto w = writeSynced(tmp, data, mode); !w) return w;
  // link() never replaces: whatever appeared at path meanwhile stays.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Taken before unlink can change it. After a successful link both names mean the same file, and
  // unlink drops only the temporary one.
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0)
    return meshproto::fail(e == EEXIST ? path + " exists"
                                       : "link " + path + ": " + net::errText(e));
  return {};
}

meshproto::Result<> ensureStateDir(const std::string& dir) {
  if (dir.empty()) return meshproto::fail("no state folder given");
  std::error_code ec;
  // An existing folder is accepted with whatever mode it has.
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path p(dir);
  // Missing parents get the default mode; only the last folder is made with 0700. An error left in
  // ec shows up as the failure of mkdir below.
  if (p.has_parent_path() && !p.parent_path().empty()) {
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return meshproto::fail("state folder " + dir + ": " + net::errText(errno));
  }
  return {};
}

}  // namespace meshnet
