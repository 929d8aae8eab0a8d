// Fuzzes what a node reads from the control server and from peers: message
// lines, node records and peer lists, addresses, control URLs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control_link.h"
#include "meshproto/address_text.h"
#include "meshproto/control_messages.h"
#include "net.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto msg = meshnet::wire::parseLine(text)) {
    (void)meshnet::wire::str(*msg, "type");
    (void)meshnet::wire::boolean(*msg, "ok");
    (void)meshnet::wire::dump(*msg);
  }
  (void)meshproto::parseServerMessage(text);
  (void)meshnet::net::parseIPPort(text);
  (void)meshproto::canonicalIP(text);
  (void)meshnet::parseControlURL(text);
  (void)meshnet::keyFromHex(text);
  return 0;
}
