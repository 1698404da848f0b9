// Fuzzes the reader of the signing context (the command argument "context",
// an object or an array of exactly seven) and the signing checks behind it.
// An accepted context writes and reads back equal in both forms; preparing
// a fixed valid event with it ends in a request whose signing bytes are
// canonical JSON holding the integrity block, or in one short sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/canonical_json.h"
#include "fuzz_support.h"
#include "memory/hooks/continuity_signing.h"

namespace {

using namespace talix;
using memory::hooks::MemoryContinuityEvent;

const MemoryContinuityEvent& fixed_event() {
    static const MemoryContinuityEvent event = [] {
        auto record = dispatcher::read_text<memory::types::MemoryRecord>(
            R"({"memoryId":"memory.one","kind":"fact","title":"T","markdown":"","data":{"n":1e20},)"
            R"("fieldClassification":"standard","tags":[],"links":[],"projectId":null,"threadId":null,)"
            R"("provenance":{"sourceKind":"k","sourceId":"account.42","originAgentId":"agent.a",)"
            R"("originDeviceId":"device.d","capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":[]},)"
            R"("confidence":0.5,"freshUntil":null,"assertionState":"active","correctionOf":null,"revision":1,)"
            R"("tombstone":false,"hlc":{"wallTime":"2025-05-01T10:00:00Z","counter":0,"nodeId":"device.d"},)"
            R"("originDeviceId":"device.d","eventId":"event.one","contentHash":"h",)"
            R"("createdAt":"2025-05-01T10:00:00Z","updatedAt":"2025-05-01T10:00:00Z"})");
        return MemoryContinuityEvent::from_record(record.value(), memory::hooks::OPERATION_UPSERTED).value();
    }();
    return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_strict(text);
    if (!value) return 0;
    auto context = memory::hooks::read_signing_context(*value);
    if (!context) {
        fuzz::check(context.error().size() < 600, "a refusal stays short");
        return 0;
    }
    auto as_object = memory::hooks::read_signing_context(dispatcher::to_plain(*context));
    fuzz::check(as_object.has_value() && *as_object == *context, "the object form reads back equal");
    json::Value array = json::Value::array();
    const json::Ordered ordered = dispatcher::to_ordered(*context);
    for (const auto& member : ordered) array.push_back(json::Value(member));
    auto as_array = memory::hooks::read_signing_context(array);
    fuzz::check(as_array.has_value() && *as_array == *context, "the array form reads back equal");

    auto ownership = memory::hooks::validate_signing_context_ownership(*context, "account.42", "device.d");
    auto request = memory::hooks::prepare_signing_request(fixed_event(), *context);
    if (!request) {
        fuzz::check(!request.error().empty() && request.error().size() < 600, "one short sentence");
        return 0;
    }
    fuzz::check(request->integrity.content_hash.size() == 64, "the content hash is 64 hex digits");
    auto bytes = json::parse_strict(request->signing_bytes);
    fuzz::check(bytes.has_value() && json::canonical_json(*bytes).value() == request->signing_bytes,
                "the signing bytes are canonical JSON");
    fuzz::check(bytes->contains("integrity") && !bytes->contains("signature"),
                "the signing bytes hold the integrity block and no signature");
    static_cast<void>(ownership);
    return 0;
}
