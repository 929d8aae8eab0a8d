// The start-up check of the relay address: what resolves to this computer
// passes, and the rest gets the warning that names --relay-address, from the
// function and in the log of a server on PostgreSQL.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>

#include "control/server/relay/relay_address_check.h"
#include "pg_cluster.h"
#include "test_server.h"

namespace controltest {
namespace {

const std::string kAdvice =
    "; the other servers of the network then can't pass on relayed traffic to the nodes of this "
    "one: start serve with --relay-address HOST:PORT, an address of this computer that the other "
    "servers reach";

// An IPv4 address of this computer's interfaces that is not loopback.
std::string ownAddress() {
  std::string out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0 &&
        !std::string(host).starts_with("127.")) {
      out = host;
    }
  }
  ::freeifaddrs(all);
  return out;
}

TEST(RelayAddress, AnAddressOfThisComputerPassesAndOthersAreToldWhatToSet) {
  struct Case {
    control::RelayAddressUse use;
    std::string warning;  // empty: passes
  };
  std::vector<Case> cases = {
      {{"127.0.0.1:8443", true, true}, ""},
      {{"[::1]:8443", false, true}, ""},
      {{"localhost:8443", false, false},
       "warning: relay address localhost:8443 (the default: this computer's name and port) "
       "resolves here only to loopback addresses (" +
           std::string("127.0.0.1") + "), which the other servers can't reach" + kAdvice},
      {{"198.51.100.7:8443", true, false},
       "warning: relay address 198.51.100.7:8443 (--relay-address) resolves to 198.51.100.7, "
       "not an address of this computer" +
           kAdvice},
  };
  if (std::string own = ownAddress(); !own.empty()) {
    cases.push_back({{own + ":8443", true, false}, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use.address);
    std::string got = control::relayAddressWarning(c.use);
    if (c.warning.find("localhost") != std::string::npos) {
      // The hosts file may give localhost ::1 as well.
      EXPECT_TRUE(
          got.starts_with("warning: relay address localhost:8443 (the default: this "
                          "computer's name and port) resolves here only to loopback "
                          "addresses (127.0.0.1"))
          << got;
      EXPECT_TRUE(got.ends_with("), which the other servers can't reach" + kAdvice)) << got;
    } else {
      EXPECT_EQ(got, c.warning);
    }
  }
}

// serve on PostgreSQL says it in its log at start; one whose relay address
// is its own listener's says nothing.
TEST(RelayAddress, AServerOnPostgresqlWarnsAtStart) {
  vesktest::PgCluster* pg = vesktest::PgCluster::shared();
  ASSERT_NE(pg, nullptr);
  std::string url = pg->freshDatabase();
  ASSERT_FALSE(url.empty());
  TestServer good, bad;
  good.storeArgs = bad.storeArgs = {"--store", url};
  ASSERT_NO_FATAL_FAILURE(good.start());
  ASSERT_NO_FATAL_FAILURE(bad.start({"--relay-address", "198.51.100.7:8443"}));
  EXPECT_EQ(good.log().find("warning: relay address"), std::string::npos) << good.log();
  EXPECT_NE(bad.log().find("warning: relay address 198.51.100.7:8443 (--relay-address) resolves "
                           "to 198.51.100.7, not an address of this computer" +
                           kAdvice + "\n"),
            std::string::npos)
      << bad.log();
}

}  // namespace
}  // namespace controltest
