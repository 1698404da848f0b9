// The announced shape of a chunked blob, the resume state every announcement
// and chunk upload answers with, the blob list entry, and the checks of a
// manifest against the store's limits. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::artifacts {

inline constexpr std::uint64_t MAX_BLOB_BYTES = 8'589'934'592;  // 8 GiB
inline constexpr std::uint64_t MAX_CHUNK_BYTES = 8'388'608;     // 8 MiB
inline constexpr std::uint64_t MAX_CHUNK_COUNT = 16'384;
inline constexpr std::size_t MAX_BLOB_ID_BYTES = 256;

struct BlobManifest {
    std::string blob_id{};
    std::string sha256{};
    std::uint64_t byte_length = 0;
    std::uint64_t chunk_size = 0;
    std::vector<std::string> chunk_hashes{};
    std::optional<std::string> file_name{};
    std::optional<std::string> media_type{};
    friend bool operator==(const BlobManifest&, const BlobManifest&) = default;
};
const dispatcher::RecordTable& record_table(const BlobManifest*);
// The command argument reader (throws the reader's sentence).
void from_json(const json::Value& value, BlobManifest& out);

struct BlobResumeState {
    std::string blob_id{};
    std::vector<std::uint64_t> missing_chunk_indexes{};
    bool complete = false;
    friend bool operator==(const BlobResumeState&, const BlobResumeState&) = default;
};
const dispatcher::RecordTable& record_table(const BlobResumeState*);

struct ArtifactBlobState {
    std::string blob_id{};
    std::string sha256{};
    std::int64_t byte_length = 0;
    std::int64_t chunk_count = 0;
    std::string status{};
    std::string transport{};
    std::string updated_at{};
    std::optional<std::string> owner_account_ref{};
};
const dispatcher::RecordTable& record_table(const ArtifactBlobState*);

[[nodiscard]] Result<void> validate_blob_id(std::string_view blob_id);
[[nodiscard]] Result<void> validate_manifest(const BlobManifest& manifest);

// Manifest JSON: compact text with all seven keys, and the strict reader.
[[nodiscard]] Result<std::string> manifest_to_json(const BlobManifest& manifest);
[[nodiscard]] Result<BlobManifest> manifest_from_json(std::string_view text);

// "00000017.chunk" for index 17.
[[nodiscard]] std::string chunk_file_name(std::uint64_t index);

// The expected length of chunk `index`, or the geometry's error sentence.
[[nodiscard]] Result<std::uint64_t> expected_chunk_length(const BlobManifest& manifest, std::uint64_t index);

}  // namespace talix::artifacts
