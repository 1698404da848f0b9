// The listing of an owner's artifact conflicts.
#include <fmt/format.h>

#include "artifacts/store.h"

namespace talix::artifacts {

Result<std::vector<ArtifactConflict>> ArtifactStore::list_conflicts_scoped(const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    const std::string sql = fmt::format(
        "SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 ORDER BY created_at DESC, conflict_id",
        CONFLICT_COLUMNS);
    return m_db.query_all(sql, row_to_conflict, account);
}

}  // namespace talix::artifacts
