// The choice of store: PostgreSQL for a URL, SQLite in the state folder
// otherwise.
#include "control/store/store.h"

namespace control {

bool isPostgresUrl(std::string_view text) {
  return text.starts_with("postgres://") || text.starts_with("postgresql://");
}

Result<std::unique_ptr<Store>> openStore(const StoreLocation& where, bool create) {
  if (!where.url.empty()) return openPostgresStore(where.url, create);
  return openSqliteStore(where.stateDir, create);
}

}  // namespace control
