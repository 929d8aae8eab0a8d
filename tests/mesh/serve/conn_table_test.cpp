#include "mesh/serve/conn_table.h"

#include <gtest/gtest.h>

#include <regex>

#include "mesh/base/paths.h"

namespace mesh {
namespace {

TEST(ConnTable, ListsRowsInOrderOfNumberAndKeepsRowsThatShareANumber) {
  connTable t;
  EXPECT_EQ(t.lines(), "");
  auto a = t.add(50000, "100.64.0.7", 22);
  auto b = t.add(40000, "fd5e::7", 80);
  auto c = t.add(50000, "100.64.0.8", 443);  // the same local port, another target
  std::string text = t.lines();
  const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n";
  std::regex want("40000 fd5e::7 80 " + time + "50000 100\\.64\\.0\\.7 22 " + time +
                  "50000 100\\.64\\.0\\.8 443 " + time);
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  t.remove(a);
  EXPECT_EQ(t.lines().find("100.64.0.7"), std::string::npos);
  EXPECT_NE(t.lines().find("50000 100.64.0.8 443 "), std::string::npos);
  t.remove(b);
  t.remove(c);
  t.remove(c);
  EXPECT_EQ(t.lines(), "");
}

TEST(ConnTable, PortOfAndHostOfReadAddresses) {
  struct Case {
    std::string addr;
    int port;
    std::string host;
  } cases[] = {
      {"100.64.0.7:41000", 41000, "100.64.0.7"},
      {"[fd5e::7]:22", 22, "fd5e::7"},
      {":80", 80, "?"},
      {"", 0, "?"},
      {"nohost", 0, "?"},
      {"h:http", 0, "h"},
      {"h:", 0, "h"},
      {"h:99999999999", 0, "h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portOf(c.addr), c.port) << c.addr;
    EXPECT_EQ(hostOf(c.addr), c.host) << c.addr;
  }
  EXPECT_EQ(
      utcText(std::chrono::system_clock::time_point(std::chrono::milliseconds(1741064767999))),
      "2025-03-04T05:06:07Z");
}

TEST(Paths, CleanLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/", "a/b"},
      {"/../x", "/x"},
      {"a/./b/../c", "a/c"},
      {"../../a", "../../a"},
      {"a/..", "."},
      {"//home/u/", "/home/u"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("", ".vesk-mesh"), ".vesk-mesh");
  EXPECT_EQ(joinPath("/home/u/", "mesh.sock"), "/home/u/mesh.sock");
}

}  // namespace
}  // namespace mesh
