#include "memory/asset_import/asset_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "memory/cipher/plaintext_boundary.h"
#include "memory/folder_import/content_screen.h"
#include "memory/ledger/reads.h"

namespace talix::memory::asset_import {

namespace fs = std::filesystem;

namespace {

testing::RaceHook& race_hook() {
    static testing::RaceHook hook;
    return hook;
}

std::string hex_digest(const crypto::Sha256Digest& digest) {
    return crypto::hex_lower(crypto::ByteView(digest.data(), digest.size()));
}

// The asset opened for one pass, refused unless the open file lies under
// the root the scan walked.
Result<UniqueFd> open_asset(const fs::path& canonical_root, const PendingAsset& asset, std::string_view pass) {
    if (auto& hook = race_hook()) hook(pass, asset.relative_path);
    UniqueFd fd = TRY(open_regular_file_no_follow(asset.path));
    const auto real = folder_import::descriptor_path(fd.get());
    if (!real) return fail("unreadable");
    if (!folder_import::path_is_under(canonical_root, *real)) return fail("path escaped selected root");
    return fd;
}

std::size_t buffer_size(std::uint64_t byte_length) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(byte_length, 1, CHUNK_SIZE));
}

}  // namespace

AssetIds asset_ids(std::string_view sha256) {
    const std::string hash(sha256);
    return AssetIds{.blob_id = "blob.talix.asset." + hash,
                    .artifact_id = "file.talix.asset." + hash,
                    .memory_id = "memory.asset." + hash,
                    .event_id = "event.asset." + hash};
}

Result<UniqueFd> open_regular_file_no_follow(const fs::path& path) {
    // Non-blocking, so a FIFO in the file's place cannot stall the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail("unreadable");
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail("unreadable");
    if (!S_ISREG(status.st_mode)) return fail("import source changed type");
    return fd;
}

Result<std::size_t> read_full(int fd, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("unreadable");
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

Result<AssetDigest> hash_asset(const fs::path& canonical_root, const PendingAsset& asset) {
    UniqueFd fd = TRY(open_asset(canonical_root, asset, "hash"));
    std::string buffer(buffer_size(asset.byte_length), '\0');
    crypto::Sha256 whole;
    AssetDigest digest;
    // Text is screened in the same read that is hashed, so the bytes the
    // store later verifies against this hash are the bytes screened.
    const bool text = folder_import::is_text_media_type(asset.media_type);
    folder_import::CredentialScreen screen;
    for (;;) {
        const std::size_t got = TRY(read_full(fd.get(), buffer));
        if (got == 0) break;
        const std::string_view chunk(buffer.data(), got);
        if (text) {
            screen.feed(chunk);
            if (screen.found()) return fail(std::string(folder_import::CONTENT_CREDENTIAL_REASON));
        }
        whole.update(chunk);
        digest.chunk_hashes.push_back(crypto::sha256_hex(chunk));
        if (digest.header.size() < SNIFF_HEADER_BYTES) {
            digest.header.append(chunk.substr(0, SNIFF_HEADER_BYTES - digest.header.size()));
        }
        digest.byte_length += got;
        if (digest.byte_length > asset.byte_length) return fail("file grew while it was being imported");
    }
    fd.reset();
    if (text && screen.finish()) return fail(std::string(folder_import::CONTENT_CREDENTIAL_REASON));
    if (digest.byte_length != asset.byte_length) return fail("file changed size while it was being imported");
    if (asset.byte_length == 0) return fail("empty file has no content to store");
    digest.sha256 = hex_digest(whole.finish());
    return digest;
}

Result<void> reread_missing_chunks(const fs::path& canonical_root, const PendingAsset& asset,
                                   std::uint64_t chunk_count, const std::vector<std::uint64_t>& missing,
                                   const ChunkSink& store_chunk) {
    UniqueFd fd = TRY(open_asset(canonical_root, asset, "upload"));
    std::string buffer(buffer_size(asset.byte_length), '\0');
    std::uint64_t total = 0;
    for (std::uint64_t index = 0; index < chunk_count; ++index) {
        // The last chunk is read only as far as the scanned size reaches.
        const std::uint64_t left = asset.byte_length > total ? asset.byte_length - total : 0;
        const std::size_t want = index + 1 == chunk_count
                                     ? static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 1, buffer.size()))
                                     : buffer.size();
        const std::size_t got = TRY(read_full(fd.get(), std::span<char>(buffer.data(), want)));
        if (got == 0) return fail("file shrank while it was being imported");
        total += got;
        if (std::find(missing.begin(), missing.end(), index) != missing.end()) {
            TRY(store_chunk(index, std::string_view(buffer.data(), got)));
        }
    }
    if (total != asset.byte_length) return fail("file changed size while it was being imported");
    return {};
}

