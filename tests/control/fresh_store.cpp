/*
 * Gives a test case a store of its own: a temporary folder for SQLite, or a new database in the
 * shared cluster for PostgreSQL. Both kinds open through one helper that turns a failed open into
 * a test failure and a null pointer, so callers check the pointer before they use it.
 */
#include "fresh_store.h"

#include <filesystem>

#include "pg_cluster.h"

namespace controltest {

namespace {

std::unique_ptr<control::Store> opened(control::Result<std::unique_ptr<control::Store>> s) {
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

class FreshSqliteStore final : public FreshStore {
 public:
  FreshSqliteStore() {
    char tmpl[] = "/tmp/vesk-store-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  // Deletes the folder with all its contents, so keep this object until the case is done with its
  // stores.
  ~FreshSqliteStore() override { std::filesystem::remove_all(root_); }
  std::unique_ptr<control::Store> open() override {
    return opened(control::openSqliteStore(root_ + "/state", true));
  }
  control::StoreLocation location() const override { return {root_ + "/state", ""}; }

 private:
  std::string root_;
};

class FreshPostgresStore final : public FreshStore {
 public:
  explicit FreshPostgresStore(std::string url) : url_(std::move(url)) {}
  std::unique_ptr<control::Store> open() override {
    return opened(control::openPostgresStore(url_, true));
  }
  // The folder stays empty here, as the URL does for SQLite.
  control::StoreLocation location() const override { return {"", url_}; }

 private:
  std::string url_;
};

}  // namespace

std::unique_ptr<FreshStore> makeFreshStore(StoreKind kind) {
  if (kind == StoreKind::Sqlite) return std::make_unique<FreshSqliteStore>();
  vesktest::PgCluster* cluster = vesktest::PgCluster::shared();
  if (cluster == nullptr) return nullptr;
  std::string url = cluster->freshDatabase();
  if (url.empty()) return nullptr;
  return std::make_unique<FreshPostgresStore>(url);
}

std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgres";
}

}  // namespace controltest
