// The plain driver of a fuzz target: feeds every file named on the command
// line, and every file inside the folders named there, to
// LLVMFuzzerTestOneInput once, in name order. No fuzzing: it replays the
// seed corpora in every test run, so that a change that breaks a seed fails
// there. Exits 0 when every input came through (a broken contract aborts the
// target), 1 when an input can't be read or nothing was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files named, and those directly inside the folders named, sorted.
std::vector<fs::path> inputsOf(int argc, char** argv, std::error_code& ec) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc && !ec; ++i) {
    const fs::path arg(argv[i]);
    if (!fs::is_directory(arg, ec)) {
      inputs.push_back(arg);
      continue;
    }
    for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) inputs.push_back(it->path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// The whole file, or nothing when it can't be opened or read.
std::optional<std::string> readWhole(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string bytes;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const std::vector<fs::path> inputs = inputsOf(argc, argv, ec);
  if (ec || inputs.empty()) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...: %s\n", argv[0],
                 ec ? ec.message().c_str() : "no inputs");
    return 1;
  }
  for (const fs::path& input : inputs) {
    const std::optional<std::string> bytes = readWhole(input);
    if (!bytes) {
      std::fprintf(stderr, "can't read %s\n", input.c_str());
      return 1;
    }
    std::printf("%s\n", input.c_str());
    std::fflush(stdout);
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                 bytes->size());
  }
  std::printf("%zu inputs\n", inputs.size());
  return 0;
}
