// Turning a brain's answer into decision lines: "key value" lines joined by
// line feeds (no final one), the first with the key "do". An answer that
// breaks any rule of its step is not rendered at all: ok is false and the
// text empty. Nothing is printed here.
//
// A red answer also writes up to three list files into the round folder
// ("rerun-files-ask", "added", "add-base"): the strings joined by line feeds
// with one final line feed (nothing for an empty list), mode 0666 as the
// umask allows, written whole to NAME.tmp and moved into place. A write that
// fails is ignored. The helper runs on one thread.
#pragma once

#include <string>
#include <string_view>

#include "jsjson/value.h"

namespace trainhelper::brain {

struct rendered {
  std::string text;
  bool ok = false;
};

// step "pick" renders a pick answer (idle, fast, batch); every other step a
// red answer (pass, halve, point, rerun, fail_one, regate_full), whose list
// files go into dir.
[[nodiscard]] rendered render(std::string_view step, const jsjson::V* answer,
                              const std::string& dir);

// An automatic-deploy answer (none, deploy, ride_along, wait, gate_wait,
// retry_died, give_up_died).
[[nodiscard]] rendered renderAuto(const jsjson::V* answer);

// An array whose every element is a string (an empty array is one).
[[nodiscard]] bool isList(const jsjson::V* value);
// A string list whose every element is a change ID.
[[nodiscard]] bool isIDList(const jsjson::V* value);
// The strings of a string list joined by sep.
[[nodiscard]] std::string joinList(const jsjson::V* list, std::string_view sep);

}  // namespace trainhelper::brain
