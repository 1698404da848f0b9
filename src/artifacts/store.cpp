#include "artifacts/store.h"

#include <fmt/format.h>

#include "artifacts/file_primitives.h"
#include "artifacts/migrations.h"
#include "base/unicode.h"
#include "dispatcher/record_stream.h"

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

// Read in one pass, without a value tree first: every listing reads three
// such columns a record.
template <class T>
Result<T> json_text(const std::string& text, int column) {
    auto read = dispatcher::read_stream_text<T>(text);
    if (!read) return fail(fmt::format("Conversion error from type Text at index: {}, {}", column, read.error()));
    return std::move(*read);
}

template <class T>
Result<T> json_column(const storage::Statement& row, int column) {
    return json_text<T>(row.column_text(column), column);
}

}  // namespace

Result<ArtifactRecord> opened_row_to_record(const storage::Statement& row, const ColumnOpener& open) {
    ArtifactRecord record;
    record.artifact_id = row.column_text(0);
    record.revision = row.column_int64(12);
    record.owner_account_ref = row.column_optional_text(17);
    // A sealed provenance marks a phone record: its free text is sealed too.
    std::string provenance = row.column_text(7);
    const bool sealed = is_sealed_column(provenance);
    const auto column = [&](int index, std::string_view name) -> Result<std::string> {
        std::string stored = row.column_text(index);
        if (!sealed) return stored;
        return open(name, std::move(stored));
    };
    if (sealed) provenance = TRY(open("provenance", std::move(provenance)));
    record.kind = TRY(json_column<ArtifactKind>(row, 1));
    record.title = TRY(column(2, "title"));
    record.project_id = row.column_optional_text(3);
    record.tags = TRY(json_text<std::vector<std::string>>(TRY(column(4, "tags")), 4));
    record.document_type = row.column_optional_text(5);
    record.blocks = TRY(json_text<std::vector<ArtifactBlock>>(TRY(column(6, "blocks")), 6));
    record.provenance = TRY(json_text<ArtifactProvenance>(provenance, 7));
    record.authoring_agent_id = row.column_optional_text(8);
    record.local_path = row.column_optional_text(9);
    record.blob_id = row.column_optional_text(10);
    record.content_hash = row.column_text(11);
    record.tombstone = row.column_int64(13) != 0;
    record.conflict_state = row.column_text(14);
    record.created_at = row.column_text(15);
    record.updated_at = row.column_text(16);
    return record;
}

namespace {

Result<std::string> refuse_sealed(std::string_view, std::string) {
    return fail("artifact record is sealed and cannot be read here");
}

}  // namespace

Result<ArtifactRecord> row_to_record(const storage::Statement& row) {
    return opened_row_to_record(row, refuse_sealed);
}

Result<ArtifactConflict> row_to_conflict(const storage::Statement& row) {
    return opened_row_to_conflict(row, refuse_sealed);
}

Result<ArtifactConflict> opened_row_to_conflict(const storage::Statement& row, const ColumnOpener& open) {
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
    if (!row.is_null(11)) {
        std::string incoming = row.column_text(11);
        if (is_sealed_column(incoming)) incoming = TRY(open("incomingRecord", std::move(incoming)));
        conflict.incoming_record = TRY(json_text<ArtifactRecord>(incoming, 11));
    }
    conflict.owner_account_ref = row.column_text(12);
    return conflict;
}

Result<ArtifactRecord> ArtifactStore::open_record_row(const std::string& owner, const storage::Statement& row) {
    const std::string artifact_id = row.column_text(0);
    const std::int64_t revision = row.column_int64(12);
    return opened_row_to_record(row, [&](std::string_view column, std::string stored) {
        return m_seal->open(m_db, owner, SealedPlace{RECORD_PLACE, artifact_id, column, revision}, stored);
    });
}

Result<ArtifactConflict> ArtifactStore::open_conflict_row(const std::string& owner, const storage::Statement& row) {
    const std::string conflict_id = row.column_text(0);
    const std::int64_t revision = row.column_int64(2);
    return opened_row_to_conflict(row, [&](std::string_view column, std::string stored) {
        return m_seal->open(m_db, owner, SealedPlace{CONFLICT_PLACE, conflict_id, column, revision}, stored);
    });
}

// ---------------------------------------------------------------- opening

Result<ArtifactStore> ArtifactStore::open(const fs::path& database_path, const fs::path& blob_root) {
    // A kept connection, with the settings of the workspace database's own:
    // a store is opened for every command and every chunk of an upload, and
    // a new connection would parse the whole workspace schema each time.
    auto db = TRY(storage::Connection::open_kept(
        database_path.string(), storage::KeptRecipe{.open = {}, .options = {}, .setup_sql = {}}));
    return open_on(std::move(db), blob_root);
}

Result<ArtifactStore> ArtifactStore::open_on(storage::Connection db, const fs::path& blob_root) {
    TRY(migrations::apply(db));
    fs::path root = TRY(canonical_directory_without_symlink(blob_root));
    return ArtifactStore(std::move(db), std::move(root));
}

}  // namespace talix::artifacts
