// Fuzzes the memory bridge's reader of a phone's memory envelope: the text
// read as a continuity envelope, then checked against account 42 and turned
// into a memory record. A refusal is one of the reader's sentences; an
// accepted record belongs to the envelope (its memory id, event id, origin
// device, revision, tombstone and clock), names the trusted agent, is
// standard classified without a content hash, keeps only string tags and
// links, and writes and reads back equal through the record codec.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "ondova/ledger/decode.h"
#include "ondova/memory_bridge_payload.h"

namespace {

using namespace talix;
namespace bridge = ondova::memory_bridge;

bool is_reader_sentence(const std::string& error) {
    static constexpr std::array<std::string_view, 8> FIXED = {
        bridge::MEMORY_ACCOUNT_MISMATCH,   bridge::MEMORY_DATA_NOT_OBJECT,   bridge::MEMORY_TOMBSTONE_MISMATCH,
        bridge::MEMORY_KIND_UNSUPPORTED,   bridge::MEMORY_PROVENANCE_INVALID, bridge::MEMORY_ORIGIN_MISMATCH,
        bridge::MEMORY_ASSERTION_INVALID,  bridge::MEMORY_CONFIDENCE_REQUIRED};
    for (const auto sentence : FIXED)
        if (error == sentence) return true;
    return error.starts_with("continuity memory requires payload.data.") ||
           error.starts_with("continuity memory requires non-empty payload.data.") ||
           error.starts_with("continuity memory identifiers do not match: entityId=");
}

// The string items of a member of the payload data, in order.
std::vector<std::string> strings_of(const json::Value& data, const char* key) {
    std::vector<std::string> out;
    const auto found = data.find(key);
    if (found == data.end() || !found->is_array()) return out;
    for (const auto& item : *found)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = ondova::ledger::decode_envelope_text(text);
    if (!envelope) return 0;
    auto record = bridge::memory_record_from_envelope(*envelope, "account.42");
    if (!record) {
        fuzz::check(is_reader_sentence(record.error()), "a refusal is one of the reader's sentences");
        return 0;
    }
    const auto& e = *envelope;
    fuzz::check(e.origin.account_ref == "account.42", "only the account's own envelopes are read");
    fuzz::check(record->memory_id == e.entity_id && e.payload.entity_id == e.entity_id,
                "the record is the envelope's entity");
    fuzz::check(!unicode::is_blank(record->memory_id) && !unicode::is_blank(record->title) &&
                    !unicode::is_blank(record->created_at) && !unicode::is_blank(record->updated_at),
                "required texts are not blank");
    fuzz::check(e.payload.event_type == (e.tombstone ? "memory.tombstoned" : "memory.upserted"),
                "the operation matches the tombstone flag");
    fuzz::check(record->provenance.origin_agent_id == std::optional<std::string>("ruvek") &&
                    record->provenance.origin_device_id == e.origin.device_id,
                "the provenance names the trusted agent on the sending device");
    fuzz::check(record->event_id == e.event_id && record->origin_device_id == e.origin.device_id &&
                    record->revision == e.revision && record->tombstone == e.tombstone &&
                    record->hlc.wall_time == e.hlc.wall_time && record->hlc.counter == e.hlc.counter &&
                    record->hlc.node_id == e.hlc.node_id,
                "the record carries the envelope's identity and clock");
    fuzz::check(record->field_classification == memory::types::MemoryFieldClassification::standard &&
                    record->content_hash.empty(),
                "standard classified, not hashed yet");
    fuzz::check(record->tags == strings_of(e.payload.data, "tags") &&
                    record->links == strings_of(e.payload.data, "links"),
                "tags and links keep their string items in order");
    auto written = dispatcher::write_text(*record);
    fuzz::check(written.has_value(), "the record writes");
    auto reread = dispatcher::read_text<memory::types::MemoryRecord>(*written);
    fuzz::check(reread.has_value() && *reread == *record, "the record reads back equal");
    return 0;
}
