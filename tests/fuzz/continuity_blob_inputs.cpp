// Fuzzes what a paired phone sends the upload and avatar routes: the first
// byte picks a blob manifest message (as JSON), a chunk path, or an avatar
// upload body. A manifest message read back from its own object form is the
// same message; a chunk path rebuilt from its split splits the same way and
// holds no "/" in its index; an accepted avatar is at most 2 MiB, starts
// FF D8 FF and hashes to its address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ids.h"
#include "fuzz_support.h"
#include "ondova/listener/avatar_routes.h"
#include "ondova/listener/blob_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::listener;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 3 == 0) {
        auto value = json::parse_strict(text);
        if (!value) return 0;
        const auto message = read_continuity_blob_manifest_message(*value);
        if (!message) return 0;
        const auto& m = message->manifest;
        json::Value manifest = {{"blobId", m.blob_id},         {"sha256", m.sha256},
                                {"byteLength", m.byte_length}, {"chunkSize", m.chunk_size},
                                {"chunkCount", m.chunk_count}, {"fileName", m.file_name},
                                {"mediaType", m.media_type}};
        if (m.encryption) manifest["encryption"] = *m.encryption;
        const json::Value object = {{"protocolId", message->protocol_id}, {"version", message->version},
                                    {"messageType", message->message_type}, {"accountRef", message->account_ref},
                                    {"deviceId", message->device_id},       {"manifest", manifest}};
        const auto again = read_continuity_blob_manifest_message(object);
        fuzz::check(again.has_value(), "a read message reads back from its object form");
        fuzz::check(again->manifest.blob_id == m.blob_id && again->manifest.byte_length == m.byte_length &&
                        again->manifest.chunk_size == m.chunk_size && again->manifest.chunk_count == m.chunk_count &&
                        again->device_id == message->device_id && again->version == message->version,
                    "the same message");
    } else if (data[0] % 3 == 1) {
        const auto split = continuity_blob_chunk_path(text);
        if (!split) return 0;
        fuzz::check(!split->first.empty(), "a chunk path names a blob");
        const std::string rebuilt =
            std::string(BLOB_PATH_PREFIX) + split->first + "/chunks/" + std::to_string(split->second);
        fuzz::check(continuity_blob_chunk_path(rebuilt) == split, "a rebuilt chunk path splits the same way");
        fuzz::check(text.substr(text.rfind('/') + 1).find('/') == std::string_view::npos, "no / in the index");
    } else {
        auto value = json::parse_strict(text);
        if (!value) return 0;
        const std::string ref = value->is_object() && value->contains("ref") && (*value)["ref"].is_string()
                                    ? (*value)["ref"].get<std::string>()
                                    : std::string("avatar.000000000000");
        const auto bytes = avatar_upload_bytes(*value, ref);
        if (!bytes) return 0;
        fuzz::check(bytes->size() <= MAX_AVATAR_BYTES, "at most 2 MiB");
        fuzz::check(bytes->size() >= 3 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
                        static_cast<unsigned char>((*bytes)[1]) == 0xD8 &&
                        static_cast<unsigned char>((*bytes)[2]) == 0xFF,
                    "a JPEG start");
        fuzz::check(is_avatar_ref(ref) && ref.substr(7) == sha256_hex(*bytes).substr(0, 12),
                    "the bytes hash to their address");
    }
    return 0;
}
