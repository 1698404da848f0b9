// Fuzzes the reader of memory continuity events (the ledger's stored event
// texts, and events received from the phone link) and the signing check
// behind it. An accepted text must write back to a text that reads as the
// same event and rewrites byte for byte, and survive validation with either
// success or one sentence; a refusal must stay short.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "memory/hooks/continuity_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using memory::hooks::MemoryContinuityEvent;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto event = memory::hooks::read_event(text);
    if (!event) {
        fuzz::check(event.error().size() < 600, "a refusal stays short");
        return 0;
    }
    fuzz::check(event->version <= 255, "an accepted version fits eight bits");
    auto written = memory::hooks::to_text(*event);
    fuzz::check(written.has_value(), "an accepted event writes");
    auto again = memory::hooks::read_event(*written);
    fuzz::check(again.has_value() && *again == *event, "the written text reads as the same event");
    fuzz::check(memory::hooks::to_text(*again).value() == *written, "the rewrite is byte-identical");
    auto checked = MemoryContinuityEvent::validate_for_signing(*event);
    if (!checked) fuzz::check(!checked.error().empty() && checked.error().size() < 600, "one short sentence");
    return 0;
}
