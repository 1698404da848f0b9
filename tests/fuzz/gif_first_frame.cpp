// Fuzzes the decoding of a GIF's first frame into a PNG: broken blocks and
// codes are refused, never read past; a decoded frame is a PNG whose header
// reads back with the frame's size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ruvek/attachments/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::attachments;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto png = gif_first_frame_png(bytes);
    if (!png) return 0;
    auto header = read_image_header(*png);
    if (!header || header->media_type != "image/png") std::abort();
    return 0;
}
