// Fuzz target: the Teams document as stored (teams/state.h), read from text
// and, where the text is JSON, from its parsed value as the save command's
// argument arrives. Both paths agree; an accepted document writes, reads back
// equal and rewrites byte for byte; validation gives a result for anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "teams/state.h"
#include "teams/validation.h"

using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = talix::teams::read_state_text(text);
    if (auto parsed = talix::json::parse_strict(text)) {
        auto from_value = talix::teams::read_state_value(*parsed);
        check(from_value.has_value() == state.has_value(), "the text and value paths disagree on acceptance");
        if (state && from_value) check(*state == *from_value, "the text and value paths read different documents");
    }
    if (!state) return 0;
    check(state->dispatch_authorities.items.empty(), "a read document carries dispatch authorities");
    auto written = talix::teams::write_state_text(*state);
    check(written.has_value(), "an accepted document could not be written");
    auto again = talix::teams::read_state_text(*written);
    check(again.has_value(), "a written document was refused");
    check(*again == *state, "a written document read back differently");
    check(*talix::teams::write_state_text(*again) == *written, "the written text is not a fixed point");
    (void)talix::teams::validate_state(*state);
    return 0;
}
