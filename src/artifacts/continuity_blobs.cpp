// Blobs the paired phone sends: the manifest without per-chunk hashes, held
// with a placeholder per chunk until each chunk arrives with the hash of its
// signed chunk message; then stored by the local chunk upload.
#include <fmt/format.h>

#include <algorithm>

#include "artifacts/migrations.h"
#include "artifacts/store.h"
#include "base/failpoint.h"

namespace talix::artifacts {

namespace {

constexpr std::string_view SIGNED_HASH_MISMATCH = "blob chunk hash does not match the signed chunk message";
constexpr std::string_view REUSED_INDEX = "blob chunk index was reused with different content";
constexpr std::string_view OUTSIDE = "blob chunk index is outside the manifest";
constexpr std::string_view INTAKE_LABEL = "continuity blob chunk intake";

bool is_lower_hex_sha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Where chunk `index` begins, checked against the manifest's extent.
Result<std::uint64_t> chunk_offset(const BlobManifest& manifest, std::uint64_t index) {
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(index, manifest.chunk_size, &offset)) return fail("blob chunk offset overflowed");
    if (offset >= manifest.byte_length || index >= manifest.chunk_hashes.size()) return fail(std::string(OUTSIDE));
    return offset;
}

}  // namespace

std::string continuity_pending_chunk_hash(std::string_view blob_id, std::uint64_t index) {
    std::string material("continuity.pending-chunk.v1");
    material.push_back('\0');
    material.append(blob_id);
    material.push_back('\0');
    material.append(std::to_string(index));
    return sha256_hex(material);
}

