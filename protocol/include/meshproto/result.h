// Results of the mesh programs and their protocol: a value, or an error with
// a message. Shared by meshnet/ and control/.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace meshproto {

struct Error {
  std::string message;
  // The message is meant for the client that asked (a refusal it can act
  // on); other errors are internal and only logged.
  bool forClient = false;
};

template <typename T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// A refusal whose message the server passes on to the client.
[[nodiscard]] inline std::unexpected<Error> refusal(std::string message) {
  return std::unexpected<Error>(Error{std::move(message), true});
}

// The same error with context in front: "context: message".
[[nodiscard]] inline std::unexpected<Error> fail(const std::string& context, const Error& e) {
  return std::unexpected<Error>(Error{context + ": " + e.message, e.forClient});
}

}  // namespace meshproto
