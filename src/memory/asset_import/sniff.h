// Image dimensions read from the first bytes of a file, by media type: PNG,
// GIF, BMP, JPEG and WebP headers. The header is outside input and may be
// cut short or forged; every read is bounded by its length. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talix::memory::asset_import {

// How much of a file's start is kept for sniffing.
inline constexpr std::size_t SNIFF_HEADER_BYTES = 65536;

struct Dimensions {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// None when the media type has no sniffer, the header is too short or a
// signature does not match (a lossless WebP has none either).
[[nodiscard]] std::optional<Dimensions> sniff_dimensions(std::string_view media_type, std::string_view header);

}  // namespace talix::memory::asset_import
