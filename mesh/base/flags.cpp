/*
 * Parses the words of a command line into variables registered beforehand. Registering remembers
 * the variable's address and, for texts and switches, stores the default; parse() then walks the
 * words once, writes each option as it reads it and keeps the rest as positional words. An error
 * or a help request ends the walk with the text to print and an exit status, and options read
 * before that point keep their new values.
 */
#include "mesh/base/flags.h"

#include <algorithm>
#include <optional>

#include "mesh/base/text_forms.h"

namespace mesh {

namespace {

// The match is exact, so "yes" or "tRUE" gives nullopt, which parse() reports as an error.
std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::text(const std::string& name, std::string* target, const std::string& def,
                   const std::string& help) {
  *target = def;
  flags_.push_back(Flag{name, help, def, Kind::text, target, nullptr, nullptr});
}

void FlagSet::boolean(const std::string& name, bool* target, const std::string& help) {
  *target = false;
  flags_.push_back(Flag{name, help, "false", Kind::boolean, nullptr, target, nullptr});
}

// The default shown in the listing is the target's text at this moment, so the target must hold
// its default before it is registered.
void FlagSet::value(const std::string& name, FlagValue* target, const std::string& help) {
  flags_.push_back(Flag{name, help, target->string(), Kind::value, nullptr, nullptr, target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

ParseStop FlagSet::failure(const std::string& message) const {
  return ParseStop{2, message + "\n" + listing()};
}

std::expected<void, ParseStop> FlagSet::parse(const std::vector<std::string>& words) {
  std::size_t i = 0;
  // Cleared first, so args() is empty after a parse that failed.
  args_.clear();
  while (i < words.size()) {
    const std::string& s = words[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(failure("bad flag syntax: " + s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because a leading "=" was refused above. Only the first "=" splits:
    // "-f=a=b" gives f the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Tested only after find() fails, so a program may define its own help or h option.
      if (name == "help" || name == "h") return std::unexpected(ParseStop{0, listing()});
      return std::unexpected(failure("flag provided but not defined: -" + name));
    }
    if (f->kind == Kind::boolean) {
      // A switch does not take the next word: in "-v false" the word "false" ends the options.
      if (!hasValue) {
        *f->boolean = true;
        continue;
      }
      auto b = parseBool(value);
      if (!b) {
        return std::unexpected(
            failure("invalid boolean value " + quote(value) + " for -" + name + ": parse error"));
      }
      *f->boolean = *b;
      continue;
    }
    // The next word is taken even when it begins with "-". An empty value behind "=" counts as
    // given and leaves the next word alone.
    if (!hasValue && i < words.size()) {
      value = words[i++];
      hasValue = true;
    }
    if (!hasValue) return std::unexpected(failure("flag needs an argument: -" + name));
    if (f->kind == Kind::text) {
      *f->text = value;
    } else if (auto ok = f->value->set(value); !ok) {
      return std::unexpected(failure("invalid value " + quote(value) + " for flag -" + name + ": " +
                                     ok.error().message));
    }
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return {};
}

std::string FlagSet::listing() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::text) line += " string";
    if (f->kind == Kind::value) line += " value";
    // One-letter switches keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->help;
    // The replacement is six characters long and itself starts with a line end; stepping past it
    // keeps the search from finding the same one again.
    for (std::size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    if (f->kind == Kind::text && !f->defText.empty())
      line += " (default " + quote(f->defText) + ")";
    if (f->kind == Kind::value && !f->defText.empty()) line += " (default " + f->defText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace mesh
