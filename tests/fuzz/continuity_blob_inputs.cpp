// Fuzzes what a phone sends the upload, avatar and earlier sync routes: the
// first byte picks a blob manifest message (as JSON), a chunk path, an
// avatar upload body, or an earlier build's credentials (authorization
// header line, nonce header line, JSON body). A manifest message read back from its own object form is the
// same message; a chunk path rebuilt from its split splits the same way and
// holds no "/" in its index; an accepted avatar is at most 2 MiB, starts
// FF D8 FF and hashes to its address; a bearer token or nonce found is
// trimmed, and a bearer header with a token wins over the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "common/ids.h"
#include "fuzz_support.h"
#include "ondova/listener/avatar_routes.h"
#include "ondova/listener/blob_routes.h"
#include "ondova/listener/legacy_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::listener;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 4 == 0) {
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
    } else if (data[0] % 4 == 1) {
        const auto split = continuity_blob_chunk_path(text);
        if (!split) return 0;
        fuzz::check(!split->first.empty(), "a chunk path names a blob");
        const std::string rebuilt =
            std::string(BLOB_PATH_PREFIX) + split->first + "/chunks/" + std::to_string(split->second);
        fuzz::check(continuity_blob_chunk_path(rebuilt) == split, "a rebuilt chunk path splits the same way");
        fuzz::check(text.substr(text.rfind('/') + 1).find('/') == std::string_view::npos, "no / in the index");
    } else if (data[0] % 4 == 3) {
        const auto first = text.find('\n');
        const auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
        HeaderMap headers = {{"authorization", std::string(text.substr(0, first))}};
        if (first != std::string_view::npos)
            headers["x-ondova-pairing-nonce"] = std::string(text.substr(first + 1, second - first - 1));
        auto body = second == std::string_view::npos ? json::Value::object()
                                                     : json::parse_strict(text.substr(second + 1)).value_or(json::Value());
        const auto token = legacy_bearer_token(headers, body);
        const auto nonce = legacy_pairing_nonce(headers, body);
        const auto trimmed = [](const std::string& t) { return std::string(unicode::trim_whitespace(t)) == t; };
        if (token) fuzz::check(!token->empty() && trimmed(*token), "a token is trimmed and not empty");
        if (nonce) fuzz::check(trimmed(*nonce), "a nonce is trimmed");
        const std::string& header = headers["authorization"];
        if ((header.starts_with("Bearer ") || header.starts_with("bearer ")) &&
            !unicode::trim_whitespace(std::string_view(header).substr(7)).empty())
            fuzz::check(token == std::string(unicode::trim_whitespace(std::string_view(header).substr(7))),
                        "a bearer header with a token wins");
        if (first != std::string_view::npos) fuzz::check(nonce.has_value(), "a nonce header is always a nonce");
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
