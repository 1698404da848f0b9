// Fuzz target: cutting a runtime memory file's text into sections
// (memory/runtime_import/sections.h). The first byte picks the capacity, the
// rest is the file's text. Properties: never more sections than the
// capacity, and a stop only when the capacity is used up (or zero); every
// section ends with a line feed, holds something besides white space and
// has no carriage return; no line of a section is longer than the cut; a
// section cut from valid UTF-8 is valid UTF-8; white-space-only text gives
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "memory/runtime_import/sections.h"

namespace {

using talix::fuzz::check;
namespace runtime_import = talix::memory::runtime_import;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t capacity = data[0] % 8;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto split = runtime_import::split_sections(text, capacity);

    check(split.sections.size() <= capacity, "more sections than the capacity");
    if (split.stopped) check(split.sections.size() == capacity, "stopped before the capacity was used");
    if (!runtime_import::has_non_white_space(text))
        check(split.sections.empty() && !split.stopped, "white space alone gave a section");
    const bool valid = talix::unicode::is_valid_utf8(text);
    for (const auto& section : split.sections) {
        check(!section.empty() && section.back() == '\n', "a section does not end with a line feed");
        check(runtime_import::has_non_white_space(section), "a section holds only white space");
        check(section.find('\r') == std::string::npos, "a carriage return survived");
        std::size_t start = 0;
        while (start < section.size()) {
            const std::size_t end = section.find('\n', start);
            check(end - start <= runtime_import::SECTION_SPLIT_BYTES, "a line longer than the cut");
            start = end + 1;
        }
        if (valid) check(talix::unicode::is_valid_utf8(section), "a cut split a character");
    }
    return 0;
}
