// Field readers of the protocol's JSON objects: each checks type and size
// and names the field in its error.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "meshproto/result.h"

namespace meshproto::fields {

using json = nlohmann::json;

// Invalid UTF-8 is replaced, so that every text can be sent.
std::string dump(const json& j);
// The object of one line, or why it is none.
Result<json> parseObject(std::string_view line);
// A string of at most maxBytes; empty when missing and not required.
Result<std::string> string(const json& obj, const char* key, std::size_t maxBytes, bool required);
// Raw bytes of a required hex field of exactly `size` bytes.
Result<std::string> hex(const json& obj, const char* key, std::size_t size);
// A list of "IP:PORT" texts (missing or null: empty).
Result<std::vector<std::string>> endpoints(const json& obj);
// A required integer equal to `want`.
Result<void> version(const json& obj, int want);

}  // namespace meshproto::fields
