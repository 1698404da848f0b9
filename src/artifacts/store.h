// An open artifact store: one connection to the workspace database (foreign
// keys on, 5 s busy time-out, write-ahead log, artifact schema applied) and
// the canonical blob root beside it. Opened for the work at hand and dropped
// when it ends (the connection is kept for the next store); holds no lock. Writes run in immediate transactions; blob
// operations commit statement by statement. One thread at a time.
//
// Operations ending in `_scoped` take the owner account reference last and
// check it themselves; those ending in `_owned` take one their caller checked.
// Records the paired phone sent are stored with their free text sealed and
// opened as they are read (artifacts/sealing.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/blob_types.h"
#include "artifacts/record.h"
#include "artifacts/sealing.h"
#include "artifacts/workspace_files.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "storage/sqlite.h"

namespace talix::artifacts {

inline constexpr std::string_view ACCOUNT_REQUIRED = "artifact operation requires an authenticated Corvantis account";

struct ArtifactConflict {
    std::string conflict_id{};
    std::string artifact_id{};
    std::int64_t incoming_revision = 0;
    std::string existing_hash{};
    std::string incoming_hash{};
    std::string winner_hash{};
    std::string rule{};
    std::string created_at{};
    std::string status{};
    std::optional<std::string> resolution{};
    std::optional<std::string> resolved_at{};
    std::optional<ArtifactRecord> incoming_record{};
    std::optional<std::string> owner_account_ref{};
};
[[nodiscard]] json::Ordered conflict_to_ordered(const ArtifactConflict& conflict);

// How a conflict is closed: the stored record kept, or the incoming record
// the conflict retained applied; either way as a new revision above both.
// Read as a string or as a one-key object whose value is null.
enum class ArtifactConflictResolution {
    keep_current,
    apply_incoming_as_new_revision,
};
const dispatcher::EnumTable& enum_table(const ArtifactConflictResolution*);
void from_json(const json::Value& value, ArtifactConflictResolution& out);
// "keep-current" or "apply-incoming-as-new-revision", as the row stores it.
[[nodiscard]] std::string_view resolution_label(ArtifactConflictResolution resolution);

struct ArtifactWriteRequest {
    ArtifactRecord record{};
    std::optional<std::int64_t> expected_revision{};
    std::optional<std::string> expected_content_hash{};
};
const dispatcher::RecordTable& record_table(const ArtifactWriteRequest*);

struct ArtifactWriteOutcome {
    bool applied = false;
    bool idempotent = false;
    std::optional<std::string> conflict_id{};
    ArtifactRecord record{};
};
const dispatcher::RecordTable& record_table(const ArtifactWriteOutcome*);

// True when `incoming` wins over `current` (rule "revision-hash-order").
[[nodiscard]] bool deterministic_winner(const ArtifactRecord& current, const ArtifactRecord& incoming);

// "conflict.artifact." and the first 24 hex digits of the SHA-256 of
// "<artifact id>:<incoming revision>:<existing hash>:<incoming hash>".
[[nodiscard]] std::string conflict_id(std::string_view artifact_id, std::int64_t incoming_revision,
                                      std::string_view existing_hash, std::string_view incoming_hash);

// The 18 record columns in the order row_to_record reads them.
inline constexpr std::string_view RECORD_COLUMNS =
    "artifact_id, kind, title, project_id, tags_json, document_type, blocks_json, provenance_json, "
    "authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state, created_at, "
    "updated_at, owner_account_ref";
inline constexpr std::string_view CONFLICT_COLUMNS =
    "conflict_id, artifact_id, incoming_revision, existing_hash, incoming_hash, winner_hash, rule, created_at, "
    "status, resolution, resolved_at, incoming_record_json, owner_account_ref";

// A row as stored; the sealed columns of a phone record are opened by
// `open` (given the column's name and its stored text).
using ColumnOpener = std::function<Result<std::string>(std::string_view column, std::string stored)>;
[[nodiscard]] Result<ArtifactRecord> opened_row_to_record(const storage::Statement& row, const ColumnOpener& open);
[[nodiscard]] Result<ArtifactConflict> opened_row_to_conflict(const storage::Statement& row, const ColumnOpener& open);
// A row whose columns are all clear (a sealed one is an error).
[[nodiscard]] Result<ArtifactRecord> row_to_record(const storage::Statement& row);
[[nodiscard]] Result<ArtifactConflict> row_to_conflict(const storage::Statement& row);

// Where a page of records ends: the place of its last record in the order
// newest first by creation (then by id, descending). Neither changes once a
// record is stored, so a record keeps its place when it is written again.
struct ArtifactRecordPlace {
    std::string created_at{};
    std::string artifact_id{};
    friend bool operator==(const ArtifactRecordPlace&, const ArtifactRecordPlace&) = default;
};

// One page of records and whether more follow it.
struct ArtifactRecordPage {
    std::vector<ArtifactRecord> records{};
    bool has_more = false;
};

class ArtifactStore {
public:
    [[nodiscard]] static Result<ArtifactStore> open(const std::filesystem::path& database_path,
                                                    const std::filesystem::path& blob_root);
    // On a connection the caller opened to the same database (foreign keys
    // on, as open sets them), which the store takes over.
    [[nodiscard]] static Result<ArtifactStore> open_on(storage::Connection db,
                                                       const std::filesystem::path& blob_root);

