#include "memory/types/record.h"

#include "base/canonical_json.h"

namespace talix::memory::types {

const dispatcher::RecordTable& record_table(const MemoryRecord*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = MemoryRecord;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::memory_id>("memoryId", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::markdown>("markdown", Presence::required),
        field<&R::data>("data", Presence::defaulted),
        field<&R::field_classification>("fieldClassification", Presence::defaulted),
        field<&R::tags>("tags", Presence::defaulted),
        field<&R::links>("links", Presence::defaulted),
        field<&R::project_id>("projectId", Presence::optional),
        field<&R::thread_id>("threadId", Presence::optional),
        field<&R::provenance>("provenance", Presence::required),
        field<&R::confidence>("confidence", Presence::required),
        field<&R::fresh_until>("freshUntil", Presence::optional),
        field<&R::assertion_state>("assertionState", Presence::required),
        field<&R::correction_of>("correctionOf", Presence::optional),
        field<&R::revision>("revision", Presence::required),
        field<&R::tombstone>("tombstone", Presence::defaulted),
        field<&R::hlc>("hlc", Presence::required),
        field<&R::origin_device_id>("originDeviceId", Presence::required),
        field<&R::event_id>("eventId", Presence::required),
        field<&R::content_hash>("contentHash", Presence::defaulted),
        field<&R::created_at>("createdAt", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryRecord", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

json::Value content_hash_value(const MemoryRecord& record) {
    json::Value value = dispatcher::to_plain(record);
    value.erase("contentHash");
    return value;
}

Result<std::string> content_hash_text(const MemoryRecord& record) {
    return json::canonical_json_unsigned_exponent(content_hash_value(record));
}

Result<std::strong_ordering> compare_competing_writes(const MemoryRecord& left, const MemoryRecord& right) {
    if (const auto order = TRY(compare_clocks(left.hlc, right.hlc)); order != 0) return order;
    // std::string compares as unsigned bytes, a prefix before its extensions.
    if (const auto order = left.origin_device_id <=> right.origin_device_id; order != 0) return order;
    return left.event_id <=> right.event_id;
}

}  // namespace talix::memory::types
