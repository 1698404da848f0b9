#include "artifacts/blob_types.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::artifacts {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const BlobManifest*) {
    using M = BlobManifest;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&M::blob_id>("blobId", Presence::required),
        field<&M::sha256>("sha256", Presence::required),
        field<&M::byte_length>("byteLength", Presence::required),
        field<&M::chunk_size>("chunkSize", Presence::required),
        field<&M::chunk_hashes>("chunkHashes", Presence::required),
        field<&M::file_name>("fileName", Presence::optional),
        field<&M::media_type>("mediaType", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"BlobManifest", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, BlobManifest& out) { out = dispatcher::read_or_throw<BlobManifest>(value); }

const dispatcher::RecordTable& record_table(const BlobResumeState*) {
    using S = BlobResumeState;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&S::blob_id>("blobId", Presence::required),
        field<&S::missing_chunk_indexes>("missingChunkIndexes", Presence::required),
        field<&S::complete>("complete", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"BlobResumeState", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ArtifactBlobState*) {
    using S = ArtifactBlobState;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&S::blob_id>("blobId", Presence::required),
        field<&S::sha256>("sha256", Presence::required),
        field<&S::byte_length>("byteLength", Presence::required),
        field<&S::chunk_count>("chunkCount", Presence::required),
        field<&S::status>("status", Presence::required),
        field<&S::transport>("transport", Presence::required),
        field<&S::updated_at>("updatedAt", Presence::required),
        field<&S::owner_account_ref>("ownerAccountRef", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactBlobState", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

namespace {

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_blob_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

}  // namespace

Result<void> validate_blob_id(std::string_view blob_id) {
    const auto invalid = [] { return fail("blob manifest id is invalid"); };
    if (blob_id.size() > MAX_BLOB_ID_BYTES || unicode::trim_whitespace(blob_id).empty() || blob_id == "." ||
        blob_id == "..") {
        return invalid();
    }
    for (const char c : blob_id) {
        if (!is_blob_id_byte(c)) return invalid();
    }
    return {};
}

Result<void> validate_manifest(const BlobManifest& manifest) {
    TRY(validate_blob_id(manifest.blob_id));
    if (manifest.byte_length > MAX_BLOB_BYTES) return fail("blob manifest byte length exceeds the per-blob limit");
    if (manifest.chunk_size > MAX_CHUNK_BYTES) return fail("blob manifest chunk size exceeds the per-chunk limit");
    if (manifest.chunk_hashes.size() > MAX_CHUNK_COUNT) {
        return fail("blob manifest chunk count exceeds the per-blob limit");
    }
    bool valid = is_lower_hex_digest(manifest.sha256) && manifest.byte_length != 0 && manifest.chunk_size != 0 &&
                 !manifest.chunk_hashes.empty();
    for (const auto& hash : manifest.chunk_hashes) valid = valid && is_lower_hex_digest(hash);
    if (!valid) return fail("blob manifest is incomplete or invalid");
    if (manifest.chunk_hashes.size() != (manifest.byte_length - 1) / manifest.chunk_size + 1) {
        return fail("blob manifest chunk count does not match byte length");
    }
    return {};
}

Result<std::string> manifest_to_json(const BlobManifest& manifest) { return dispatcher::write_text(manifest); }

Result<BlobManifest> manifest_from_json(std::string_view text) { return dispatcher::read_text<BlobManifest>(text); }

std::string chunk_file_name(std::uint64_t index) { return fmt::format("{:08}.chunk", index); }

Result<std::uint64_t> expected_chunk_length(const BlobManifest& manifest, std::uint64_t index) {
    if (index >= manifest.chunk_hashes.size()) return fail("blob chunk index is outside the manifest");
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(index, manifest.chunk_size, &offset)) return fail("blob chunk offset overflowed");
    if (offset >= manifest.byte_length) return fail("blob chunk index is outside the manifest");
    const std::uint64_t rest = manifest.byte_length - offset;
    return rest < manifest.chunk_size ? rest : manifest.chunk_size;
}

}  // namespace talix::artifacts
