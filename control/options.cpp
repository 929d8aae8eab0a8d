/*
 * Splits a command's arguments into named options and plain words, stopping at the first one that
 * does not fit; a repeated option keeps its last value.
 */
#include "control/options.h"

namespace control {

Result<Options> parseOptions(const std::vector<std::string>& args,
                             const std::set<std::string>& allowed, std::size_t maxWords) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      if (o.words.size() >= maxWords) return fail("unexpected argument " + a);
      o.words.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::string value;
    // Splits at the first "=", so "--a=b=c" gives "a" the value "b=c".
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return fail("option --" + name + " needs a value");
      // Takes the next argument whatever it looks like, even one starting with "--".
      value = args[++i];
    }
    if (!allowed.contains(name)) return fail("unknown option --" + name);
    o.values[name] = value;
  }
  return o;
}

}  // namespace control
