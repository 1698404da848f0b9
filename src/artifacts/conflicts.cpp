// The listing of an owner's artifact conflicts and their resolution.
#include <fmt/format.h>

#include "artifacts/store.h"
#include "base/failpoint.h"

namespace talix::artifacts {

namespace {

constexpr std::string_view RESOLUTION_LABEL = "artifact conflict resolution";
constexpr std::string_view RESOLUTION_TEXTS[] = {"keepCurrent", "applyIncomingAsNewRevision"};

}  // namespace

const dispatcher::EnumTable& enum_table(const ArtifactConflictResolution*) {
    static constexpr dispatcher::EnumTable TABLE{"ArtifactConflictResolution", RESOLUTION_TEXTS};
    return TABLE;
}

void from_json(const json::Value& value, ArtifactConflictResolution& out) {
    out = dispatcher::read_or_throw<ArtifactConflictResolution>(value);
}

std::string_view resolution_label(ArtifactConflictResolution resolution) {
    return resolution == ArtifactConflictResolution::keep_current ? "keep-current" : "apply-incoming-as-new-revision";
}

Result<std::vector<ArtifactConflict>> ArtifactStore::list_conflicts_scoped(const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    const std::string sql = fmt::format(
        "SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 ORDER BY created_at DESC, conflict_id",
        CONFLICT_COLUMNS);
    return m_db.query_all(
        sql, [&](const storage::Statement& row) { return open_conflict_row(account, row); }, account);
}

Result<std::vector<ArtifactConflict>> ArtifactStore::list_conflicts_of_scoped(
    const std::vector<std::string>& artifact_ids, const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    if (artifact_ids.empty()) return std::vector<ArtifactConflict>{};
    const std::string ids = TRY(dispatcher::write_text(artifact_ids));
    static const std::string SQL = fmt::format(
        "SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 AND artifact_id IN (SELECT value FROM "
        "json_each(?2)) ORDER BY created_at DESC, conflict_id",
        CONFLICT_COLUMNS);
    return m_db.query_all_cached(
        SQL, [&](const storage::Statement& row) { return open_conflict_row(account, row); }, account, ids);
}

Result<ArtifactRecord> ArtifactStore::resolve_conflict_scoped(std::string_view conflict_id,
                                                              ArtifactConflictResolution resolution,
                                                              std::string_view resolved_at,
                                                              const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    // Inside the caller's transaction: a step of it.
    if (!m_db.is_autocommit()) {
        auto step = TRY(storage::Savepoint::begin(m_db));
        auto resolved = TRY(resolve_in_transaction(account, conflict_id, resolution, resolved_at));
        TALIX_FAILPOINT("artifacts.resolution_before_commit");
        TRY(step.release());
        return resolved;
    }
    if (auto begun = m_db.exec("BEGIN IMMEDIATE"); !begun) {
        return fail(fmt::format("unable to begin {}: {}", RESOLUTION_LABEL, begun.error()));
    }
    auto resolved = resolve_in_transaction(account, conflict_id, resolution, resolved_at);
    if (!resolved) {
        (void)m_db.exec("ROLLBACK");
        return fail(std::move(resolved).error());
    }
    TALIX_FAILPOINT("artifacts.resolution_before_commit");
    if (auto committed = m_db.exec("COMMIT"); !committed) {
        (void)m_db.exec("ROLLBACK");
        return fail(fmt::format("unable to commit {}: {}", RESOLUTION_LABEL, committed.error()));
    }
    return resolved;
}

Result<ArtifactRecord> ArtifactStore::resolve_in_transaction(std::string_view owner, std::string_view conflict_id,
                                                             ArtifactConflictResolution resolution,
                                                             std::string_view resolved_at) {
    const std::optional<std::string> account = std::string(owner);
    const auto conflicts = TRY(list_conflicts_scoped(account));
    const ArtifactConflict* conflict = nullptr;
    for (const auto& candidate : conflicts) {
        if (candidate.conflict_id == conflict_id) {
            conflict = &candidate;
            break;
        }
    }
    if (!conflict) return fail("artifact conflict was not found for the active account");
    if (conflict->status != "open") return fail("artifact conflict has already been resolved");
    const auto stored = TRY(read_scoped(conflict->artifact_id, account));
    if (!stored) return fail("conflicted artifact was not found");

    ArtifactRecord candidate;
    if (resolution == ArtifactConflictResolution::keep_current) {
        candidate = *stored;
    } else {
        if (!conflict->incoming_record) return fail("artifact conflict has no retained incoming candidate");
        if (!conflict->incoming_record->owner_account_ref || *conflict->incoming_record->owner_account_ref != owner) {
            return fail("artifact conflict candidate owner binding is invalid");
        }
        candidate = *conflict->incoming_record;
    }
    candidate.revision = std::max(stored->revision, conflict->incoming_revision) + 1;
    candidate.created_at = stored->created_at;
    candidate.updated_at = resolved_at;
    candidate.conflict_state = std::string(CLEAN);
    candidate.content_hash = TRY(record_hash(candidate));
    TRY(persist_owned(owner, candidate));

    TRY(m_db.execute(
        "UPDATE artifact_conflicts SET status = 'resolved', resolution = ?3, resolved_at = ?4 WHERE "
        "owner_account_ref = ?1 AND conflict_id = ?2 AND status = 'open'",
        std::string(owner), std::string(conflict_id), std::string(resolution_label(resolution)),
        std::string(resolved_at)));
    if (m_db.changes() != 1) return fail("artifact conflict changed before the resolution could be committed");

    const auto read_back = TRY(read_scoped(candidate.artifact_id, account));
    if (!read_back) return fail("resolved artifact was not found");
    return *read_back;
}

}  // namespace talix::artifacts
