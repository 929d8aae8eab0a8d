// The state folder belongs to one node at a time, and what is at the key's
// place is never replaced.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace meshtest {
namespace {

using meshnet::Limit;

// Both members are built anew for each test. The server is declared after the folder, so it is
// stopped before the folder holding its state is deleted.
class StateFolder : public ::testing::Test {
 protected:
  TempDir dir;
  ControlServer ctl{dir.sub("control")};
};

// The twin lives in the test's own process, so the lock must hold between two nodes of one
// process, and the message names this very pid.
TEST_F(StateFolder, SecondNodeWithTheSameFolderFailsAtOnceUntilTheFirstCloses) {
  auto a = upNode({"alpha", dir.sub("a"), ctl.url(), ctl.authKey()});
  ASSERT_TRUE(a);
  meshnet::Node twin(config({"alpha", dir.sub("a"), ctl.url(), ""}));
  auto st = twin.up(Limit::after(10s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "state folder " + dir.sub("a") + " is in use by another node (process " +
                std::to_string(::getpid()) + " holds " + dir.sub("a/node.lock") + ")");
  a->close();
  meshnet::Node next(config({"alpha", dir.sub("a"), ctl.url(), ""}));
  EXPECT_TRUE(next.up(Limit::after(10s)));
}

// The link's target has no parent folder, so the key reads as missing although something stands in
// its place.
TEST_F(StateFolder, DanglingKeyLinkStopsUpAndIsLeftInPlace) {
  namespace fs = std::filesystem;
  fs::create_directories(dir.sub("a"));
  fs::create_symlink(dir.sub("elsewhere/node.key"), dir.sub("a/node.key"));
  meshnet::Node a(config({"alpha", dir.sub("a"), ctl.url(), ctl.authKey()}));
  auto st = a.up(Limit::after(10s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "node key " + dir.sub("a/node.key") + ": no such file or directory");
  // Asserted, because read_symlink throws on anything but a link.
  ASSERT_TRUE(fs::is_symlink(dir.sub("a/node.key")));
  EXPECT_EQ(fs::read_symlink(dir.sub("a/node.key")), dir.sub("elsewhere/node.key"));
  EXPECT_FALSE(fs::exists(dir.sub("elsewhere")));
}

}  // namespace
}  // namespace meshtest
