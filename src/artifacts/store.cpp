#include "artifacts/store.h"

#include <fmt/format.h>

#include "artifacts/file_primitives.h"
#include "artifacts/migrations.h"
#include "base/unicode.h"

namespace talix::artifacts {

namespace fs = std::filesystem;
using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const ArtifactWriteRequest*) {
    using W = ArtifactWriteRequest;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&W::record>("record", Presence::required),
        field<&W::expected_revision>("expectedRevision", Presence::optional),
        field<&W::expected_content_hash>("expectedContentHash", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactWriteRequest", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ArtifactWriteOutcome*) {
    using O = ArtifactWriteOutcome;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&O::applied>("applied", Presence::required),
        field<&O::idempotent>("idempotent", Presence::required),
        field<&O::conflict_id>("conflictId", Presence::optional),
        field<&O::record>("record", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactWriteOutcome", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

json::Ordered conflict_to_ordered(const ArtifactConflict& c) {
    json::Ordered out = json::Ordered::object();
    out["conflictId"] = c.conflict_id;
    out["artifactId"] = c.artifact_id;
    out["incomingRevision"] = c.incoming_revision;
    out["existingHash"] = c.existing_hash;
    out["incomingHash"] = c.incoming_hash;
    out["winnerHash"] = c.winner_hash;
    out["rule"] = c.rule;
    out["createdAt"] = c.created_at;
    out["status"] = c.status;
    out["resolution"] = json::or_null(c.resolution);
    out["resolvedAt"] = json::or_null(c.resolved_at);
    out["incomingRecord"] = c.incoming_record ? dispatcher::to_ordered(*c.incoming_record) : json::Ordered(nullptr);
    out["ownerAccountRef"] = json::or_null(c.owner_account_ref);
    return out;
}

Result<std::string> scoped_owner(const std::optional<std::string>& owner) {
    if (!owner || unicode::trim_whitespace(*owner).empty()) return fail(std::string(ACCOUNT_REQUIRED));
    TRY(validate_account_ref(*owner));
    return *owner;
}

// ---------------------------------------------------------------- rows

namespace {

template <class T>
Result<T> json_column(const storage::Statement& row, int column) {
    auto read = dispatcher::read_text<T>(row.column_text(column));
    if (!read) return fail(fmt::format("Conversion error from type Text at index: {}, {}", column, read.error()));
    return std::move(*read);
}

}  // namespace

Result<ArtifactRecord> row_to_record(const storage::Statement& row) {
    ArtifactRecord record;
    record.artifact_id = row.column_text(0);
    record.kind = TRY(json_column<ArtifactKind>(row, 1));
    record.title = row.column_text(2);
    record.project_id = row.column_optional_text(3);
    record.tags = TRY(json_column<std::vector<std::string>>(row, 4));
    record.document_type = row.column_optional_text(5);
    record.blocks = TRY(json_column<std::vector<ArtifactBlock>>(row, 6));
    record.provenance = TRY(json_column<ArtifactProvenance>(row, 7));
    record.authoring_agent_id = row.column_optional_text(8);
    record.local_path = row.column_optional_text(9);
    record.blob_id = row.column_optional_text(10);
    record.content_hash = row.column_text(11);
    record.revision = row.column_int64(12);
    record.tombstone = row.column_int64(13) != 0;
    record.conflict_state = row.column_text(14);
    record.created_at = row.column_text(15);
    record.updated_at = row.column_text(16);
    record.owner_account_ref = row.column_optional_text(17);
    return record;
}

Result<ArtifactConflict> row_to_conflict(const storage::Statement& row) {
    ArtifactConflict conflict;
    conflict.conflict_id = row.column_text(0);
    conflict.artifact_id = row.column_text(1);
    conflict.incoming_revision = row.column_int64(2);
    conflict.existing_hash = row.column_text(3);
    conflict.incoming_hash = row.column_text(4);
    conflict.winner_hash = row.column_text(5);
    conflict.rule = row.column_text(6);
    conflict.created_at = row.column_text(7);
    conflict.status = row.column_text(8);
    conflict.resolution = row.column_optional_text(9);
    conflict.resolved_at = row.column_optional_text(10);
    if (!row.is_null(11)) conflict.incoming_record = TRY(json_column<ArtifactRecord>(row, 11));
    conflict.owner_account_ref = row.column_text(12);
    return conflict;
}

// ---------------------------------------------------------------- opening

Result<ArtifactStore> ArtifactStore::open(const fs::path& database_path, const fs::path& blob_root) {
    auto db = TRY(storage::Connection::open(database_path.string()));
    TRY(db.apply_recipe());
    TRY(migrations::apply(db));
    fs::path root = TRY(canonical_directory_without_symlink(blob_root));
    return ArtifactStore(std::move(db), std::move(root));
}

}  // namespace talix::artifacts
