// The shared reader of HTTP request heads: where a head ends, and what the
// metrics listeners take of it.
#include "meshproto/http_request.h"

#include <gtest/gtest.h>

namespace meshproto {
namespace {

TEST(HttpHead, EndsAtTheFirstBlankLineAndRefusesBareLineEndsAtOnce) {
  struct endCase {
    std::string bytes;
    std::size_t end;  // 0: not all of it came
    bool ok;
  };
  // The end is an offset just past the blank line: 14 bytes of request line, 7 of field and three
  // CRLF pairs make 27. A lone LF or CR is refused even though the head is still incomplete, so a
  // reader need not wait for more bytes.
  const endCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nNEXT", 27, true},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, true},
      {"GET / HTTP/1.1\nHost: a\r\n", 0, false},
      {"GET / HTTP/1.1\rHost", 0, false},
      {"GET / HTTP/1.1\r\n\r\n\n", 18, true},  // past the end is the body's
  };
  for (const auto& c : cases) {
    auto end = headEnd(c.bytes);
    EXPECT_EQ(static_cast<bool>(end), c.ok) << c.bytes;
    if (end) {
      EXPECT_EQ(*end, c.end) << c.bytes;
    }
  }
}

TEST(HttpHead, ParsesTheRequestLineAndFields) {
  // Blanks around a value are trimmed, and a field with an empty value is still kept. The target
  // stays as sent; refusing a full URL is left to parseRequestHead.
  auto r = parseHttpRequest("PUT http://b/x HTTP/1.1\r\nHost:  b \r\nX-Empty:\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->method, "PUT");
  EXPECT_EQ(r->target, "http://b/x");
  EXPECT_TRUE(r->http11);
  ASSERT_EQ(r->fields.size(), 2u);
  EXPECT_EQ(r->fields[0].value, "b");
  EXPECT_EQ(r->fields[1].value, "");
  for (const char* bad :
       {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", "GET / HTTP/1.1\r\n\tfold\r\n\r\n",
        "G(T / HTTP/1.1\r\n\r\n", "GET / HTTP/1.2\r\n\r\n", "GET /\x7f HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nA: \x01\r\n\r\n", "GET / HTTP/1.1\r\n"}) {
    EXPECT_FALSE(parseHttpRequest(bad)) << bad;
  }
}

TEST(HttpHead, TheMetricsReadingTakesPathsWithoutBodies) {
  struct metricsCase {
    std::string head;
    bool ok;
    std::string path;
    bool keepAlive;
  };
  // Without a Connection field, HTTP/1.1 keeps the connection and 1.0 closes it; the field
  // overrides either, in any letter case. The query is cut from the path. Host is required in 1.1
  // but not in 1.0.
  const metricsCase cases[] = {
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", true, "/metrics", true},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", true, "/metrics", false},
      {"GET /metrics HTTP/1.0\r\n\r\n", true, "/metrics", false},
      {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "/metrics", true},
      {"GET /metrics HTTP/1.1\r\n\r\n", false, "", false},                            // no Host
      {"GET /m HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false, "", false},            // two
      {"GET http://a/m HTTP/1.1\r\nHost: a\r\n\r\n", false, "", false},               // not a path
      {"GET /m HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n", false, "", false},  // body
      {"GET /m HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false, "", false},
  };
  for (const auto& c : cases) {
    auto r = parseRequestHead(c.head);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.head;
    // A refused head has no result to look at, so the path and keepAlive given in those rows are
    // mere fillers.
    if (!r) continue;
    EXPECT_EQ(r->path, c.path) << c.head;
    EXPECT_EQ(r->keepAlive, c.keepAlive) << c.head;
    // The size counts the blank line too, so it tells where the next request would begin.
    EXPECT_EQ(r->size, c.head.size());
  }
}

}  // namespace
}  // namespace meshproto