types::MemoryRecord asset_memory_record(std::string_view memory_id, std::string_view artifact_id,
                                        std::string_view blob_id, const PendingAsset& asset, std::string_view sha256,
                                        std::uint64_t byte_length, const std::optional<Dimensions>& dimensions,
                                        std::string_view source_root, std::string_view account_ref,
                                        std::string_view device_id, std::string_view now) {
    const std::string_view class_text = folder_import::asset_class_text(asset.asset_class);
    const bool blank_name = unicode::trim_whitespace(asset.file_name).empty();

    json::Value data = json::Value::object();
    data["type"] = "asset";
    data["assetClass"] = class_text;
    data["mediaType"] = asset.media_type;
    data["fileName"] = asset.file_name;
    data["relativePath"] = asset.relative_path;
    data["sourceRoot"] = source_root;
    data["byteLength"] = byte_length;
    data["sha256"] = sha256;
    data["artifactId"] = artifact_id;
    data["blobId"] = blob_id;
    data["custody"] = "bytes_in_artifact_store_record_is_the_index_entry";
    if (dimensions) {
        data["width"] = dimensions->width;
        data["height"] = dimensions->height;
    }

    std::string markdown =
        "Asset filed into the brain. The bytes live in the TALIX artifact store; this record is the index entry.\n";
    markdown += "\n- File: " + asset.file_name;
    markdown += "\n- Media type: " + asset.media_type;
    markdown += "\n- Size: " + std::to_string(byte_length) + " bytes";
    markdown += "\n- SHA-256: " + std::string(sha256);
    markdown += "\n- Source path: " + asset.relative_path;
    markdown += "\n- Artifact: " + std::string(artifact_id);
    markdown += "\n- Blob: " + std::string(blob_id);
    if (dimensions) {
        markdown += "\n- Dimensions: " + std::to_string(dimensions->width) + "x" + std::to_string(dimensions->height);
    }

    types::MemoryRecord record;
    record.memory_id = memory_id;
    record.kind = types::MemoryKind::asset;
    record.title = folder_import::first_chars(blank_name ? asset.relative_path : asset.file_name,
                                              folder_import::MAX_TITLE_CHARS);
    record.markdown = std::move(markdown);
    record.data = std::move(data);
    record.field_classification = types::MemoryFieldClassification::standard;
    record.tags = {"asset", "asset." + std::string(class_text), "folder_import"};
    record.provenance = types::MemoryProvenance{
        .source_kind = std::string(SOURCE_KIND),
        .source_id = std::string(account_ref),
        .origin_agent_id = std::string("ruvek"),
        .origin_device_id = std::string(device_id),
        .captured_at = std::string(now),
        .evidence_refs = {"artifact:" + std::string(artifact_id), "blob:" + std::string(blob_id)},
    };
    record.confidence = 1.0;
    record.assertion_state = types::MemoryAssertionState::active;
    record.revision = 1;
    record.tombstone = false;
    record.hlc = types::HybridLogicalClock{.wall_time = std::string(now), .counter = 1, .node_id = std::string(device_id)};
    record.origin_device_id = device_id;
    record.event_id = asset_ids(sha256).event_id;
    record.created_at = now;
    record.updated_at = now;
    return record;
}

