// The artifact store's commands for the interface: one record, the snapshot
// of what the signed-in account holds in the store (with the receipts of the
// artifact events queued for the phone), blob upload, the account's files
// area, and the file import that binds one verified blob to one record.
// Each command initialises the workspace and opens its own connections and
// store. The reads and the import hold the account-authority transition lock
// to their end; the three blob commands hold it only while they capture and
// while they check the authority lease, so a chunk write never holds it.
// Built once at start-up; the commands run on the blocking pool (reads) or
// the artifacts lane (writes, in order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/blob_types.h"
#include "artifacts/store.h"
#include "artifacts/sync_receipt.h"
#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"

namespace talix::artifacts::commands {

// What begin_artifact_file_import hands the interface and every later
// import step sends back: the account and authority revision it began
// under, and the blob and artifact it binds.
struct ArtifactImportAuthorityContract {
    std::string account_ref{};
    std::int64_t authority_revision = 0;
    std::string blob_id{};
    std::string artifact_id{};
    friend bool operator==(const ArtifactImportAuthorityContract&, const ArtifactImportAuthorityContract&) = default;
};
const dispatcher::RecordTable& record_table(const ArtifactImportAuthorityContract*);
void from_json(const json::Value& value, ArtifactImportAuthorityContract& out);

using ByteArray = std::vector<std::uint8_t>;

// What the snapshot holds: tombstoned records and resolved conflicts
// included, the outbox newest first.
struct ArtifactSnapshot {
    std::vector<ArtifactRecord> records;
    std::vector<ArtifactConflict> conflicts;
    std::vector<ArtifactBlobState> blobs;
    std::vector<ArtifactSyncReceipt> outbox;
};

// The four lists, read under the signed-in account's authority.
[[nodiscard]] Result<ArtifactSnapshot> read_artifact_snapshot_lists();
// {"records", "conflicts", "blobs", "outbox"} as a value tree; and the same
// written as its compact text, nothing when a text in it is not UTF-8.
[[nodiscard]] json::Ordered snapshot_tree(const ArtifactSnapshot& snapshot);
[[nodiscard]] std::optional<std::string> snapshot_text(const ArtifactSnapshot& snapshot);
// The snapshot, answered as its written text (json::written_text_of).
[[nodiscard]] Result<json::Ordered> read_artifact_snapshot();

// One page of the snapshot for the Artifacts view: up to `limit` records
// (50 when absent, 1 to 200), newest first by creation then by id, from the
// start or after the position `cursor` names; with them only the conflicts,
// blob states and outbox receipts of those records. A record keeps its place
// when it is written again, so walking the pages meets every record that was
// stored before the walk began exactly once, whatever is written meanwhile.
inline constexpr std::uint64_t ARTIFACT_PAGE_DEFAULT_LIMIT = 50;
inline constexpr std::uint64_t ARTIFACT_PAGE_MAX_LIMIT = 200;
inline constexpr std::string_view ARTIFACT_PAGE_LIMIT_REFUSED = "The artifact page size must be between 1 and 200.";
inline constexpr std::string_view ARTIFACT_PAGE_PLACE_TOO_LONG =
    "The artifact list cannot be read past a record whose id or creation time is too long.";
struct ArtifactSnapshotPage {
    ArtifactSnapshot lists;
    bool has_more = false;
    std::optional<std::string> next_cursor;
};
[[nodiscard]] Result<ArtifactSnapshotPage> read_artifact_snapshot_page_lists(std::optional<std::uint64_t> limit,
                                                                             std::optional<std::string> cursor);
// {"records", "conflicts", "blobs", "outbox", "hasMore", "nextCursor"}, the
// position null on the last page; answered as its written text.
[[nodiscard]] Result<json::Ordered> read_artifact_snapshot_page(std::optional<std::uint64_t> limit,
                                                                std::optional<std::string> cursor);
[[nodiscard]] Result<json::Ordered> read_artifact_record(std::string artifact_id);
[[nodiscard]] Result<json::Ordered> accept_artifact_blob_manifest(BlobManifest manifest);
[[nodiscard]] Result<json::Ordered> put_artifact_blob_chunk(std::string blob_id, std::uint64_t index, ByteArray bytes);
[[nodiscard]] Result<json::Ordered> finalize_artifact_blob(std::string blob_id);
[[nodiscard]] Result<json::Ordered> read_artifact_workspace_file(std::string relative_path);
[[nodiscard]] Result<std::string> write_artifact_workspace_file(std::string relative_path, ByteArray bytes,
                                                                std::optional<std::string> expected_hash);

[[nodiscard]] Result<json::Ordered> begin_artifact_file_import(BlobManifest manifest, std::string artifact_id);
[[nodiscard]] Result<json::Ordered> put_artifact_file_import_chunk(ArtifactImportAuthorityContract scope,
                                                                   std::uint64_t index, ByteArray bytes);
[[nodiscard]] Result<json::Ordered> finalize_artifact_file_import(ArtifactImportAuthorityContract scope);
[[nodiscard]] Result<json::Ordered> commit_artifact_file_import(ArtifactImportAuthorityContract scope,
                                                                ArtifactWriteRequest request);

dispatcher::CommandTable command_table();

}  // namespace talix::artifacts::commands
