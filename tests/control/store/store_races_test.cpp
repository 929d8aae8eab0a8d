// Two connections to one store racing for the same thing, on both stores:
// a one-use join key (one registration wins, the other gets the refusal a
// node sees), a name (both get one, unique), the network made at open.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "control/base/crypto.h"
#include "control/store/store.h"
#include "fresh_store.h"

namespace controltest {
namespace {

class StoreRaces : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    fresh = makeFreshStore(GetParam());
    ASSERT_TRUE(fresh);
    for (auto& s : stores) {
      s = fresh->open();
      ASSERT_TRUE(s);
    }
  }

  // Runs one(0) and one(1) at the same moment, each with its own store.
  template <typename F>
  void together(F one) {
    std::latch start(2);
    std::thread t([&] {
      start.arrive_and_wait();
      one(1);
    });
    start.arrive_and_wait();
    one(0);
    t.join();
  }

  std::unique_ptr<FreshStore> fresh;
  std::unique_ptr<control::Store> stores[2];
};

INSTANTIATE_TEST_SUITE_P(, StoreRaces, bothStores(), storeKindName);

constexpr int kRounds = 15;

TEST_P(StoreRaces, AOneUseKeyRegistersOneOfTwo) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string digest = control::sha256Hex("race-" + std::to_string(round));
    ASSERT_TRUE(stores[0]->addJoinKey(digest, {}));
    control::Result<control::NodeRecord> results[2];
    together([&](int i) {
      std::string key(32, static_cast<char>('A' + round));
      key[0] = static_cast<char>('0' + i);
      results[i] = stores[i]->registerWithJoinKey({key, "racer", "linux"}, digest);
    });
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    const auto& lost = results[0] ? results[1] : results[0];
    EXPECT_EQ(lost.error().message, "join key refused: unknown or already used");
    EXPECT_TRUE(lost.error().forClient);
  }
  auto keys = stores[0]->joinKeys();
  ASSERT_TRUE(keys);
  for (const auto& k : *keys) EXPECT_EQ(k.uses, 1);
  auto nodes = stores[1]->nodes();
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), static_cast<std::size_t>(kRounds));
}

// Each with a key of its own, so that nothing but the names meets.
TEST_P(StoreRaces, TwoNodesAskingForOneNameGetTwoNamesAndAddresses) {
  std::set<std::string> names, addresses;
  for (int round = 0; round < kRounds; ++round) {
    std::string digests[2];
    for (int i = 0; i < 2; ++i) {
      digests[i] = control::sha256Hex("name-" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_TRUE(stores[0]->addJoinKey(digests[i], {}));
    }
    control::Result<control::NodeRecord> results[2];
    together([&](int i) {
      std::string key(32, static_cast<char>('A' + round));
      key[0] = static_cast<char>('0' + i);
      results[i] = stores[i]->registerWithJoinKey({key, "build", "linux"}, digests[i]);
    });
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().message;
      names.insert(r->name);
      addresses.insert(r->ipv4);
    }
  }
  EXPECT_EQ(names.size(), 2u * kRounds);
  EXPECT_EQ(addresses.size(), 2u * kRounds);
  EXPECT_TRUE(names.contains("build") && names.contains("build-2"));
  EXPECT_TRUE(names.contains("build-" + std::to_string(2 * kRounds)));
}

TEST_P(StoreRaces, OpeningTogetherMakesOneNetwork) {
  auto other = makeFreshStore(GetParam());
  ASSERT_TRUE(other);
  std::unique_ptr<control::Store> opened[2];
  together([&](int i) { opened[i] = other->open(); });
  ASSERT_TRUE(opened[0] && opened[1]);
  EXPECT_EQ(*opened[0]->prefix(), *opened[1]->prefix());
  auto reopened = other->open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->prefix(), *opened[0]->prefix());
  auto secret = opened[0]->clusterSecret();
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(*opened[1]->clusterSecret(), *secret);
  EXPECT_EQ(*reopened->clusterSecret(), *secret);
}

}  // namespace
}  // namespace controltest
