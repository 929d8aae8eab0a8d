/*
 * The read error is checked before parsing, since a body cut short, 12 out of 123, can still be
 * valid JSON.
 */
#include "env/post.h"

namespace trainhelper {

jsjson::V* json(const reply& r) {
  if (r.err) return nullptr;
  std::string_view body = r.body;
  if (body.size() >= 3 && body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);
  auto value = jsjson::Parse(body);
  return value ? *value : nullptr;
}

}  // namespace trainhelper
