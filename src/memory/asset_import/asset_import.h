// Filing one scanned non-markdown file as a knowledge asset, keyed by the
// SHA-256 of its bytes: the file side (no-follow, non-blocking opens whose
// real place is checked under the chosen root, the hash pass, the re-read of
// the chunks the artifact store lacks) and the asset's memory record in the
// account's ledger. Runs on the caller's thread inside the caller's account
// gate; takes no lock. Every opened file is closed on every path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/store.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "memory/asset_import/sniff.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/store.h"
#include "memory/types/record.h"

namespace talix::artifacts {
class ArtifactStore;
}

namespace talix::memory::asset_import {

using folder_import::PendingAsset;

inline constexpr std::uint64_t CHUNK_SIZE = 4'194'304;
inline constexpr std::string_view SOURCE_KIND = "knowledge_folder_asset_import";
// The reason a file whose bytes match an asset the user deleted is skipped.
inline constexpr std::string_view DELETED_ASSET_REASON =
    "an asset with these bytes was deleted from memory; it is not filed again";

struct ImportedAsset {
    std::string memory_id;
    std::string artifact_id;
    std::string blob_id;
    std::string sha256;
    std::uint64_t byte_length = 0;
    bool applied = false;
};

// The four identifiers of the bytes whose lower-case hex SHA-256 is `sha256`.
struct AssetIds {
    std::string blob_id;      // "blob.talix.asset.<hash>"
    std::string artifact_id;  // "file.talix.asset.<hash>"
    std::string memory_id;    // "memory.asset.<hash>"
    std::string event_id;     // "event.asset.<hash>"
};
[[nodiscard]] AssetIds asset_ids(std::string_view sha256);

// Read-only, no-follow, non-blocking: "unreadable" when the open or its
// status fails, "import source changed type" for anything but a regular file.
[[nodiscard]] Result<UniqueFd> open_regular_file_no_follow(const std::filesystem::path& path);

// Fills the buffer until full or end of file: the count, or "unreadable".
[[nodiscard]] Result<std::size_t> read_full(int fd, std::span<char> buffer);

// What one read of the file gave: the whole hash, each 4 MiB chunk's hash,
// the first 64 KiB for sniffing and the size read.
struct AssetDigest {
    std::string sha256;
    std::vector<std::string> chunk_hashes;
    std::string header;
    std::uint64_t byte_length = 0;
};

// The hash pass: opens the asset, checks that the open file really lies
// under `canonical_root` ("path escaped selected root"; a parent swapped
// for a link would lead elsewhere), and reads it once against the size the
// scan listed.
[[nodiscard]] Result<AssetDigest> hash_asset(const std::filesystem::path& canonical_root, const PendingAsset& asset);

// The upload pass's file side: reopens the asset under the same check and
// reads its `chunk_count` chunks in order, handing each chunk whose index
// is in `missing` to `store_chunk`; nothing past the last chunk is read.
using ChunkSink = std::function<Result<void>(std::uint64_t index, std::string_view bytes)>;
[[nodiscard]] Result<void> reread_missing_chunks(const std::filesystem::path& canonical_root,
                                                 const PendingAsset& asset, std::uint64_t chunk_count,
                                                 const std::vector<std::uint64_t>& missing,
                                                 const ChunkSink& store_chunk);

// The asset's index record in the ledger (kind asset, standard). Pure.
[[nodiscard]] types::MemoryRecord asset_memory_record(std::string_view memory_id, std::string_view artifact_id,
                                                      std::string_view blob_id, const PendingAsset& asset,
                                                      std::string_view sha256, std::uint64_t byte_length,
                                                      const std::optional<Dimensions>& dimensions,
                                                      std::string_view source_root, std::string_view account_ref,
                                                      std::string_view device_id, std::string_view now);

// Writes the record unless one with its id exists: `applied` false for a
// live one; a tombstoned one (the user deleted the asset) is not revived
// and fails with DELETED_ASSET_REASON, which the import lists as a skip.
[[nodiscard]] Result<ImportedAsset> file_asset_memory_record(ledger::MemoryStore& store,
                                                             types::MemoryRecord record, const AssetIds& ids,
                                                             std::string_view sha256, std::uint64_t byte_length);

// The artifact record that points to an asset's blob (kind by class, tags
// "asset" and "asset.<class>", the scan's facts as provenance metadata),
// with its content hash. Pure.
[[nodiscard]] Result<artifacts::ArtifactRecord> asset_artifact_record(const AssetIds& ids, const PendingAsset& asset,
                                                                      std::string_view sha256,
                                                                      std::uint64_t byte_length,
                                                                      std::string_view source_root,
                                                                      std::string_view account_ref,
                                                                      std::string_view now);

// The file work of filing an asset, which needs no account session: the
// hash pass, the blob manifest announced to the artifact store, a re-read
// that uploads only the chunks the store lacks, and the blob finalized. The
// blob is staged: nothing refers to it until publish_staged_asset writes
// its records. `fresh_blob` tells that the manifest was new, so a caller
// that gives the import up may discard the blob again.
struct StagedAsset {
    AssetDigest digest;
    AssetIds ids;
    bool fresh_blob = false;
};
[[nodiscard]] Result<StagedAsset> stage_asset(artifacts::ArtifactStore& store, std::string_view owner_account_ref,
                                              const std::filesystem::path& canonical_root,
                                              const PendingAsset& asset);

// The publishing of a staged asset, quick and run inside the account
// session: the artifact record and then the memory record, each written
// only when absent.
[[nodiscard]] Result<ImportedAsset> publish_staged_asset(ledger::MemoryStore& memory,
                                                         artifacts::ArtifactStore& store,
                                                         std::string_view owner_account_ref,
                                                         std::string_view device_id, const StagedAsset& staged,
                                                         const PendingAsset& asset, std::string_view source_root,
                                                         std::string_view now);

// Files one scanned asset (stage_asset, then publish_staged_asset): the hash pass; the blob manifest announced to
// the artifact store; a re-read that uploads only the chunks the store
// lacks; the blob finalized; the artifact record and then the memory
// record written only when absent. Each step is durable before the next,
// so an import stopped anywhere resumes where it stopped. `canonical_root`
// is the root the scan walked: every open of the file must lie under it.
// Every failure is a sentence the folder import lists as the asset's skip
// reason; every opened file is closed.
[[nodiscard]] Result<ImportedAsset> import_asset(ledger::MemoryStore& memory, artifacts::ArtifactStore& store,
                                                 std::string_view owner_account_ref, std::string_view device_id,
                                                 const std::filesystem::path& canonical_root,
                                                 const PendingAsset& asset, std::string_view source_root,
                                                 std::string_view now);

// Tombstones, in order, every live artifact the record names by
// "artifact:" evidence (missing and already tombstoned ones are skipped;
// blobs stay). Returns the ids tombstoned; the first error ends it, with
// the earlier tombstones kept.
[[nodiscard]] Result<std::vector<std::string>> tombstone_asset_artifacts(artifacts::ArtifactStore& store,
                                                                         std::string_view owner_account_ref,
                                                                         const types::MemoryRecord& record,
                                                                         std::string_view now);

// The artifact ids named by the record's "artifact:" evidence, in order
// (exactly "artifact:" names the empty id); other evidence is ignored.
[[nodiscard]] std::vector<std::string> artifact_ids_from_evidence(const types::MemoryRecord& record);

namespace testing {
// Called before each open of an asset, with "hash" or "upload" and the
// relative path, so a test can change the file between the passes.
using RaceHook = std::function<void(std::string_view pass, std::string_view relative_path)>;
void set_race_hook(RaceHook hook);
}  // namespace testing

}  // namespace talix::memory::asset_import