Result<ImportedAsset> file_asset_memory_record(ledger::MemoryStore& store, types::MemoryRecord record,
                                               const AssetIds& ids, std::string_view sha256,
                                               std::uint64_t byte_length) {
    ImportedAsset imported{.memory_id = ids.memory_id,
                           .artifact_id = ids.artifact_id,
                           .blob_id = ids.blob_id,
                           .sha256 = std::string(sha256),
                           .byte_length = byte_length,
                           .applied = false};
    const auto existing = TRY(ledger::read(store.connection(), ids.memory_id));
    if (existing) {
        // Counting a deleted asset as preserved would tell the user their
        // file was filed while it stays deleted.
        if (existing->tombstone) return fail(std::string(DELETED_ASSET_REASON));
        return imported;
    }
    TRY(cipher::enforce_plaintext_boundary(record));
    const auto outcome = TRY(store.write(std::move(record), 0));
    imported.memory_id = outcome.record.memory_id;
    imported.applied = outcome.applied;
    return imported;
}

std::vector<std::string> artifact_ids_from_evidence(const types::MemoryRecord& record) {
    std::vector<std::string> ids;
    for (const std::string& evidence : record.provenance.evidence_refs) {
        if (evidence.starts_with("artifact:")) ids.push_back(evidence.substr(9));
    }
    return ids;
}

Result<artifacts::ArtifactRecord> asset_artifact_record(const AssetIds& ids, const PendingAsset& asset,
                                                       std::string_view sha256, std::uint64_t byte_length,
                                                       std::string_view source_root, std::string_view account_ref,
                                                       std::string_view now) {
    const std::string_view class_text = folder_import::asset_class_text(asset.asset_class);
    json::Value metadata = json::Value::object();
    metadata["sourceRoot"] = source_root;
    metadata["relativePath"] = asset.relative_path;
    metadata["mediaType"] = asset.media_type;
    metadata["assetClass"] = class_text;
    metadata["byteLength"] = byte_length;
    metadata["sha256"] = sha256;

    artifacts::ArtifactRecord record;
    record.artifact_id = ids.artifact_id;
    record.owner_account_ref = std::string(account_ref);
    record.kind = asset.asset_class == folder_import::AssetClass::image      ? artifacts::ArtifactKind::image
                  : asset.asset_class == folder_import::AssetClass::document ? artifacts::ArtifactKind::document
                                                                             : artifacts::ArtifactKind::file;
    record.title = asset.file_name;
    record.tags = {"asset", "asset." + std::string(class_text)};
    record.document_type = asset.media_type;
    record.provenance = artifacts::ArtifactProvenance{.source_kind = std::string(SOURCE_KIND),
                                                      .source_id = asset.relative_path,
                                                      .source_message_ids = {},
                                                      .metadata = std::move(metadata)};
    record.blob_id = ids.blob_id;
    record.revision = 1;
    record.tombstone = false;
    record.conflict_state = artifacts::clean_conflict_state();
    record.created_at = now;
    record.updated_at = now;
    record.content_hash = TRY(artifacts::record_hash(record));
    return record;
}

