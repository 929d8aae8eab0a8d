// What a Store without the console's tables answers: every call fails.
#include "control/store/store.h"

namespace control {

namespace {

constexpr const char* kNotKept = "this store keeps no admin tokens or audit log";

}  // namespace

Result<void> Store::addAdminToken(const AdminToken&, const std::string&) {
  return fail(kNotKept);
}
Result<std::vector<AdminToken>> Store::adminTokens() {
  return fail(kNotKept);
}
Result<void> Store::revokeAdminToken(const std::string&) {
  return fail(kNotKept);
}
// An unknown digest is not reported here: the error lets a caller tell a store that keeps no
// tokens from an empty optional.
Result<std::optional<AdminToken>> Store::adminTokenByDigest(const std::string&) {
  return fail(kNotKept);
}
Result<void> Store::appendAudit(const AuditEntry&) {
  return fail(kNotKept);
}
// Beginning and committing succeed with nothing done, so a caller that brackets its calls with
// them gets past the bracket and meets the error from the call inside, such as appendAudit.
Result<void> Store::beginChange() {
  return {};
}
Result<void> Store::commitChange() {
  return {};
}
void Store::abandonChange() {}
Result<std::vector<AuditEntry>> Store::auditSince(std::int64_t) {
  return fail(kNotKept);
}
Result<std::vector<ServerLease>> Store::serverLeases() {
  return fail(kNotKept);
}
Result<std::map<std::string, std::int64_t>> Store::pendingSince() {
  return fail(kNotKept);
}

}  // namespace control
