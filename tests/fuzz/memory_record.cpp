// Fuzzes the record codec through the memory records read from outside: the
// stored and exchanged record (ledger text, phone events, backups), its
// sensitive fields (opened seals) and the interface's requests (mutation,
// retrieval, policy, cognition). An accepted text must read the same from
// its parsed value, write back to a text that reads as the same record and
// rewrites byte for byte, and give a hash text; a refusal must stay short
// (errors name keys and positions, never the input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "memory/types/cognition.h"
#include "memory/types/record.h"
#include "memory/types/retrieval.h"
#include "memory/types/sensitive.h"
#include "memory/types/writes.h"

namespace {

using namespace talix;

template <class T>
void exercise(std::string_view text) {
    auto from_text = dispatcher::read_text<T>(text);
    auto parsed = json::parse_strict(text);
    if (!from_text) {
        fuzz::check(from_text.error().size() < 600, "a refusal stays short");
        fuzz::check(from_text.error().find(" at line ") != std::string::npos, "a text refusal has a position");
        if (parsed) fuzz::check(!dispatcher::read_value<T>(*parsed).has_value(), "text and value readers agree");
        return;
    }
    fuzz::check(parsed.has_value(), "an accepted text is JSON");
    auto from_value = dispatcher::read_value<T>(*parsed);
    fuzz::check(from_value.has_value() && *from_value == *from_text, "text and value readers agree");
    auto written = dispatcher::write_text(*from_text);
    fuzz::check(written.has_value(), "an accepted record writes");
    auto again = dispatcher::read_text<T>(*written);
    fuzz::check(again.has_value() && *again == *from_text, "the written text reads as the same record");
    fuzz::check(dispatcher::write_text(*again).value() == *written, "the rewrite is byte-identical");
    fuzz::check(json::write_compact(dispatcher::to_ordered(*from_text)).value() == *written,
                "the value tree writes the same text");
    if constexpr (std::is_same_v<T, memory::types::MemoryRecord>) {
        fuzz::check(memory::types::content_hash_text(*from_text).has_value(), "an accepted record hashes");
    }
    if constexpr (std::is_same_v<T, memory::types::MemorySensitiveFields>) {
        fuzz::check(memory::types::sensitive_plaintext(*from_text).has_value(), "accepted fields seal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::memory::types;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    exercise<MemoryRecord>(text);
    exercise<MemoryRecordMutation>(text);
    exercise<MemorySensitiveFields>(text);
    exercise<MemoryRetrievalRequest>(text);
    exercise<MemoryPolicyMutationRequest>(text);
    exercise<CognitionJobRequest>(text);
    return 0;
}
