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
