#include "mesh/serve/forwards.h"

#include <charconv>
#include <optional>

#include "mesh/base/text_forms.h"
#include "meshproto/address_text.h"

namespace mesh {

namespace {

// A decimal integer with an optional sign, as the usual integer readers take
// it; nothing for anything else (or a value that does not fit).
std::optional<long long> readInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

meshproto::Result<> forwards::set(const std::string& text) {
  auto eq = text.find('=');
  if (eq == std::string::npos) return meshproto::fail("want PORT=HOST:PORT, got " + quote(text));
  std::string portText = text.substr(0, eq), target = text.substr(eq + 1);
  auto port = readInt(portText);
  if (!port || *port < 1 || *port > 65535) return meshproto::fail("bad port " + quote(portText));
  auto hp = splitHostPort(target);
  if (!hp) return meshproto::fail("bad target " + quote(target) + ": " + hp.error().message);
  if (auto p = meshproto::parsePort(hp->port); !p) {
    return meshproto::fail("bad target " + quote(target) + ": " + p.error().message);
  }
  table_[static_cast<int>(*port)] = ForwardTarget{target, std::move(*hp)};
  return {};
}

std::string forwards::string() const {
  std::string out;
  for (const auto& [port, target] : table_) {
    if (!out.empty()) out += ' ';
    out += std::to_string(port) + "=" + target.text;
  }
  return out;
}

}  // namespace mesh
