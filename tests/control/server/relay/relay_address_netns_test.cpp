// The relay address check with a host name nobody resolves, in a network
// namespace of the test's own. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "control/server/relay/relay_address_check.h"

namespace controltest {
namespace {

// A host name nobody resolves: looked up in a network namespace of its own
// (no interface up), where the lookup fails at once without a packet sent.
TEST(RelayAddress, AHostNameThatDoesNotResolveIsToldWithTheResolversWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string got;
  bool isolated = false;
  std::thread([&] {
    isolated = ::unshare(CLONE_NEWNET) == 0;
    if (isolated) got = control::relayAddressWarning({"relay-nowhere.invalid:8443", false, false});
  }).join();
  ASSERT_TRUE(isolated);
  EXPECT_TRUE(
      got.starts_with("warning: relay address relay-nowhere.invalid:8443 (the default: "
                      "this computer's name and port) does not resolve here ("))
      << got;
  EXPECT_TRUE(got.ends_with(
      "); the other servers of the network then can't pass on relayed traffic to the nodes of "
      "this one: start serve with --relay-address HOST:PORT, an address of "
      "this computer that the other servers reach"))
      << got;
}

}  // namespace
}  // namespace controltest
