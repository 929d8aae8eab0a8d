// The repeatable --forward option: a table from a network port to a local
// target "HOST:PORT", split where it is read.
#pragma once

#include <map>
#include <string>

#include "mesh/base/flags.h"
#include "mesh/base/text_forms.h"

namespace mesh {

// A forward's target: the text exactly as typed (for the messages) and its
// host and port.
struct ForwardTarget {
  std::string text;
  HostPort address;
};

class forwards final : public FlagValue {
 public:
  // "PORT=HOST:PORT". Errors: "want PORT=HOST:PORT, got %q", "bad port %q",
  // "bad target %q: %v" (the splitter's or the port reader's message). A
  // later value for the same port replaces the earlier one. The target's
  // port is a number from 1 to 65535; its host may be empty and is not
  // examined further.
  [[nodiscard]] meshproto::Result<> set(const std::string& text) override;
  // The pairs, "PORT=TARGET" in ascending order of port, separated by blanks.
  [[nodiscard]] std::string string() const override;

  const std::map<int, ForwardTarget>& table() const { return table_; }

 private:
  std::map<int, ForwardTarget> table_;
};

}  // namespace mesh
