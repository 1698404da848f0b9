// Fuzzes the text read from an attached PDF: any bytes give text within the
// limit, valid UTF-8, or a sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "ruvek/attachments/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::attachments;
    if (size > 1024 * 1024) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto text = pdf_text(bytes, 64 * 1024);
    if (text && (text->empty() || text->size() > 64 * 1024 || !talix::unicode::is_valid_utf8(*text)))
        std::abort();
    return 0;
}
