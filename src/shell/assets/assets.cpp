#include "shell/assets/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/c_handle.h"
#include "base/unicode.h"

namespace talix::shell::assets {
namespace {

using BrotliDecoder = CHandle<BrotliDecoderState, BrotliDecoderDestroyInstance>;

constexpr std::string_view START_PAGE = "index.html";

// The sentences never quote the request: it is arbitrary input from the page.
constexpr std::string_view INVALID_PATH_SENTENCE =
    "The requested interface path is not a valid percent-encoded UTF-8 path.";
constexpr std::string_view NO_START_PAGE_SENTENCE = "The interface has no start page in this build.";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::string> normalize_request_path(std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);

    std::string decoded;
    decoded.reserve(request_path.size());
    for (std::size_t i = 0; i < request_path.size(); ++i) {
        const char c = request_path[i];
        if (c != '%') {
            decoded.push_back(c);
            continue;
        }
        const int high = i + 1 < request_path.size() ? hex_value(request_path[i + 1]) : -1;
        const int low = i + 2 < request_path.size() ? hex_value(request_path[i + 2]) : -1;
        if (high < 0 || low < 0) return fail(std::string(INVALID_PATH_SENTENCE));
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // No key holds a NUL or ill-formed UTF-8, and letting such bytes through
    // would only hand them to whatever logs or compares the path next.
    if (decoded.find('\0') != std::string::npos || !unicode::is_valid_utf8(decoded)) {
        return fail(std::string(INVALID_PATH_SENTENCE));
    }

    if (decoded.empty()) return std::string(START_PAGE);
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view key) {
    const auto it = std::ranges::lower_bound(table, key, {}, &AssetEntry::path);
    return it != table.end() && it->path == key ? &*it : nullptr;
}

Result<const AssetEntry*> resolve_asset(std::span<const AssetEntry> table, std::string_view request_path) {
    const std::string path = TRY(normalize_request_path(request_path));
    const std::string key = "/" + path;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", "/" + std::string(START_PAGE)}) {
        if (const AssetEntry* entry = find_asset(table, candidate)) return entry;
    }
    return fail(std::string(NO_START_PAGE_SENTENCE));
}

Result<std::string> decompress_asset(const AssetEntry& entry) {
    const auto corrupt = [&] {
        return fail(fmt::format("The interface file {} is damaged in this build.", entry.path));
    };
    BrotliDecoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return fail("Could not start the decompressor for an interface file.");

    std::string bytes(entry.size, '\0');
    std::size_t available_in = entry.payload_size;
    const uint8_t* next_in = entry.payload;
    std::size_t available_out = bytes.size();
    auto* next_out = reinterpret_cast<uint8_t*>(bytes.data());
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Exactly one whole stream, exactly the recorded size: anything else means
    // the table and its payloads do not belong together.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) return corrupt();
    return bytes;
}

Result<ServedAsset> serve_asset(std::span<const AssetEntry> table, std::string_view request_path) {
    const AssetEntry* entry = TRY(resolve_asset(table, request_path));
    std::string bytes = TRY(decompress_asset(*entry));
    return ServedAsset{std::move(bytes), entry->mime_type, entry->path};
}

Result<ServedAsset> serve_asset(std::string_view request_path) {
    return serve_asset(embedded_asset_table(), request_path);
}

}  // namespace talix::shell::assets
