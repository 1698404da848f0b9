// Fuzz target: the readers of the assistant store's sealed payloads, the
// opened text of a *_ciphertext column (ruvek/store/payloads.h). Byte 0
// chooses the reader, the rest is the text. An accepted payload written
// again reads back as the same payload, and that text is a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/store/payloads.h"

namespace {

namespace rs = talix::ruvek::store;
using talix::fuzz::check;

template <class Reader>
void round_trip(std::string_view text, Reader reader) {
    auto read = reader(text);
    if (!read) return;
    auto written = rs::payload_text(*read);
    check(written.has_value(), "an accepted payload can be written");
    auto again = reader(std::string_view(*written));
    check(again.has_value() && *again == *read, "the written payload reads back the same");
    auto twice = rs::payload_text(*again);
    check(twice.has_value() && *twice == *written, "the written text is a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 9) {
        case 0: round_trip(text, rs::read_conversation_payload); break;
        case 1: round_trip(text, rs::read_message_payload); break;
        case 2: round_trip(text, rs::read_tool_call_payload); break;
        case 3: round_trip(text, rs::read_receipt_payload); break;
        case 4: round_trip(text, rs::read_identity_payload); break;
        case 5: round_trip(text, rs::read_mcp_server_config_payload); break;
        case 6: round_trip(text, rs::read_skill_content_payload); break;
        case 7: round_trip(text, rs::read_legacy_memory_payload); break;
        default: round_trip(text, rs::read_run_error_payload); break;
    }
    return 0;
}
