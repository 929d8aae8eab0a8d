// Results of the helper's operations: a value, or the failure's reason as a
// message for a person ("read PATH: is a directory"). Every operation whose
// failure has a reason to give returns one; an operation that can only say
// "nothing" returns std::optional or a null pointer instead.
//
// Messages gain context on the way up with fail(context, error):
// "post https://host/path: " + the client's reason. The message is the error
// itself, so a test compares it as text. Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace trainhelper {

// The reason of a failure, one line without a final line feed.
using Error = std::string;

// A value of T, or the Error (or E, for an operation whose callers must tell
// its failures apart) that kept it from being made.
template <typename T = void, typename E = Error>
using Result = std::expected<T, E>;

[[nodiscard]] inline std::unexpected<Error> fail(Error message) {
  return std::unexpected<Error>(std::move(message));
}

// The same failure with context in front: "context: message".
[[nodiscard]] inline std::unexpected<Error> fail(std::string_view context, const Error& e) {
  return std::unexpected<Error>(std::string(context) + ": " + e);
}

}  // namespace trainhelper
