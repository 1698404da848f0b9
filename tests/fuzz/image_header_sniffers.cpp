// Fuzz target: the image header sniffers of knowledge assets
// (memory/asset_import/sniff.h). The first byte picks the media type, the
// rest is the header. Besides never reading past the header: dimensions
// found in a header are found again, the same, when more bytes follow it
// (every rule only needs enough bytes, never a shorter file); a lossy WebP
// gives 14-bit sizes and an extended one sizes of 1 to 2^24.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "memory/asset_import/sniff.h"

namespace {

using talix::fuzz::check;
namespace asset_import = talix::memory::asset_import;

constexpr std::string_view MEDIA_TYPES[] = {"image/png", "image/gif", "image/bmp", "image/jpeg", "image/webp",
                                            "image/tiff"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view media_type = MEDIA_TYPES[data[0] % std::size(MEDIA_TYPES)];
    const std::string header(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (header.size() > asset_import::SNIFF_HEADER_BYTES) return 0;

    const auto found = asset_import::sniff_dimensions(media_type, header);
    if (!found) return 0;
    check(media_type != "image/tiff", "a media type without a sniffer gave dimensions");
    const auto longer = asset_import::sniff_dimensions(media_type, header + std::string(64, '\xFF'));
    check(longer && *longer == *found, "more bytes after the header changed the dimensions");
    if (media_type == "image/webp") {
        if (header[15] == ' ') check(found->width <= 0x3FFF && found->height <= 0x3FFF, "lossy WebP size above 14 bits");
        if (header[15] == 'X') {
            check(found->width >= 1 && found->width <= (1u << 24) && found->height >= 1 && found->height <= (1u << 24),
                  "extended WebP size outside 1 to 2^24");
        }
    }
    return 0;
}
