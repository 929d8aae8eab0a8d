// Real SOCKS5 clients through a doorway served in-process: curl (address
// types 3, 1 and 4) and PySocks (address type 4, with half-close).
#include <gtest/gtest.h>

#include <cstdio>

#include "socks_cases.h"
#include "socks_support.h"

namespace socks_test {
namespace {

struct curlCase {
  const char* name;
  const char* option;
  const char* serviceIP;
  const char* urlHost;  // the host of the URL that curl is given
};

const curlCase kCurl[] = {
    {"HostnameGoesAsType3AnyCase", "--socks5-hostname", "127.0.0.1", "BUILD-7"},
    {"IPv4GoesAsType1", "--socks5", "127.0.0.1", "127.0.0.1"},
    {"IPv6GoesAsType4", "--socks5", "::1", "[::1]"},
};

void PrintTo(const curlCase& c, std::ostream* os) {
  *os << c.name;
}

class Curl : public ::testing::TestWithParam<curlCase> {};

TEST_P(Curl, FetchesThroughTheDoorway) {
  const auto& c = GetParam();
  loopbackService http(loopbackService::http, c.serviceIP);
  doorway d;
  auto r = run(std::string("curl -sS --max-time 10 ") + c.option +
               " 127.0.0.1:" + std::to_string(d.port()) + " http://" + c.urlHost + ":" +
               std::to_string(http.port()) + "/");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "through the doorway\n");
  EXPECT_TRUE(d.rec().waitLogs(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Socks, Curl, ::testing::ValuesIn(kCurl), caseName<curlCase>);

TEST(Socks, CurlToAnUnknownNameFailsAndIsLogged) {
  doorway d;
  auto r = run("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(d.port()) +
               " http://nosuch:80/ 2>/dev/null");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(d.rec().waitLogs(1).at(0),
            "vesk-mesh socks: nosuch:80: no computer named \"nosuch\" on this network");
}

// PySocks sends an IPv6 literal as address type 4; the client half-closes and
// still reads the echo's answer and its end of stream.
TEST(Socks, PySocksReachesAnIpv6ServiceWithHalfClose) {
  loopbackService echo(loopbackService::echo, "::1");
  doorway d;
  std::string script =
      "import socket, socks\n"
      "s = socks.socksocket()\n"
      "s.set_proxy(socks.SOCKS5, '127.0.0.1', " +
      std::to_string(d.port()) +
      ")\n"
      "s.connect(('::1', " +
      std::to_string(echo.port()) +
      "))\n"
      "s.sendall(b'over six')\n"
      "s.shutdown(socket.SHUT_WR)\n"
      "got = b''\n"
      "while True:\n"
      "    b = s.recv(4096)\n"
      "    if not b: break\n"
      "    got += b\n"
      "print(got.decode(), end='')\n";
  auto r = run("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\"");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "over six");
  auto dials = d.rec().dialed();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0], "::1|" + std::to_string(echo.port()));
}

}  // namespace
}  // namespace socks_test
