/*
 * Sorts a command's arguments into options, switches and words, and converts durations to and from
 * text. parseOptions() goes left to right and stops at the first error, so a help flag counts only
 * if what stands before it is valid. Both duration functions work from the one unit table.
 */
#include "control/base/options.h"

#include <charconv>

namespace control {

Result<Options> parseOptions(const std::vector<std::string>& args, const OptionNames& names,
                             std::size_t maxWords) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    // A single dash doesn't make an option: "-5" is a plain word.
    if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      if (o.words.size() >= maxWords) return fail("unexpected argument " + a);
      o.words.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    // Splits at the first "=", so "--claim=a=b" gives the name "claim" and the value "a=b".
    auto eq = name.find('=');
    bool inlineValue = eq != std::string::npos;
    std::string value = inlineValue ? name.substr(eq + 1) : std::string();
    if (inlineValue) name.resize(eq);
    if (names.switches.contains(name)) {
      if (inlineValue) return fail("option --" + name + " takes no value");
      o.switches.insert(name);
      continue;
    }
    if (!names.valued.contains(name)) return fail("unknown option --" + name);
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail("option --" + name + " needs a value");
      // The next argument is taken whatever it looks like, even "--help" or another option.
      value = args[++i];
    }
    o.values[name] = value;
    o.all[name].push_back(value);
  }
  return o;
}

namespace {

struct Unit {
  std::string_view suffix;
  std::int64_t ms;
};
// Keep the units in rising order: durationText() walks them from the end to find the largest that
// fits.
constexpr Unit kUnits[] = {
    {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};

}  // namespace

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  auto bad = [&] {
    return fail("bad duration " + std::string(text) + " (want a number and ms, s, m, h or d)");
  };
  // Refuses text without a leading number, numbers too big for 64 bits, and negative ones.
  if (ec != std::errc() || end == text.data() || n < 0) return bad();
  for (const Unit& u : kUnits) {
    if (unit != u.suffix) continue;
    // Dividing the limit instead of multiplying n avoids overflow. The cap is 2^50 ms, so 13031248
    // is the largest number of days accepted.
    if (n > (std::int64_t{1} << 50) / u.ms) return bad();
    return std::chrono::milliseconds(n * u.ms);
  }
  return bad();
}

std::string durationText(std::chrono::milliseconds d) {
  std::int64_t ms = d.count();
  for (auto it = std::rbegin(kUnits); it != std::rend(kUnits); ++it) {
    // 90000 ms is no whole number of days, hours or minutes, so it gives "90s". Zero divides
    // evenly by every unit and is left to the last line, as "0ms".
    if (ms != 0 && ms % it->ms == 0) return std::to_string(ms / it->ms) + std::string(it->suffix);
  }
  return std::to_string(ms) + "ms";
}

}  // namespace control
