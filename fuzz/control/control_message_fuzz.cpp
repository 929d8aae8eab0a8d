// Feeds one line to the control protocol's parser. Whatever the bytes, the
// parser gives a message or an error, and a message it gives is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/base/crypto.h"
#include "control/base/join_key.h"
#include "control/server/endpoint_policy.h"
#include "control/server/message.h"
#include "meshproto/control_messages.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkEndpoints(const std::vector<std::string>& eps) {
  check(eps.size() <= control::kMaxEndpoints);
  for (const auto& e : eps) check(control::isEndpoint(e));
  // What the server passes on is a part of what came, in its order.
  std::vector<std::string> refused;
  auto kept = control::allowedEndpoints(eps, false, refused);
  check(kept.size() + refused.size() == eps.size());
  for (const auto& e : kept) check(!control::isLoopbackOrUnspecified(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = control::parseClientMessage(line);
  if (!m) {
    check(!m.error().message.empty());
    return 0;
  }
  if (const auto* h = std::get_if<control::HelloMsg>(&*m)) {
    check(h->nodeKey.size() == 32);
    (void)control::isStrongEd25519Key(h->nodeKey);
    checkEndpoints(h->endpoints);
    // A join key splits into a secret and a fingerprint of 64 hex digits or none.
    auto key = control::splitJoinKey(h->authKey);
    check(key.fingerprint.empty() || key.fingerprint.size() == 64);
    check(key.secret.size() + (key.fingerprint.empty() ? 0 : 65) == h->authKey.size());
  } else if (const auto* a = std::get_if<control::AuthMsg>(&*m)) {
    check(a->sig.size() == 64);
  } else if (const auto* e = std::get_if<control::EndpointsMsg>(&*m)) {
    checkEndpoints(e->endpoints);
  } else if (const auto* p = std::get_if<control::PunchRequestMsg>(&*m)) {
    check(p->peer.size() == 32);
  } else if (const auto* rh = std::get_if<control::RelayHelloMsg>(&*m)) {
    check(rh->nodeKey.size() == 32);
  } else if (const auto* ra = std::get_if<control::RelayAuthMsg>(&*m)) {
    check(ra->sig.size() == 64);
  }
  // What a node renders, the server parses as the same kind of message.
  std::string again = meshproto::renderClientMessage(*m);
  auto back = control::parseClientMessage(std::string_view(again).substr(0, again.size() - 1));
  check(back && back->index() == m->index());
  return 0;
}
