/*
 * Builds the user's lines about the control connection and decides when each is told. The free
 * functions only turn text into text, while ControlNotices keeps flags that silence repeats. A
 * loss, a refused pin and an identity refusal with a retry share one "down" flag, and that flag
 * decides whether a later login is announced.
 */
#include "control_notices.h"

#include <arpa/inet.h>
#include <strings.h>

namespace meshnet {

namespace {

bool isLoopbackHost(const std::string& host) {
  if (::strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

// The message "this node waits for approval; ask an admin" becomes the fixed line plus "; ask an
// admin". When nothing is left after the shared words, the pending id is shown instead.
std::string pendingNotice(const std::string& pendingId, const std::string& message) {
  std::string line = "this computer waits for approval on the network";
  constexpr std::string_view kSame = "this node waits for approval";
  std::string_view rest = message;
  const char* joint = ": ";
  if (rest.starts_with(kSame)) {
    rest.remove_prefix(kSame.size());
    while (!rest.empty() && (rest.front() == ';' || rest.front() == ':' || rest.front() == ',' ||
                             rest.front() == '.' || rest.front() == ' ')) {
      rest.remove_prefix(1);
    }
    joint = "; ";
  }
  if (!rest.empty()) return line + joint + std::string(rest);
  if (!pendingId.empty()) line += " (node " + pendingId + ")";
  return line;
}

std::string plainTextNotice(const ControlURL& url) {
  if (url.tls || isLoopbackHost(url.host)) return "";
  return "the control server URL " + url.text +
         " has no TLS and its host is not this computer: the join key and the control "
         "traffic travel unencrypted; use https://";
}

bool isIdentityInUseRefusal(std::string_view message) {
  return message.find("replaced by a newer connection") != std::string_view::npos ||
         message.find("node key in use elsewhere") != std::string_view::npos;
}

// Silent while the connection already counts as down, so a row of failed attempts gives one line.
void ControlNotices::lost(const std::string& reason) {
  if (down_) return;
  down_ = true;
  if (tell_)
    tell_("control connection lost (" + reason + "); known peers stay reachable; reconnecting");
}

void ControlNotices::identityInUse(const std::string& serverText,
                                   std::optional<std::chrono::seconds> retryIn) {
  if (toldInUse_) return;
  toldInUse_ = true;
  // With a retry the connection is gone, and back() should announce its return; without one it is
  // still up and there is no return to tell.
  if (retryIn) down_ = true;
  if (!tell_) return;
  tell_("this computer's identity is in use elsewhere: the control server says \"" + serverText +
        "\" (a copied state folder holds the same node key); give each computer a state folder "
        "of its own; " +
        (retryIn ? "trying again in " + std::to_string(retryIn->count()) + " s"
                 : std::string("this computer keeps the connection")));
}

void ControlNotices::pinRefused(const std::string& message) {
  // Set even when the line was told before, so that back() reports the return. An earlier lost()
  // does not hide the pin line, which has its own flag.
  down_ = true;
  if (toldPin_) return;
  toldPin_ = true;
  if (tell_) tell_(message);
}

// A first login finds the flag down_ unset and says nothing. Clearing toldPin_ lets a later
// certificate change be told again.
void ControlNotices::back() {
  toldPin_ = false;
  if (!down_) return;
  down_ = false;
  if (tell_) tell_("control connection back");
}

}  // namespace meshnet
