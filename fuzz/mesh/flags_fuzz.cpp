// vesk-mesh's option parser with the options of `up`: any words must end in
// a parse or a stop with its text and exit status, never a crash.
//
// Input: the words, separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mesh/base/flags.h"
#include "mesh/serve/forwards.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  mesh::FlagSet flags("up");
  std::string control, name;
  bool verbose = false;
  mesh::forwards fwd;
  flags.text("control", &control, "", "the control server's URL");
  flags.text("name", &name, "", "this computer's host name");
  flags.boolean("verbose", &verbose, "log the node library's messages");
  flags.value("forward", &fwd, "PORT=HOST:PORT to forward (repeatable)");
  auto got = flags.parse(words);
  if (got) {
    // The positional words are the last words, as given.
    const auto& args = flags.args();
    if (args.size() > words.size()) std::abort();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != words[words.size() - args.size() + i]) std::abort();
    }
  } else if ((got.error().exitCode != 0 && got.error().exitCode != 2) || got.error().text.empty()) {
    std::abort();
  }
  (void)fwd.string();
  return 0;
}
