#include "memory/types/provenance.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "memory/types/rules.h"

namespace talix::memory::types {

namespace {

Result<void> require_bounded(std::string_view label, std::string_view value, std::size_t max_bytes) {
    if (unicode::trim_whitespace(value).empty()) return fail(fmt::format("{} is required", label));
    // The limit counts the untrimmed bytes: blanks around a value are stored.
    if (value.size() > max_bytes) return fail(fmt::format("{} exceeds its maximum length", label));
    return {};
}

}  // namespace

const dispatcher::RecordTable& record_table(const MemoryProvenance*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using P = MemoryProvenance;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&P::source_kind>("sourceKind", Presence::required),
        field<&P::source_id>("sourceId", Presence::optional),
        field<&P::origin_agent_id>("originAgentId", Presence::optional),
        field<&P::origin_device_id>("originDeviceId", Presence::required),
        field<&P::captured_at>("capturedAt", Presence::required),
        field<&P::evidence_refs>("evidenceRefs", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryProvenance", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<MemoryProvenance> normalize_provenance(MemoryProvenance provenance, std::string_view record_origin_device_id) {
    TRY(require_bounded("provenance.sourceKind", provenance.source_kind, 100));
    TRY(require_bounded("provenance.originDeviceId", provenance.origin_device_id, 128));
    if (provenance.source_id) TRY(validate_continuity_id("provenance.sourceId", *provenance.source_id));
    if (!provenance.origin_agent_id) return fail("memory provenance originAgentId is required");
    TRY(validate_continuity_id("provenance.originAgentId", *provenance.origin_agent_id));
    if (provenance.origin_device_id != record_origin_device_id) {
        return fail("provenance originDeviceId must match record originDeviceId");
    }
    TRY(parse_strict_utc_timestamp("provenance.capturedAt", provenance.captured_at));
    provenance.evidence_refs =
        TRY(normalize_unique_strings("provenance.evidenceRef", provenance.evidence_refs, 128, true));
    return provenance;
}

}  // namespace talix::memory::types
