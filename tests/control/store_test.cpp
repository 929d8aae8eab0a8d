// The SQLite store and the assignment rules, used directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "control/assign.h"
#include "control/crypto.h"
#include "control/store.h"

namespace controltest {
namespace {

// Runs the SQLite store directly, then the helpers that derive labels and addresses. Each case
// works in a temporary directory of its own; open() can be called again on the same directory, to
// reopen the state or to act as a second process. Nodes are told apart by one letter repeated 32
// times as their key. The store has to be closed before its directory is deleted.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // A writable array, because mkdtemp replaces the X characters in place and returns the same
    // buffer.
    char tmpl[] = "/tmp/vesk-store-test-XXXXXX";
    // The state directory is one level below the temporary one, so the store has to create it.
    // mkdtemp makes its own directory with mode 0700, which would satisfy the later mode check by
    // itself.
    dir = std::string(::mkdtemp(tmpl)) + "/state";
    store = open();
  }
  void TearDown() override {
    // Closes the database before its files go. The parent path is the temporary directory, so
    // nothing is left in /tmp.
    store.reset();
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
  }
  std::unique_ptr<control::Store> open() {
    auto s = control::openSqliteStore(dir, true);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed open
    // gives a null pointer.
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  static control::NewNode node(char k, const std::string& name) {
    return {std::string(32, k), name, "linux"};
  }
  std::string dir;
  std::unique_ptr<control::Store> store;
};

TEST_F(Store, JoinKeyIsConsumedOnceAndOnlyWithTheRegistration) {
  std::string digest = control::sha256Hex("vmk-1");
  ASSERT_TRUE(store->addJoinKey(digest, {}));
  auto first = store->registerWithJoinKey(node('a', "a"), digest);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->pending);
  auto second = store->registerWithJoinKey(node('b', "b"), digest);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "join key refused: unknown or already used");
  // The refused registration rolled back: no node b, and its address index
  // was not used up.
  auto nodes = store->nodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  ASSERT_TRUE(store->addJoinKey(control::sha256Hex("vmk-2"), {}));
  auto third = store->registerWithJoinKey(node('b', "b"), control::sha256Hex("vmk-2"));
  ASSERT_TRUE(third);
  // The first node has 100.64.0.1. An index lost to the refused attempt would make this
  // 100.64.0.3.
  EXPECT_EQ(third->ipv4, "100.64.0.2");
}

TEST_F(Store, PendingNodeIsApprovedOnceAndRemoved) {
  auto p = store->addPending(node('p', "p"), {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->pending);
  auto found = store->findByKey(std::string(32, 'p'));
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->pending);
  auto approved = store->approve(p->id);
  ASSERT_TRUE(approved);
  EXPECT_FALSE(approved->pending);
  // The node has left the waiting list, so approving it again fails.
  EXPECT_FALSE(store->approve(p->id));
  ASSERT_TRUE(store->remove(p->id));
  auto after = store->findByKey(std::string(32, 'p'));
  // Finding nobody is a successful call with an empty optional, so the two are checked apart.
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST_F(Store, StateIsKeptAcrossReopeningAndFilesArePrivate) {
  auto prefix = store->prefix();
  ASSERT_TRUE(prefix);
  auto p = store->addPending(node('p', "p"), {});
  ASSERT_TRUE(p);
  // The new connection opens before the old one closes, and it keeps the write-ahead log in place
  // for the mode check below.
  store = open();
  EXPECT_EQ(*store->prefix(), *prefix);
  auto again = store->findByKey(std::string(32, 'p'));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->ipv6, p->ipv6);
  EXPECT_EQ((*again)->name, p->name);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* file : {"/control.db", "/control.db-wal"}) {
    ASSERT_EQ(::stat((dir + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;  // whatever the umask of a run by hand
  }
}

TEST_F(Store, ChangeMarkMovesWhenAnotherProcessWrites) {
  auto before = store->changeMark();
  ASSERT_TRUE(before);
  // Opened after the first mark was read, so the mark has to move for a write made through another
  // connection.
  auto other = open();
  ASSERT_TRUE(other->addJoinKey(control::sha256Hex("k"), {}));
  auto after = store->changeMark();
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);
}

TEST(Assign, HostLabelsAndAddresses) {
  const std::pair<const char*, const char*> labels[] = {
      {"Build-Box", "build-box"},
      {"a b..c", "a-b-c"},
      {"--x--", "x"},
      {"", "node"},
      {"!!!", "node"},
      {"\xc3\xa9t\xc3\xa9", "t"},
  };
  for (const auto& [in, out] : labels) EXPECT_EQ(control::hostLabel(in), out) << in;
  EXPECT_EQ(control::hostLabel(std::string(80, 'a')).size(), 50u);
  EXPECT_EQ(control::nextAddressIndex(254), 257u);  // skips .255 and .0
  EXPECT_EQ(control::ipv4ForIndex(1), "100.64.0.1");
  EXPECT_EQ(control::ipv4ForIndex(257), "100.64.1.1");
  EXPECT_EQ(control::ipv4ForIndex(control::kMaxAddressIndex), "100.127.255.254");
  std::string prefix("\xfd\x01\x02\x03\x04\x05", 6);
  EXPECT_EQ(control::prefixText(prefix), "fd01:203:405::/48");
  // The high and low 16 bits of the index become the last two groups, here 1 and 2.
  EXPECT_EQ(control::ipv6ForIndex(prefix, 0x10002), "fd01:203:405::1:2");
  EXPECT_EQ(*control::parsePrefix("fd01:203:405::/48"), prefix);
  EXPECT_FALSE(control::parsePrefix("2001:db8::/48"));
}

}  // namespace
}  // namespace controltest
