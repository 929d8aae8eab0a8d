/*
 * Turns one line of text into a JSON object and reads single fields from it, each reader giving
 * either a value or an error text. parseObject runs first, and the readers then look into its
 * object without changing it. Size limits count bytes, not characters.
 */
#include "json_fields.h"

#include "meshproto/address_text.h"
#include "meshproto/bytes.h"
#include "meshproto/control_messages.h"

namespace meshproto::fields {

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<json> parseObject(std::string_view line) {
  if (line.size() > kMaxLineBytes) return fail("line too long");
  // The final false turns parse exceptions off; bad text gives a discarded value instead, tested
  // next.
  json j = json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  if (!j.is_object()) return fail("not a JSON object");
  return j;
}

Result<std::string> string(const json& obj, const char* key, std::size_t maxBytes, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fail(std::string("missing \"") + key + "\"");
    return std::string();
  }
  if (!it->is_string()) return fail(std::string("\"") + key + "\" must be a string");
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > maxBytes) return fail(std::string("\"") + key + "\" is too long");
  return s;
}

Result<std::string> hex(const json& obj, const char* key, std::size_t size) {
  // Text that is too long fails here, before decoding. For 32 bytes, 66 digits are "too long",
  // while 62 reach hexDecode and get the hex error below.
  auto s = string(obj, key, size * 2, true);
  if (!s) return std::unexpected(s.error());
  auto bytes = hexDecode(*s, size);
  if (!bytes) {
    return fail(std::string("\"") + key + "\" must be hex of " + std::to_string(size) + " bytes");
  }
  return *bytes;
}

Result<std::vector<std::string>> endpoints(const json& obj) {
  std::vector<std::string> out;
  auto it = obj.find("endpoints");
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return fail("\"endpoints\" must be an array");
  if (it->size() > kMaxEndpoints) return fail("too many endpoints");
  for (const auto& e : *it) {
    if (!e.is_string() || !isEndpoint(e.get_ref<const std::string&>())) {
      return fail("\"endpoints\" must hold IP:PORT texts");
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<void> version(const json& obj, int want) {
  auto v = obj.find("version");
  // A number written as 1.0 is a float to the JSON library and is refused even when 1 is wanted.
  if (v == obj.end() || !v->is_number_integer() || v->get<std::int64_t>() != want) {
    return fail("\"version\" must be " + std::to_string(want));
  }
  return {};
}

}  // namespace meshproto::fields
