// The bounds on connections that have not logged in, as bookkeeping: per
// source and per larger IPv6 prefix, and in all with a reserve for known
// nodes. The server's use of them runs against real connections in
// guard_test.cpp; many IPv6 sources are had here only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "control/server/login_budget.h"
#include "control/server/source_limits.h"

namespace control {
namespace {

std::string source(const char* ip) {
  sockaddr_storage ss{};
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, ip, &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, ip, &s4->sin_addr), 1) << ip;
  }
  return sourceOf(ss);
}

TEST(SourceCounts, LargerIPv6PrefixesAreBoundedTogether) {
  EXPECT_EQ(source("2001:db8:1:2ff:1::7"), "2001:db8:1:2ff::/64");
  EXPECT_EQ(widerPrefixes(source("2001:db8:1:2ff:1::7")),
            (std::vector<std::string>{"2001:db8:1:200::/56", "2001:db8:1::/48"}));
  EXPECT_EQ(source("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_TRUE(widerPrefixes("192.0.2.7").empty());

  SourceCounts counts({.perSource = 2, .per56 = 5, .per48 = 10});
  using Address = std::string (*)(int);
  struct Case {
    const char* name;
    Address at;  // the i-th source of the case
    int taken;   // how many of 10 are taken before a bound holds
  };
  const Case cases[] = {
      {"one /64", [](int i) { return "2001:db8:1:100::" + std::to_string(i + 1); }, 2},
      {"/64s of one /56", [](int i) { return "2001:db8:1:20" + std::to_string(i) + "::1"; }, 5},
      {"/56s of the same /48, 3 left of it",
       [](int i) { return "2001:db8:1:" + std::to_string(3 + i) + "00::1"; }, 3},
      {"/64s of a /56 of another /48",
       [](int i) { return "2001:db8:2:" + std::to_string(10 + i) + "::1"; }, 5},
      {"IPv4 addresses", [](int i) { return "192.0.2." + std::to_string(i + 1); }, 10},
  };
  for (const Case& k : cases) {
    int taken = 0;
    for (int i = 0; i < 10; ++i) {
      if (counts.take(source(k.at(i).c_str()))) ++taken;
    }
    EXPECT_EQ(taken, k.taken) << k.name;
  }
  // What goes is counted off the prefixes too.
  EXPECT_FALSE(counts.take(source("2001:db8:1:2ff::1")));
  counts.release(source("2001:db8:1:203::1"));
  EXPECT_TRUE(counts.take(source("2001:db8:1:2ff::1")));
}

TEST(LoginBudget, NewStrangersCloseTheOldestAndKnownKeysHaveTheirReserve) {
  LoginBudget b({.strangers = 2, .keyed = 3, .perKey = 2});
  EXPECT_EQ(b.admit(1), std::nullopt);
  EXPECT_EQ(b.admit(2), std::nullopt);
  EXPECT_EQ(b.admit(3), std::optional<std::uint64_t>(1));
  // 2 and 3 name the same known key, 4 a second: the key's share is 2.
  EXPECT_TRUE(b.named(2, "k"));
  EXPECT_TRUE(b.named(3, "k"));
  EXPECT_EQ(b.admit(4), std::nullopt);
  EXPECT_EQ(b.admit(5), std::nullopt);
  EXPECT_FALSE(b.named(4, "k"));  // stays a stranger
  EXPECT_TRUE(b.named(5, "j"));
  EXPECT_EQ(b.admit(6), std::nullopt);
  EXPECT_EQ(b.admit(7), std::optional<std::uint64_t>(4));  // not one of the keyed
  EXPECT_FALSE(b.named(6, "j2"));                          // the reserve is full
  EXPECT_EQ(b.keyed(), 3u);
  EXPECT_EQ(b.strangers(), 2u);
  b.release(2);  // logged in: its place and its key's share come free
  EXPECT_TRUE(b.named(6, "k"));
  b.release(7);
  b.release(7);
  EXPECT_EQ(b.strangers(), 0u);
}

}  // namespace
}  // namespace control
