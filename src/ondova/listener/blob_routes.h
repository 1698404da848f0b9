// The paired phone's chunked file uploads: a signed manifest announces a
// blob (id, SHA-256, length, chunk size and count, file name, media type,
// encryption metadata), then each chunk is put as raw bytes under a
// signature over a chunk message built here (the bytes in base64 with their
// offset and hash). The artifact store stores, assembles and verifies the
// bytes; the continuity ledger keeps the manifest for pull pages. Every
// receipt lists the chunks still missing, so an interrupted upload resumes
// by posting the manifest again. The request that stores the last chunk
// finalises and verifies the file; a file that fails is discarded from both
// the store and the ledger. Runs on the connection's thread under the
// account transition lock, with its own database connection and store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"

namespace talix::storage {
class Connection;
}
namespace talix::artifacts {
class ArtifactStore;
}

namespace talix::ondova::listener {

inline constexpr std::string_view BLOB_MANIFEST_PATH = "/v1/continuity/sync/blob/manifest";
inline constexpr std::string_view BLOB_PATH_PREFIX = "/v1/continuity/sync/blob/";
inline constexpr std::uint64_t MAX_CONTINUITY_BLOB_CHUNK_BYTES = 1'048'576;
// A chunk that could not be stored for want of space: answered 507 with a
// Retry-After, so the phone keeps it and puts it again.
inline constexpr std::string_view BLOB_STORAGE_FULL = "blob_storage_full: ";
inline constexpr std::uint64_t MAX_CONTINUITY_BLOB_BYTES = 67'108'864;

struct ContinuityHttpBlobManifest {
    std::string blob_id;
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::uint64_t chunk_size = MAX_CONTINUITY_BLOB_CHUNK_BYTES;
    std::uint64_t chunk_count = 0;
    std::string file_name;
    std::string media_type;
    std::optional<json::Value> encryption;
};

struct ContinuityHttpBlobManifestMessage {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string device_id;
    ContinuityHttpBlobManifest manifest;
};

// The manifest message as an object with exactly its members (the two
// optional ones may be left out) or as the array of its values in order;
// none for anything else.
[[nodiscard]] std::optional<ContinuityHttpBlobManifestMessage> read_continuity_blob_manifest_message(
    const json::Value& value);

// "/v1/continuity/sync/blob/" + id + "/chunks/" + index, split at the first
// "/chunks/": a non-empty id and a decimal index (an optional leading "+")
// that fits 64 bits with no "/" after it; none otherwise.
[[nodiscard]] std::optional<std::pair<std::string, std::uint64_t>> continuity_blob_chunk_path(std::string_view path);

// The entry the route table calls for a POST on the manifest path and a
// PUT under the blob prefix.
[[nodiscard]] Result<RouteReply> route_ondova_continuity_blob_request(const HttpRequest& request,
                                                                      std::string_view path);

// Both routes under the captured authority. `verified`, when given, is set
// once the phone's signature over the request has been checked.
[[nodiscard]] Result<RouteReply> route_ondova_continuity_blob_request_for_authority(
    storage::Connection& db, artifacts::ArtifactStore& store, const HttpRequest& request, std::string_view path,
    const accounts::authority::ActiveAccountAuthority& authority, bool* verified = nullptr);

}  // namespace talix::ondova::listener
