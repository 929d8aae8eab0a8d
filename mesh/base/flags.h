// The command-line option parser shared by every command.
//
// One or two leading dashes are the same; a text option takes the next word
// or a value behind "="; a switch is turned on by its bare name and takes a
// value only behind "="; the first word that does not begin with "-" (or is
// "-" alone), or the word "--", ends the options. -h and -help print the
// listing. Messages and the listing are written exactly as the users of the
// program know them ("flag provided but not defined: -x", "Usage of up:").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "meshproto/result.h"

namespace mesh {

// An option with a text form of its own (such as the repeatable --forward).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  [[nodiscard]] virtual meshproto::Result<> set(const std::string& text) = 0;
  [[nodiscard]] virtual std::string string() const = 0;
};

// Why parsing stopped early: the text for standard error and the exit status
// (0 after -h, 2 after an error).
struct ParseStop {
  int exitCode;
  std::string text;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The targets must outlive the set; defaults are stored at once.
  void text(const std::string& name, std::string* target, const std::string& def,
            const std::string& help);
  void boolean(const std::string& name, bool* target, const std::string& help);
  void value(const std::string& name, FlagValue* target, const std::string& help);

  // Parses the words after the command word; the positional words are then
  // args().
  [[nodiscard]] std::expected<void, ParseStop> parse(const std::vector<std::string>& words);
  const std::vector<std::string>& args() const { return args_; }

  // "Usage of NAME:" and one entry per option in alphabetical order.
  [[nodiscard]] std::string listing() const;

 private:
  enum class Kind { text, boolean, value };
  struct Flag {
    std::string name, help, defText;
    Kind kind;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    FlagValue* value = nullptr;
  };
  const Flag* find(const std::string& name) const;
  ParseStop failure(const std::string& message) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace mesh
