// Fuzzes the reading of an attached file's bytes: the kind from the content,
// the image headers and the kept text. Whatever the bytes, the reader
// answers a kept attachment within its kind's limit or a sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ruvek/attachments/attachment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::attachments;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto read = read_attachment_bytes("fuzzed.bin", bytes);
    if (!read) {
        if (read.error().empty()) std::abort();
        return 0;
    }
    if (read->kind == KIND_IMAGE && (read->image.empty() || read->width == 0 || read->height == 0)) std::abort();
    if (read->kind != KIND_IMAGE && read->text.empty()) std::abort();
    return 0;
}