    ArtifactStore(ArtifactStore&&) noexcept = default;
    ArtifactStore& operator=(ArtifactStore&&) noexcept = default;

    storage::Connection& connection() noexcept { return m_db; }
    const std::filesystem::path& blob_root() const noexcept { return m_blob_root; }
    ArtifactSealKeys& seal_keys() noexcept { return *m_seal; }

    // ---- records
    [[nodiscard]] Result<std::vector<ArtifactRecord>> list_scoped(bool include_tombstones,
                                                                  const std::optional<std::string>& owner);
    // Up to `limit` records after `after` (from the newest when none),
    // tombstoned ones included; only these rows are opened.
    [[nodiscard]] Result<ArtifactRecordPage> list_page_scoped(const std::optional<ArtifactRecordPlace>& after,
                                                              std::size_t limit,
                                                              const std::optional<std::string>& owner);
    [[nodiscard]] Result<std::optional<ArtifactRecord>> read_scoped(std::string_view artifact_id,
                                                                    const std::optional<std::string>& owner);
    // The writes below commit in their own immediate transaction, or, when
    // the connection is already inside one, as a savepoint of it.
    [[nodiscard]] Result<ArtifactWriteOutcome> write_scoped(ArtifactWriteRequest request,
                                                            const std::optional<std::string>& owner);
    [[nodiscard]] Result<ArtifactWriteOutcome> tombstone_scoped(std::string_view artifact_id,
                                                                std::int64_t expected_revision,
                                                                std::string_view updated_at,
                                                                const std::optional<std::string>& owner);
    // Inside the caller's transaction.
    [[nodiscard]] Result<void> persist_owned(std::string_view owner, const ArtifactRecord& record);
    [[nodiscard]] Result<ArtifactWriteOutcome> conflict_owned(std::string_view owner, const ArtifactRecord& current,
                                                              const ArtifactRecord& incoming, std::string_view rule,
                                                              bool incoming_wins);
    [[nodiscard]] Result<void> mark_conflicted_owned(std::string_view owner, std::string_view artifact_id);
    // Every conflict of the owner, open and resolved, newest first (then by id).
    [[nodiscard]] Result<std::vector<ArtifactConflict>> list_conflicts_scoped(const std::optional<std::string>& owner);
    // The same order, only the conflicts of these records.
    [[nodiscard]] Result<std::vector<ArtifactConflict>> list_conflicts_of_scoped(
        const std::vector<std::string>& artifact_ids, const std::optional<std::string>& owner);
    // Closes one open conflict with a new revision above both sides, in one
    // immediate transaction (or a savepoint of the caller's); the record as
    // stored afterwards.
    [[nodiscard]] Result<ArtifactRecord> resolve_conflict_scoped(std::string_view conflict_id,
                                                                 ArtifactConflictResolution resolution,
                                                                 std::string_view resolved_at,
                                                                 const std::optional<std::string>& owner);

    // ---- blobs
    [[nodiscard]] Result<BlobResumeState> accept_blob_manifest_scoped(const BlobManifest& manifest,
                                                                      const std::optional<std::string>& owner);
    [[nodiscard]] Result<BlobResumeState> put_blob_chunk_scoped(std::string_view blob_id, std::uint64_t index,
                                                                std::string_view bytes,
                                                                const std::optional<std::string>& owner);
    // The put without the trailing resume state: the chunk is checked,
    // stored and indexed exactly as by put_blob_chunk_scoped. For an
    // uploader that stores many chunks and then finalizes, which verifies
    // every stored chunk once.
    [[nodiscard]] Result<void> store_blob_chunk_scoped(std::string_view blob_id, std::uint64_t index,
                                                       std::string_view bytes, const std::optional<std::string>& owner);
    // What is still missing, from the chunk rows and files: a chunk counts
    // when its row agrees with the manifest and its file is a regular file
    // of the right length. No chunk is read here; each was hashed once when
    // it was put, and finalization proves the whole blob.
    [[nodiscard]] Result<BlobResumeState> blob_resume_state_owned(std::string_view owner, std::string_view blob_id);
    [[nodiscard]] Result<std::vector<ArtifactBlobState>> list_blob_states_scoped(const std::optional<std::string>& owner);
    // The same order, only these blobs.
    [[nodiscard]] Result<std::vector<ArtifactBlobState>> list_blob_states_of_scoped(
        const std::vector<std::string>& blob_ids, const std::optional<std::string>& owner);
    [[nodiscard]] Result<BlobManifest> load_manifest_owned(std::string_view owner, std::string_view blob_id);
    [[nodiscard]] Result<void> discard_blob_scoped(std::string_view blob_id, const std::optional<std::string>& owner);
    [[nodiscard]] Result<std::filesystem::path> secure_blob_directory(std::string_view owner, std::string_view blob_id);
    [[nodiscard]] Result<std::filesystem::path> finalize_blob_scoped(std::string_view blob_id,
                                                                     const std::optional<std::string>& owner);
    [[nodiscard]] Result<void> mark_blob_complete_owned(std::string_view owner, std::string_view blob_id);
    // The manifest's status ("pending", "complete"); none when not announced.
    [[nodiscard]] Result<std::optional<std::string>> blob_status_owned(std::string_view owner,
                                                                       std::string_view blob_id);

