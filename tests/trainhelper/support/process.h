// Running a program as a child process in tests: exactly the arguments and
// environment given (nothing inherited), standard input fed from a text,
// standard output and error captured whole.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trainhelper::testing {

struct ProcessResult {
  int code = -1;    // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Starts program (a path, or a name looked up in PATH when it holds no "/")
// with args (without the program's name) and env, writes input to its
// standard input and closes it, and waits for the end. cwd, when not empty,
// is the child's working folder. Throws std::runtime_error when the program
// can't be started.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::string_view input = {},
                         const std::string& cwd = {});

// A folder made under TMPDIR (or /tmp) and removed with its content when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // Writes content to name below path(), making the folders on the way.
  void write(std::string_view name, std::string_view content) const;
  // The content of name below path(); throws when it can't be read.
  std::string read(std::string_view name) const;
  bool exists(std::string_view name) const;

 private:
  std::string path_;
};

// Leaves a unix socket file at path, making the folders on the way: an
// entry whose status can be read but which no one, root included, can open
// and read. Throws when the socket can't be made.
void makeSocketFile(const std::string& path);

// Writes content to path, making the folders on the way; throws when it
// can't.
void writeFile(const std::filesystem::path& path, std::string_view content);

// Reads a whole file; throws when it can't.
std::string readFile(const std::string& path);

}  // namespace trainhelper::testing
