#include "shell/assets/mime_types.h"

#include <algorithm>
#include <array>
#include <utility>

namespace talix::shell::assets {
namespace {

// Plain types without a charset parameter: WebKit matches script and style
// types against the bare MIME type, and the start page declares its charset.
constexpr auto MIME_TYPES = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"icns", "image/icns"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
});

static_assert(std::ranges::is_sorted(MIME_TYPES, {}, &std::pair<std::string_view, std::string_view>::first));

constexpr std::size_t LONGEST_EXTENSION = 16;

}  // namespace

std::string_view mime_type_for_path(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // No dot, or only a leading one (".htaccess"), means no extension.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 > LONGEST_EXTENSION) {
        return FALLBACK_MIME_TYPE;
    }
    char lowered[LONGEST_EXTENSION];
    const std::string_view ext = name.substr(dot + 1);
    std::ranges::transform(ext, lowered, [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    const std::string_view key(lowered, ext.size());
    const auto it = std::ranges::lower_bound(MIME_TYPES, key, {},
                                             &std::pair<std::string_view, std::string_view>::first);
    return it != MIME_TYPES.end() && it->first == key ? it->second : FALLBACK_MIME_TYPE;
}

}  // namespace talix::shell::assets
