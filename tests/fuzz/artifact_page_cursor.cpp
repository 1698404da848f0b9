// Fuzzes the Artifacts view's page position: a refusal is one of its two
// sentences; an accepted position names a non-empty place that, written
// again for the same account, reads back the same place, and is refused as
// another account's for any other.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "artifacts/commands/page_cursor.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::artifacts::commands;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto place = decode_page_cursor(text, "account.7");
    if (!place) {
        talix::fuzz::check(place.error() == PAGE_CURSOR_MALFORMED || place.error() == PAGE_CURSOR_FOREIGN,
                           "one of the two sentences");
        return 0;
    }
    talix::fuzz::check(!place->created_at.empty() && !place->artifact_id.empty(), "a place has both parts");
    const auto again = encode_page_cursor(*place, "account.7");
    talix::fuzz::check(again.has_value(), "a place read within the bound is written within it");
    talix::fuzz::check(decode_page_cursor(*again, "account.7").value() == *place, "the place reads back");
    talix::fuzz::check(decode_page_cursor(*again, "account.8").error() == PAGE_CURSOR_FOREIGN,
                       "another account's position is refused");
    return 0;
}
