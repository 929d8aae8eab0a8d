// The admin API's answers: JSON documents and refusals of the form
// {"error": message}.
#pragma once

#include <string>
#include <utility>

#include "control/admin/admin_json.h"
#include "control/admin/admin_listener.h"
#include "control/base/result.h"

namespace control {

[[nodiscard]] inline AdminAnswer jsonAnswer(int status, const json& body) {
  return answerOf(status, "application/json", body.dump());
}

[[nodiscard]] inline AdminAnswer errorAnswer(int status, const std::string& message) {
  return answerOf(status, "application/json", errorBody(message));
}

// The status of a store failure: the object asked for is not there (404),
// or is in a state that refuses the change (409), or something went wrong.
[[nodiscard]] inline int statusOf(const Error& e) {
  if (e.message.starts_with("no ")) return 404;
  if (e.message.find("already") != std::string::npos) return 409;
  return 500;
}

[[nodiscard]] inline AdminAnswer streamAnswer() {
  AdminAnswer a = answerOf(200, "text/event-stream", ": events of the network's nodes\n\n");
  a.eventStream = true;
  return a;
}

[[nodiscard]] inline AdminAnswer failureAnswer(const Error& e) {
  return errorAnswer(statusOf(e), e.message);
}

// What answers a read of the store: its document, or 503 with the store's
// failure.
[[nodiscard]] inline auto readAnswer(AdminListener::Reply reply) {
  return [reply = std::move(reply)](Result<json> r) {
    reply(r ? jsonAnswer(200, *r) : errorAnswer(503, r.error().message));
  };
}

}  // namespace control
