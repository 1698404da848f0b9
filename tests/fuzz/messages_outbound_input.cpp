// Fuzzes the reader of an outbound phone message request: the object or the
// array of 4 to 12 values, from a parsed value (the command argument) and
// from text in one pass. On input without repeated names both readings
// accept alike and read the same request; an accepted request writes back
// and reads as itself; a refusal is one short sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "ondova/messages/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::messages;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto from_text = read_outbound_input_text(text);
    if (!from_text) fuzz::check(from_text.error().size() < 600 && from_text.error().find('\n') == std::string::npos,
                                "a refusal is one short line");
    if (from_text) {
        const auto written = dispatcher::write_text(*from_text);
        fuzz::check(written.has_value(), "an accepted request writes");
        const auto back = read_outbound_input_text(*written);
        fuzz::check(back.has_value() && *back == *from_text, "the written request reads as itself");
    }
    const auto parsed = json::parse_strict(text);
    if (!parsed) return 0;
    const auto from_value = read_outbound_input(*parsed);
    fuzz::check(from_value.has_value() == from_text.has_value(), "value and text readings accept alike");
    if (from_value) fuzz::check(*from_value == *from_text, "value and text readings agree");
    return 0;
}
