// The doorway's reading of requests and responses: what the peer and the
// client get, and what is refused.
#include "mesh/doorways/http/proxy_message.h"

#include <gtest/gtest.h>

#include <string>

namespace mesh::http {
namespace {

TEST(ProxyRequest, AbsoluteFormGoesOnInOriginFormWithoutTheProxysOwnFields) {
  struct requestCase {
    const char* what;
    std::string head;
    std::string host, port, upstream;
    bool keepAlive;
  };
  const std::string via = "Via: 1.1 vesk-mesh\r\n\r\n";
  const requestCase cases[] = {
      {"a path, a query, the client's Host replaced",
       "GET http://build-7:8080/x/y?q=1 HTTP/1.1\r\nHost: elsewhere\r\nAccept: */*\r\n\r\n",
       "build-7", "8080", "GET /x/y?q=1 HTTP/1.1\r\nHost: build-7:8080\r\nAccept: */*\r\n" + via,
       true},
      {"no path, the default port, scheme in capitals",
       "HEAD HTTP://Build-7 HTTP/1.1\r\nHost: build-7\r\n\r\n", "Build-7", "80",
       "HEAD / HTTP/1.1\r\nHost: Build-7\r\n" + via, true},
      {"hop-by-hop fields and those Connection names stay behind",
       "GET http://b/ HTTP/1.1\r\nHost: b\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: Basic eA==\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
       "Keep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\nX-End: 2\r\n\r\n",
       "b", "80", "GET / HTTP/1.1\r\nHost: b\r\nX-End: 2\r\n" + via, false},
      {"a body's framing passes",
       "POST http://[fd7a::2]:81/p HTTP/1.1\r\nHost: x\r\n"
       "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       "fd7a::2", "81", "POST /p HTTP/1.1\r\nHost: [fd7a::2]:81\r\nContent-Length: 3\r\n" + via,
       true},
      {"HTTP/1.0 stays 1.0 and gets one answer", "GET http://b/ HTTP/1.0\r\n\r\n", "b", "80",
       "GET / HTTP/1.0\r\nHost: b\r\n" + via, false},
  };
  for (const auto& c : cases) {
    auto r = readProxyRequest(c.head);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_FALSE(r->connect) << c.what;
    EXPECT_EQ(r->host, c.host) << c.what;
    EXPECT_EQ(r->port, c.port) << c.what;
    EXPECT_EQ(r->upstream, c.upstream) << c.what;
    EXPECT_EQ(r->keepAlive, c.keepAlive) << c.what;
  }
  auto post = readProxyRequest(cases[3].head);
  EXPECT_TRUE(post->expectContinue);
  EXPECT_FALSE(post->body.done());
}

TEST(ProxyRequest, ConnectNamesHostAndPort) {
  auto r = readProxyRequest("CONNECT build-7:443 HTTP/1.1\r\nHost: build-7:443\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->connect);
  EXPECT_EQ(r->host, "build-7");
  EXPECT_EQ(r->port, "443");
  auto v6 = readProxyRequest("CONNECT [fd7a::1]:22 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "fd7a::1");
}

TEST(ProxyRequest, RequestsThatNoProxyServesAreRefused) {
  const char* cases[] = {
      "GET /x HTTP/1.1\r\nHost: b\r\n\r\n",            // origin form
      "GET https://b/ HTTP/1.1\r\n\r\n",               // https without CONNECT
      "GET ftp://b/ HTTP/1.1\r\n\r\n",                 // another scheme
      "GET http://user@b/ HTTP/1.1\r\n\r\n",           // user information
      "GET http://b:0/ HTTP/1.1\r\n\r\n",              // port 0
      "GET http://b:99999/ HTTP/1.1\r\n\r\n",          // port past 65535
      "GET http:///x HTTP/1.1\r\n\r\n",                // no host
      "GET http://b/#f HTTP/1.1\r\n\r\n",              // a fragment
      "CONNECT b HTTP/1.1\r\n\r\n",                    // CONNECT without a port
      "CONNECT [b]:443 HTTP/1.1\r\n\r\n",              // brackets round a name
      "GET http://b/ HTTP/2.0\r\n\r\n",                // version
      "GET  http://b/ HTTP/1.1\r\n\r\n",               // two spaces
      "GET http://b/ HTTP/1.1\r\n Folded: x\r\n\r\n",  // folded line
      "POST http://b/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
      "POST http://b/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST http://b/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
      "POST http://b/ HTTP/1.1\r\nContent-Length: +3\r\n\r\n",
  };
  for (const char* head : cases) EXPECT_FALSE(readProxyRequest(head)) << head;
}

TEST(ProxyResponse, TheClientGetsTheResponseFramedForItsConnection) {
  struct responseCase {
    const char* what;
    std::string head;
    bool headRequest, clientKeepAlive;
    std::string client;
    bool peerKeepAlive, untilClose, bodyless;
  };
  const std::string via = "Via: 1.1 vesk-mesh\r\n";
  const responseCase cases[] = {
      {"a length, kept on both sides",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nKeep-Alive: timeout=5\r\n\r\n", false, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + via + "\r\n", true, false, false},
      {"chunked passes as chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", false, true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + via + "\r\n", false, false, false},
      {"an HTTP/1.0 body until the end closes the client's connection too",
       "HTTP/1.0 200 Script output follows\r\nContent-Type: text/plain\r\n\r\n", false, true,
       "HTTP/1.1 200 Script output follows\r\nContent-Type: text/plain\r\n" + via +
           "Connection: close\r\n\r\n",
       false, true, false},
      {"HEAD has no body whatever its length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n",
       true, true, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n" + via + "\r\n", true, false, true},
      {"bare line feeds of a CGI script's lines",
       "HTTP/1.0 200 Script output follows\r\nServer: x\r\nContent-Type: a/b\nX-Y: 1\n\n", false,
       true,
       "HTTP/1.1 200 Script output follows\r\nServer: x\r\nContent-Type: a/b\r\nX-Y: 1\r\n" + via +
           "Connection: close\r\n\r\n",
       false, true, false},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", false, false,
       "HTTP/1.1 304 Not Modified\r\n" + via + "Connection: close\r\n\r\n", true, false, true},
  };
  for (const auto& c : cases) {
    auto r = readProxyResponse(c.head, c.headRequest, c.clientKeepAlive);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->client, c.client) << c.what;
    EXPECT_EQ(r->keepAlive, c.peerKeepAlive) << c.what;
    EXPECT_EQ(r->body.endsWithClose(), c.untilClose) << c.what;
    EXPECT_EQ(r->body.done(), c.bodyless) << c.what;
  }
  EXPECT_EQ(responseHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"), 25u);
  EXPECT_EQ(responseHeadEnd("HTTP/1.0 200 OK\r\nA: b\n\nbody"), 23u);
  EXPECT_EQ(responseHeadEnd("HTTP/1.0 200 OK\r\nA: b\r\n"), 0u);
  auto interim = readProxyResponse("HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n", false, true);
  ASSERT_TRUE(interim);
  EXPECT_TRUE(interim->interim);
  for (const char* bad : {"HTTP/1.1 2000 OK\r\n\r\n", "HTTP/2 200 OK\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "SSH-2.0\r\n\r\n"}) {
    EXPECT_FALSE(readProxyResponse(bad, false, true)) << bad;
  }
}

}  // namespace
}  // namespace mesh::http
