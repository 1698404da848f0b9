// Fuzz target: the cleaner of a provider's narrative answer. The result is
// one line of single-spaced words, at most 900 characters and the ellipsis,
// and valid UTF-8 when the answer was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "second_brain/narrator.h"

using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const std::string cleaned = talix::second_brain::narrator::clean_answer(answer);
    check(cleaned.find('\n') == std::string::npos, "no line breaks remain");
    check(cleaned.find("  ") == std::string::npos, "white space is collapsed");
    check(talix::unicode::trim_whitespace(cleaned).size() == cleaned.size(), "no white space at the ends");
    check(talix::unicode::scalar_count(cleaned) <= 901, "at most 900 characters and the ellipsis");
    if (talix::unicode::is_valid_utf8(answer)) check(talix::unicode::is_valid_utf8(cleaned), "valid text stays valid");
    return 0;
}
