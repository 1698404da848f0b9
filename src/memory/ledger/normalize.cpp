#include "memory/ledger/normalize.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/unicode.h"
#include "memory/cipher/plaintext_boundary.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/reads.h"
#include "memory/types/retrieval.h"
#include "memory/types/rules.h"

namespace talix::memory::ledger {
namespace {

using types::MemoryFieldClassification;
using types::parse_strict_utc_timestamp;
using types::validate_continuity_id;

void trim(std::string& text) { text = std::string(unicode::trim_whitespace(text)); }

Result<void> optional_id(std::string_view label, const std::optional<std::string>& value) {
    if (value) return validate_continuity_id(label, *value);
    return {};
}

}  // namespace

std::optional<std::string> clean_optional(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<types::MemoryRecord> normalize_record(types::MemoryRecord record, bool allow_sensitive) {
    auto& provenance = record.provenance;
    // 1-2: trim; blank optionals become absent.
    trim(record.memory_id);
    trim(record.event_id);
    trim(record.title);
    trim(record.origin_device_id);
    trim(record.hlc.node_id);
    trim(provenance.origin_device_id);
    trim(provenance.source_kind);
    provenance.source_id = clean_optional(provenance.source_id);
    provenance.origin_agent_id = clean_optional(provenance.origin_agent_id);
    record.project_id = clean_optional(record.project_id);
    record.thread_id = clean_optional(record.thread_id);
    record.correction_of = clean_optional(record.correction_of);
    record.fresh_until = clean_optional(record.fresh_until);

    // 3: required and bounded.
    TRY(require_value("memoryId", record.memory_id, 128));
    TRY(require_value("eventId", record.event_id, 128));
    TRY(require_value("title", record.title, MAX_TITLE_BYTES));
    TRY(require_value("originDeviceId", record.origin_device_id, 128));
    TRY(require_value("hlc.nodeId", record.hlc.node_id, 128));
    TRY(require_value("provenance.sourceKind", provenance.source_kind, 100));
    TRY(require_value("provenance.originDeviceId", provenance.origin_device_id, 128));

    // 4-6: identifiers.
    TRY(validate_continuity_id("memoryId", record.memory_id));
    TRY(validate_continuity_id("eventId", record.event_id));
    TRY(validate_continuity_id("originDeviceId", record.origin_device_id));
    TRY(validate_continuity_id("hlc.nodeId", record.hlc.node_id));
    TRY(optional_id("projectId", record.project_id));
    TRY(optional_id("threadId", record.thread_id));
    TRY(optional_id("correctionOf", record.correction_of));
    TRY(optional_id("provenance.sourceId", provenance.source_id));
    if (!provenance.origin_agent_id) return fail("memory provenance originAgentId is required");
    TRY(validate_continuity_id("provenance.originAgentId", *provenance.origin_agent_id));

    // 7-8: one device throughout.
    if (provenance.origin_device_id != record.origin_device_id) {
        return fail("provenance originDeviceId must match record originDeviceId");
    }
    if (record.hlc.node_id != record.origin_device_id) return fail(std::string(HLC_NODE_MISMATCH));

    // 9-12: times.
    const auto wall_time = TRY(parse_strict_utc_timestamp("hlc.wallTime", record.hlc.wall_time));
    const auto captured_at = TRY(parse_strict_utc_timestamp("provenance.capturedAt", provenance.captured_at));
    const auto created_at = TRY(parse_strict_utc_timestamp("createdAt", record.created_at));
    const auto updated_at = TRY(parse_strict_utc_timestamp("updatedAt", record.updated_at));
    if (record.fresh_until) TRY(parse_strict_utc_timestamp("freshUntil", *record.fresh_until));
    if (updated_at < created_at) return fail("updatedAt cannot be earlier than createdAt");
    if (updated_at < captured_at) return fail("provenance capturedAt cannot be later than updatedAt");
    if (updated_at < wall_time) return fail("HLC wallTime cannot be later than updatedAt");

    // 13-17: bounds.
    if (record.revision < 1) return fail("memory revision must be at least 1");
    if (record.hlc.counter < 0) return fail("HLC counter cannot be negative");
    if (!std::isfinite(record.confidence) || record.confidence < 0.0 || record.confidence > 1.0) {
        return fail("memory confidence must be between 0 and 1");
    }
    if (record.markdown.size() > MAX_MARKDOWN_BYTES) return fail("memory markdown exceeds the continuity v1 limit");
    if (record.assertion_state == types::MemoryAssertionState::corrected && !record.correction_of) {
        return fail("corrected memory requires correctionOf");
    }

    // 18-21: lists and data.
    record.tags = TRY(types::normalize_unique_strings("tag", record.tags, 60, false));
    record.links = TRY(types::normalize_unique_strings("link", record.links, 128, true));
    provenance.evidence_refs =
        TRY(types::normalize_unique_strings("provenance.evidenceRef", provenance.evidence_refs, 128, true));
    record.data = canonical_value(std::move(record.data));

    // 22: classification gate.
    switch (record.field_classification) {
        case MemoryFieldClassification::restricted:
            return fail("restricted memory must be reviewed and explicitly reclassified before use");
        case MemoryFieldClassification::standard:
            TRY(cipher::enforce_plaintext_boundary(record));
            break;
        case MemoryFieldClassification::sensitive:
            if (!allow_sensitive) {
                return fail("sensitive memory requires the authenticated field cipher; plaintext persistence is disabled");
            }
            break;
    }
    return record;
}

Result<std::vector<std::string>> normalize_policy_scopes(const std::vector<std::string>& scopes) {
    return types::normalize_policy_scopes(scopes);
}

Result<void> validate_bound_principal(const types::MemoryAuthenticatedPrincipal& principal) {
    TRY(validate_continuity_id("principalId", principal.principal_id));
    TRY(validate_continuity_id("principal.deviceId", principal.device_id));
    TRY(validate_continuity_id("principal.runtimeId", principal.runtime_id));
    return validate_continuity_id("principal.agentId", principal.agent_id);
}

Result<types::MemoryAuthenticatedPrincipal> require_agent_principal(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal) {
    if (!principal) return fail("memory access denied: authenticated agent is absent");
    if (!principal->is_agent) return fail("memory access denied: authenticated agent is required");
    TRY(validate_bound_principal(*principal));
    return *principal;
}

Result<types::MemoryAuthenticatedPrincipal> require_owner_principal(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal) {
    if (!principal) return fail("memory authorization denied: principal is absent");
    if (principal->is_agent) return fail("memory authorization denied: owner principal is required");
    if (principal->agent_id != types::CANONICAL_AGENT_ID) {
        return fail("memory authorization denied: owner principal must bind the canonical agent");
    }
    TRY(validate_bound_principal(*principal));
    return *principal;
}

}  // namespace talix::memory::ledger
