// Fuzzes the stored cursor reader and the cursor check: the check gives
// success or one sentence of its four, and a read cursor written as direct
// text reads back equal (the served cursor must compare equal when the phone
// acknowledges it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::ledger;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto cursor = decode_cursor_text(text);
    if (!cursor) {
        fuzz::check(cursor.error().size() < 600, "a refusal stays short");
        return 0;
    }
    fuzz::check(decode_cursor_text(to_direct_text(*cursor).value()).value() == *cursor, "the cursor reads back equal");
    const auto checked = validate_continuity_cursor(*cursor);
    if (!checked) {
        const std::string_view e = checked.error();
        fuzz::check(e == "Continuity cursor is invalid" || e == "Continuity cursor HLC is invalid" ||
                        e.ends_with("is not a contract identifier"),
                    "one of the check's sentences");
    }
    const auto next = next_continuity_cursor(*cursor, {});
    fuzz::check(next == *cursor, "an empty page leaves the cursor unchanged");
    return 0;
}
