// Fuzzes the provider tool-call reader (object and array forms): a call
// accepted, written out and read again is the same call.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/types/provider_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::types;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = parse_provider_tool_call(text);
    if (call) {
        auto written = talix::json::write_compact(to_value(*call));
        talix::fuzz::check(written.has_value(), "an accepted call cannot be written");
        auto again = parse_provider_tool_call(*written);
        talix::fuzz::check(again.has_value() && *again == *call, "a written call reads back differently");
    }
    (void)parse_provider_tool_calls(text);
    return 0;
}