Result<BlobResumeState> ArtifactStore::accept_continuity_blob_manifest_scoped(
    std::string_view blob_id, std::string_view sha256, std::uint64_t byte_length, std::uint64_t chunk_size,
    std::uint64_t chunk_count, const std::optional<std::string>& file_name,
    const std::optional<std::string>& media_type, const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    std::uint64_t span = 0;
    if (chunk_size == 0 || __builtin_add_overflow(byte_length, chunk_size - 1, &span)) {
        return fail("blob manifest size arithmetic overflowed");
    }
    const std::uint64_t expected = std::max<std::uint64_t>(span / chunk_size, 1);
    if (chunk_count != expected) return fail("blob manifest chunk count does not match byte length");

    const auto stored = TRY(m_db.query_one(
        "SELECT manifest_json FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, account, std::string(blob_id)));
    if (stored) {
        // An announcement without a name matches one stored with a name (the
        // phone's manifests were once kept here with theirs).
        const BlobManifest manifest = TRY(manifest_from_json(*stored));
        TRY(validate_manifest(manifest));
        const bool same = manifest.blob_id == blob_id && manifest.sha256 == sha256 &&
                          manifest.byte_length == byte_length && manifest.chunk_size == chunk_size &&
                          manifest.chunk_hashes.size() == chunk_count &&
                          (manifest.file_name == file_name || !file_name) &&
                          manifest.media_type == media_type;
        if (!same) return fail("blob manifest id was reused with different content");
        return blob_resume_state_owned(account, blob_id);
    }

    BlobManifest manifest{.blob_id = std::string(blob_id),
                          .sha256 = std::string(sha256),
                          .byte_length = byte_length,
                          .chunk_size = chunk_size,
                          .chunk_hashes = {},
                          .file_name = file_name,
                          .media_type = media_type};
    // The announced count is the phone's; one placeholder past the store's
    // limit is enough for the acceptance to refuse it by its own rule.
    const std::uint64_t placeholders = std::min<std::uint64_t>(chunk_count, MAX_CHUNK_COUNT + 1);
    manifest.chunk_hashes.reserve(placeholders);
    for (std::uint64_t i = 0; i < placeholders; ++i) {
        manifest.chunk_hashes.push_back(continuity_pending_chunk_hash(blob_id, i));
    }
    return accept_blob_manifest_scoped(manifest, account);
}

Result<BlobResumeState> ArtifactStore::put_continuity_blob_chunk_scoped(std::string_view blob_id, std::uint64_t index,
                                                                        std::string_view signed_sha256,
                                                                        std::string_view bytes,
                                                                        const std::optional<std::string>& owner) {
    TRY(scoped_owner(owner));
    return put_continuity_blob_chunk_hashed_scoped(blob_id, index, signed_sha256, bytes,
                                                   migrations::hex_sha256(bytes), owner);
}

Result<BlobResumeState> ArtifactStore::put_continuity_blob_chunk_hashed_scoped(
    std::string_view blob_id, std::uint64_t index, std::string_view signed_sha256, std::string_view bytes,
    std::string_view bytes_sha256, const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    if (!is_lower_hex_sha256(signed_sha256) || bytes_sha256 != signed_sha256) {
        return fail(std::string(SIGNED_HASH_MISMATCH));
    }
    const BlobManifest manifest = TRY(load_manifest_owned(account, blob_id));
    const std::uint64_t offset = TRY(chunk_offset(manifest, index));
    const std::uint64_t expected = std::min(manifest.chunk_size, manifest.byte_length - offset);
    if (bytes.size() != expected) return fail("blob chunk length does not match manifest");

    const auto stored = TRY(m_db.query_one(
        "SELECT sha256 FROM artifact_blob_chunks WHERE owner_account_ref = ?1 AND blob_id = ?2 AND chunk_index = ?3",
        [](const storage::Statement& row) { return row.column_text(0); }, account, std::string(blob_id), index));
    if (stored && *stored != signed_sha256) return fail(std::string(REUSED_INDEX));
    if (!stored) TRY(record_continuity_chunk_hash(account, blob_id, index, signed_sha256));
    TALIX_FAILPOINT("artifacts.continuity_hash_recorded");
    // The signed hash was just proven to be the bytes' own digest.
    TRY(store_chunk_owned(account, blob_id, index, bytes, signed_sha256));
    return blob_resume_state_owned(account, blob_id);
}

// The read-modify-write of the stored manifest in one immediate transaction:
// two intakes of one blob at once would otherwise each write back the whole
// manifest and drop the other's entry. Inside the caller's transaction (the
// phone route commits a chunk's rows together) it is a savepoint of it.
Result<void> ArtifactStore::record_continuity_chunk_hash(std::string_view owner, std::string_view blob_id,
                                                         std::uint64_t index, std::string_view signed_sha256) {
    const auto record = [&]() -> Result<void> {
        BlobManifest manifest = TRY(load_manifest_owned(owner, blob_id));
        if (index >= manifest.chunk_hashes.size()) return fail(std::string(OUTSIDE));
        std::string& entry = manifest.chunk_hashes[index];
        if (entry != continuity_pending_chunk_hash(blob_id, index) && entry != signed_sha256) {
            return fail(std::string(REUSED_INDEX));
        }
        entry = std::string(signed_sha256);
        TRY(validate_manifest(manifest));
        const std::string text = TRY(manifest_to_json(manifest));
        return m_db.execute(
            "UPDATE artifact_blob_manifests SET manifest_json = ?1, updated_at = ?2 WHERE owner_account_ref = ?3 AND "
            "blob_id = ?4",
            text, now_rfc3339(), std::string(owner), std::string(blob_id));
    };
    if (!m_db.is_autocommit()) {
        auto step = TRY(storage::Savepoint::begin(m_db));
        TRY(record());
        return step.release();
    }
    if (auto begun = m_db.exec("BEGIN IMMEDIATE"); !begun) {
        return fail(fmt::format("unable to begin {}: {}", INTAKE_LABEL, begun.error()));
    }
    auto recorded = record();
    if (!recorded) {
        (void)m_db.exec("ROLLBACK");
        return recorded;
    }
    if (auto committed = m_db.exec("COMMIT"); !committed) {
        (void)m_db.exec("ROLLBACK");
        return fail(fmt::format("unable to commit {}: {}", INTAKE_LABEL, committed.error()));
    }
    return {};
}

Result<std::uint64_t> ArtifactStore::continuity_blob_chunk_offset_scoped(std::string_view blob_id,
                                                                         std::uint64_t index,
                                                                         const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    const BlobManifest manifest = TRY(load_manifest_owned(account, blob_id));
    return chunk_offset(manifest, index);
}

}  // namespace talix::artifacts
