// Fuzz target: the readers of the assistant store's sealed payloads, the
// opened text of a *_ciphertext column (ruvek/store/payloads.h). Byte 0
// chooses the reader, the rest is the text. An accepted payload written
// again reads back as the same payload, and that text is a fixed point. The
// provider tool calls an accepted message's metadata lists have unique,
// non-blank ids and read back the same once written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "base/unicode.h"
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

void tool_calls(std::string_view text) {
    auto message = rs::read_message_payload(text);
    if (!message) return;
    auto calls = rs::provider_tool_calls(message->metadata);
    if (!calls) return;
    talix::json::Value listed = talix::json::Value::array();
    for (const auto& call : *calls) {
        check(!talix::unicode::trim_whitespace(call.id).empty() && !talix::unicode::trim_whitespace(call.name).empty(),
              "an accepted call has a non-blank id and name");
        listed.push_back(talix::ruvek::types::to_value(call));
    }
    talix::json::Value metadata = talix::json::Value::object();
    metadata["providerToolCalls"] = std::move(listed);
    auto again = rs::provider_tool_calls(metadata);
    check(again.has_value() && *again == *calls, "written calls read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 10) {
        case 0: round_trip(text, rs::read_conversation_payload); break;
        case 1: round_trip(text, rs::read_message_payload); break;
        case 2: round_trip(text, rs::read_tool_call_payload); break;
        case 3: round_trip(text, rs::read_receipt_payload); break;
        case 4: round_trip(text, rs::read_identity_payload); break;
        case 5: round_trip(text, rs::read_mcp_server_config_payload); break;
        case 6: round_trip(text, rs::read_skill_content_payload); break;
        case 7: round_trip(text, rs::read_legacy_memory_payload); break;
        case 8: round_trip(text, rs::read_run_error_payload); break;
        default: tool_calls(text); break;
    }
    return 0;
}
