// A fresh store for one test, of either kind, opened as often as a case
// needs: each open is another Store object (another connection) on the same
// data, as a second server or a short command would hold.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/store/store.h"

namespace controltest {

enum class StoreKind { Sqlite, Postgres };

class FreshStore {
 public:
  virtual ~FreshStore() = default;
  [[nodiscard]] virtual std::unique_ptr<control::Store> open() = 0;
  // Where it is, as the command line gives it.
  [[nodiscard]] virtual control::StoreLocation location() const = 0;
};

// A new, empty store: a temporary state folder, or a new database in the
// test binary's PostgreSQL cluster. Null (and the test failed) when none.
[[nodiscard]] std::unique_ptr<FreshStore> makeFreshStore(StoreKind kind);

// "Sqlite" and "Postgres", the names of a parameterised case.
[[nodiscard]] std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info);

// Both kinds, for INSTANTIATE_TEST_SUITE_P.
inline auto bothStores() {
  return ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres);
}

}  // namespace controltest
