// Runs the built vesk-train-helper as a child process with a clean
// environment, a given standard input and captured output, and keeps a
// scratch folder per test. Shared by the test programs of rounds/ and ask/.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace trainhelper::helpertest {

struct helperRun {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder under the system's temporary folder, removed with the object.
class scratch {
 public:
  scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

struct helperCall {
  std::vector<std::string> args;
  std::string input;                     // standard input's content
  std::optional<std::string> inputPath;  // or this path opened as standard input
  // The environment besides PATH; HOME and VESK_HELPER_HERE default to the
  // scratch folder so that no runner configuration is found.
  std::vector<std::pair<std::string, std::string>> env;
};

inline helperCall call(std::vector<std::string> args, std::string input = {},
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  helperCall c;
  c.args = std::move(args);
  c.input = std::move(input);
  c.env = std::move(env);
  return c;
}

// Runs bin with the call; work is a scratch folder for stdin and outputs.
inline helperRun runHelper(const std::string& bin, const helperCall& call, const scratch& work) {
  const std::filesystem::path in = work / ".stdin", out = work / ".stdout", err = work / ".stderr";
  writeFile(in, call.input);
  const std::string inPath = call.inputPath.value_or(in.string());

  std::vector<std::string> envText;
  bool hasHome = false, hasHere = false;
  for (const auto& [k, v] : call.env) {
    hasHome = hasHome || k == "HOME";
    hasHere = hasHere || k == "VESK_HELPER_HERE";
    envText.push_back(k + "=" + v);
  }
  if (!hasHome) envText.push_back("HOME=" + work.dir().string());
  if (!hasHere) envText.push_back("VESK_HELPER_HERE=" + work.dir().string());
  if (const char* path = std::getenv("PATH")) envText.push_back(std::string("PATH=") + path);

  std::vector<std::string> argText{bin};
  argText.insert(argText.end(), call.args.begin(), call.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  helperRun result;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = readFile(out);
  result.err = readFile(err);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

}  // namespace trainhelper::helpertest
