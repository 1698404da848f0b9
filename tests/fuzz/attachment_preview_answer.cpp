// Fuzzes the reading of the picture preview child's answer (what follows its
// mark): an accepted answer is a PNG of the size it says, and written again
// it reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ruvek/attachments/image_preview.h"
#include "ruvek/attachments/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::attachments;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto preview = read_preview_answer(bytes);
    if (!preview) {
        if (preview.error().empty()) std::abort();
        return 0;
    }
    const auto header = read_image_header(preview->png);
    if (!header || header->width != preview->width || header->height != preview->height) std::abort();
    const std::string written = preview_answer(preview);
    if (!written.starts_with("preview\n")) std::abort();
    auto again = read_preview_answer(std::string_view(written).substr(8));
    if (!again || again->png != preview->png || again->width != preview->width) std::abort();
    return 0;
}
