// Fuzzes the putting together of a clipboard owner's properties into text:
// whatever types, formats, sizes and chunks an owner sends, the text never
// passes the limit, is what the accepted chunks hold in order, and every
// refusal is a sentence.
//
// Input: a limit byte (the limit is 4 times it), then properties, each a
// type byte (0 INCR, 1 the asked type, else another), a format byte, a
// bytes-after byte (times 64), a length byte and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "background/x_selection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talix::x_selection::Property;
    using talix::x_selection::TextAssembly;
    constexpr std::uint32_t INCR = 5;
    constexpr std::uint32_t ASKED = 6;
    if (size == 0) return 0;
    const std::size_t limit = std::size_t{data[0]} * 4;
    std::size_t at = 1;
    TextAssembly assembly(INCR, ASKED, limit);
    std::string expected;
    bool started = false;
    while (at + 4 <= size) {
        const std::uint8_t kind = data[at];
        Property property;
        property.type = kind == 0 ? INCR : kind == 1 ? ASKED : 7;
        property.format = data[at + 1];
        property.bytes_after = std::uint32_t{data[at + 2]} * 64;
        const std::size_t length = std::min<std::size_t>(data[at + 3], size - at - 4);
        property.bytes = std::string_view(reinterpret_cast<const char*>(data + at + 4), length);
        at += 4 + length;
        auto next = started ? assembly.chunk(property) : assembly.first(property);
        if (!next) {
            if (next.error().empty()) std::abort();
            return 0;
        }
        if (*next == TextAssembly::Next::not_offered) return 0;
        if (!(property.type == INCR && !started)) expected.append(property.bytes);
        if (*next == TextAssembly::Next::done) {
            const std::string text = assembly.take();
            if (text.size() > limit || text != expected) std::abort();
            return 0;
        }
        started = true;
    }
    return 0;
}
