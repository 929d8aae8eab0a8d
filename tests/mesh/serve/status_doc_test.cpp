/*
 * Checks status documents and JSON snippets against exact expected text, so key order, indentation
 * and the final newline all count. Two tests fill a meshnet::Status by hand and pass it to
 * statusDocument; the last calls the JSON writer directly for escapes and empty containers.
 */
#include "mesh/serve/status_doc.h"

#include <gtest/gtest.h>

#include "mesh/base/json_writer.h"

namespace mesh {
namespace {

TEST(StatusDocument, WritesEveryCaseOfAPeerAndNullsForEmptyLists) {
  meshnet::Status st;
  st.backendState = "Running";
  st.hasSelf = true;
  st.self.hostName = "beta";
  st.self.addrs = {"100.64.0.2", "fd5e::2"};
  st.self.online = true;
  st.self.os = "linux";
  st.self.curAddr = "10.0.0.2:41641";                    // never shown for self
  st.self.lastWrite = std::chrono::system_clock::now();  // neither is this
  meshnet::PeerStatus direct, relayed, bare;
  direct.hostName = "alpha";
  direct.addrs = {"100.64.0.1"};
  direct.online = true;
  direct.curAddr = "[fd00::1]:5000";
  // Both a direct address and a relay are set here; the expected path shows that the direct
  // address wins.
  direct.relay = "hub";
  direct.os = "linux";
  // 1741064767 seconds after the epoch is 05:06:07 UTC on 2025-03-04, so the expected lastSeen
  // holds in whatever time zone the test runs.
  direct.lastWrite = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767));
  relayed.hostName = "gamma";
  relayed.addrs = {"100.64.0.3"};
  relayed.relay = "hub";
  // The name mixes HTML characters, U+2028, a lone invalid byte, a quote and control characters.
  // With os and lastWrite left unset, those keys must be missing rather than empty.
  bare.hostName = "a<b>&c\xe2\x80\xa8\xff\"\n\x01";
  st.peers = {direct, relayed, bare};
  EXPECT_EQ(statusDocument(st), R"({
  "version": "0.2.0",
  "state": "Running",
  "self": {
    "name": "beta",
    "ips": [
      "100.64.0.2",
      "fd5e::2"
    ],
    "online": true,
    "path": "",
    "os": "linux"
  },
  "peers": [
    {
      "name": "alpha",
      "ips": [
        "100.64.0.1"
      ],
      "online": true,
      "path": "direct [fd00::1]:5000",
      "lastSeen": "2025-03-04T05:06:07Z",
      "os": "linux"
    },
    {
      "name": "gamma",
      "ips": [
        "100.64.0.3"
      ],
      "online": false,
      "path": "relay hub"
    },
    {
      "name": "a\u003cb\u003e\u0026c\u2028\ufffd\"\n\u0001",
      "ips": null,
      "online": false,
      "path": ""
    }
  ]
}
)");
}

TEST(StatusDocument, WritesSelfEvenWithoutARecordAndNullPeers) {
  meshnet::Status st;
  st.backendState = "Starting";
  EXPECT_EQ(statusDocument(st), R"({
  "version": "0.2.0",
  "state": "Starting",
  "self": {
    "name": "",
    "ips": null,
    "online": false,
    "path": ""
  },
  "peers": null
}
)");
}

TEST(JsonWriter, EscapesAsTheDocumentNeeds) {
  EXPECT_EQ(json::quoteString("\b\f\t\r\\/\x7f\xe2\x80\xa9é"), "\"\\b\\f\\t\\r\\\\/\x7f\\u2029é\"");
  EXPECT_EQ(json::quoteString("\xc0\xaf"), "\"\\ufffd\\ufffd\"");  // each bad byte
  EXPECT_EQ(json::write(json::Array{}), "[]");
  EXPECT_EQ(json::write(json::Object{}), "{}");
}

}  // namespace
}  // namespace mesh