    // ---- blobs sent by the paired phone: no per-chunk hashes announced;
    // each chunk carries the hash of its signed chunk message.
    [[nodiscard]] Result<BlobResumeState> accept_continuity_blob_manifest_scoped(
        std::string_view blob_id, std::string_view sha256, std::uint64_t byte_length, std::uint64_t chunk_size,
        std::uint64_t chunk_count, const std::optional<std::string>& file_name,
        const std::optional<std::string>& media_type, const std::optional<std::string>& owner);
    [[nodiscard]] Result<BlobResumeState> put_continuity_blob_chunk_scoped(std::string_view blob_id,
                                                                           std::uint64_t index,
                                                                           std::string_view signed_sha256,
                                                                           std::string_view bytes,
                                                                           const std::optional<std::string>& owner);
    // The same for a caller that has just taken `bytes_sha256`, the SHA-256
    // hex of these very bytes (the phone route signs over it): the bytes are
    // not hashed a second time.
    [[nodiscard]] Result<BlobResumeState> put_continuity_blob_chunk_hashed_scoped(
        std::string_view blob_id, std::uint64_t index, std::string_view signed_sha256, std::string_view bytes,
        std::string_view bytes_sha256, const std::optional<std::string>& owner);
    [[nodiscard]] Result<std::uint64_t> continuity_blob_chunk_offset_scoped(std::string_view blob_id,
                                                                            std::uint64_t index,
                                                                            const std::optional<std::string>& owner);

    // ---- files inside an approved folder (workspace_files.h)
    [[nodiscard]] Result<std::string> read_workspace_file(const WorkspaceScope& scope, std::string_view relative_path);
    [[nodiscard]] Result<std::string> write_workspace_file(const WorkspaceScope& scope, std::string_view relative_path,
                                                           std::string_view bytes,
                                                           const std::optional<std::string>& expected_hash);

private:
    ArtifactStore(storage::Connection db, std::filesystem::path blob_root)
        : m_db(std::move(db)), m_blob_root(std::move(blob_root)), m_seal(std::make_unique<ArtifactSealKeys>()) {}

    // The record or conflict of a row, its sealed columns opened.
    [[nodiscard]] Result<ArtifactRecord> open_record_row(const std::string& owner, const storage::Statement& row);
    [[nodiscard]] Result<ArtifactConflict> open_conflict_row(const std::string& owner, const storage::Statement& row);

    [[nodiscard]] Result<ArtifactRecord> resolve_in_transaction(std::string_view owner, std::string_view conflict_id,
                                                                 ArtifactConflictResolution resolution,
                                                                 std::string_view resolved_at);
    [[nodiscard]] Result<void> record_continuity_chunk_hash(std::string_view owner, std::string_view blob_id,
                                                            std::uint64_t index, std::string_view signed_sha256);
    [[nodiscard]] Result<void> write_checked(const ArtifactRecord& record, const std::string& owner,
                                             const ArtifactWriteRequest& request, ArtifactWriteOutcome& outcome);
    // `digest` is the SHA-256 hex the caller computed of `bytes`.
    [[nodiscard]] Result<void> store_chunk_owned(std::string_view owner, std::string_view blob_id,
                                                 std::uint64_t index, std::string_view bytes, std::string_view digest);
    [[nodiscard]] Result<void> assemble(std::string_view owner, std::string_view blob_id,
                                        const BlobManifest& manifest, const std::filesystem::path& blob_dir,
                                        UniqueFd out, const std::filesystem::path& temporary,
                                        const std::filesystem::path& target);

    storage::Connection m_db;
    std::filesystem::path m_blob_root;
    std::unique_ptr<ArtifactSealKeys> m_seal;
};

// The placeholder of chunk `index` of a phone-announced blob until its real
// hash arrives: the SHA-256 hex of "continuity.pending-chunk.v1", a zero
// byte, the blob id, a zero byte and the index in decimal.
[[nodiscard]] std::string continuity_pending_chunk_hash(std::string_view blob_id, std::uint64_t index);

// Writes `bytes` (whose SHA-256 hex is `digest`) at `path` when nothing is
// there, or proves the regular file that is: it must hold exactly bytes
// with `digest`.
[[nodiscard]] Result<void> ensure_blob_file_matches_or_write(const std::filesystem::path& blob_dir,
                                                             const std::filesystem::path& path, std::string_view bytes,
                                                             std::string_view digest);

// The account gate of every `_scoped` operation: the reference, unchanged.
[[nodiscard]] Result<std::string> scoped_owner(const std::optional<std::string>& owner);

}  // namespace talix::artifacts