Result<StagedAsset> stage_asset(artifacts::ArtifactStore& store, std::string_view owner_account_ref,
                                const fs::path& canonical_root, const PendingAsset& asset) {
    const std::optional<std::string> owner{std::string(owner_account_ref)};
    AssetDigest digest = TRY(hash_asset(canonical_root, asset));
    AssetIds ids = asset_ids(digest.sha256);

    const artifacts::BlobManifest manifest{.blob_id = ids.blob_id,
                                           .sha256 = digest.sha256,
                                           .byte_length = digest.byte_length,
                                           .chunk_size = CHUNK_SIZE,
                                           .chunk_hashes = digest.chunk_hashes,
                                           .file_name = std::nullopt,
                                           .media_type = std::nullopt};
    const artifacts::BlobResumeState state = TRY(store.accept_blob_manifest_scoped(manifest, owner));
    // Every chunk missing and not complete: the manifest is new, so this
    // staging made the blob and may take it back.
    const bool fresh = !state.complete && state.missing_chunk_indexes.size() == manifest.chunk_hashes.size();
    if (!state.complete && !state.missing_chunk_indexes.empty()) {
        // Stored without a resume state after each chunk: the finalization
        // below proves every stored chunk once, where a state per chunk
        // would re-read all earlier chunks each time.
        TRY(reread_missing_chunks(canonical_root, asset, manifest.chunk_hashes.size(), state.missing_chunk_indexes,
                                  [&](std::uint64_t index, std::string_view bytes) -> Result<void> {
                                      return store.store_blob_chunk_scoped(ids.blob_id, index, bytes, owner);
                                  }));
    }
    TRY(store.finalize_blob_scoped(ids.blob_id, owner));
    TALIX_FAILPOINT("asset_import.blob_finalized");
    return StagedAsset{.digest = std::move(digest), .ids = std::move(ids), .fresh_blob = fresh};
}

Result<ImportedAsset> publish_staged_asset(ledger::MemoryStore& memory, artifacts::ArtifactStore& store,
                                           std::string_view owner_account_ref, std::string_view device_id,
                                           const StagedAsset& staged, const PendingAsset& asset,
                                           std::string_view source_root, std::string_view now) {
    const std::optional<std::string> owner{std::string(owner_account_ref)};
    const AssetDigest& digest = staged.digest;
    const AssetIds& ids = staged.ids;
    const auto dimensions = sniff_dimensions(asset.media_type, digest.header);

    const auto existing_artifact = TRY(store.read_scoped(ids.artifact_id, owner));
    if (!existing_artifact) {
        artifacts::ArtifactRecord record = TRY(asset_artifact_record(ids, asset, digest.sha256, digest.byte_length,
                                                                     source_root, owner_account_ref, now));
        TRY(store.write_scoped(artifacts::ArtifactWriteRequest{.record = std::move(record),
                                                               .expected_revision = 0,
                                                               .expected_content_hash = std::nullopt},
                               owner));
    }
    TALIX_FAILPOINT("asset_import.artifact_written");

    types::MemoryRecord record =
        asset_memory_record(ids.memory_id, ids.artifact_id, ids.blob_id, asset, digest.sha256, digest.byte_length,
                            dimensions, source_root, owner_account_ref, device_id, now);
    return file_asset_memory_record(memory, std::move(record), ids, digest.sha256, digest.byte_length);
}

Result<ImportedAsset> import_asset(ledger::MemoryStore& memory, artifacts::ArtifactStore& store,
                                   std::string_view owner_account_ref, std::string_view device_id,
                                   const fs::path& canonical_root, const PendingAsset& asset,
                                   std::string_view source_root, std::string_view now) {
    const StagedAsset staged = TRY(stage_asset(store, owner_account_ref, canonical_root, asset));
    return publish_staged_asset(memory, store, owner_account_ref, device_id, staged, asset, source_root, now);
}

Result<std::vector<std::string>> tombstone_asset_artifacts(artifacts::ArtifactStore& store,
                                                           std::string_view owner_account_ref,
                                                           const types::MemoryRecord& record, std::string_view now) {
    const std::optional<std::string> owner{std::string(owner_account_ref)};
    std::vector<std::string> tombstoned;
    for (const std::string& artifact_id : artifact_ids_from_evidence(record)) {
        const auto current = TRY(store.read_scoped(artifact_id, owner));
        if (!current || current->tombstone) continue;
        const auto outcome = TRY(store.tombstone_scoped(artifact_id, current->revision, now, owner));
        // A record changed in between is kept as a conflict, not tombstoned.
        if (outcome.applied) tombstoned.push_back(artifact_id);
    }
    return tombstoned;
}

namespace testing {
void set_race_hook(RaceHook hook) { race_hook() = std::move(hook); }
}  // namespace testing

}  // namespace talix::memory::asset_import
