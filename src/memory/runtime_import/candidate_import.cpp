#include "memory/runtime_import/candidate_import.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "memory/cipher/plaintext_boundary.h"
#include "memory/commands/state.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/reads.h"
#include "memory/types/principal.h"

namespace talix::memory::runtime_import {
namespace {

std::string candidate_suffix(std::string_view candidate_id) {
    const std::size_t at = candidate_id.find(CANDIDATE_ID_PREFIX);
    if (at == std::string_view::npos) return std::string(candidate_id);
    return std::string(candidate_id.substr(at + CANDIDATE_ID_PREFIX.size()));
}

// The first `count` scalar values of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
        std::size_t length = 0;
        unicode::decode_at(text, pos, length);
        pos += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, pos));
}

std::string conflict(std::string_view memory_id) {
    return "Runtime import refused an existing-record conflict for " + std::string(memory_id);
}

}  // namespace

const dispatcher::RecordTable& record_table(const RuntimeMemoryImportRequest*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = RuntimeMemoryImportRequest;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::candidate_ids>("candidateIds", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuntimeMemoryImportRequest", FIELDS,
                                                  dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuntimeMemoryImportReport*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = RuntimeMemoryImportReport;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::memory_id>("memoryId", Presence::required),
        field<&R::imported>("imported", Presence::required),
        field<&R::source_authority>("sourceAuthority", Presence::required),
        field<&R::atomic_scope>("atomicScope", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuntimeMemoryImportReport", FIELDS,
                                                  dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<std::vector<std::string>> validate_import_ids(const std::vector<std::string>& ids) {
    if (ids.size() != 1) return fail(std::string(NOT_ONE_CANDIDATE));
    const std::string_view trimmed = unicode::trim_whitespace(ids.front());
    if (trimmed.size() != CANDIDATE_ID_BYTES || !trimmed.starts_with(CANDIDATE_ID_PREFIX))
        return fail(std::string(INVALID_CANDIDATE_ID));
    return std::vector<std::string>{std::string(trimmed)};
}

types::MemoryRecord record_for_runtime_candidate(const RuntimeMemoryCandidateMaterial& material,
                                                 std::string_view account_ref, std::string_view device_id) {
    const std::string suffix = candidate_suffix(material.candidate_id);
    types::MemoryRecord record;
    record.memory_id = "memory.runtime.import." + suffix;
    record.kind = types::MemoryKind::journal;
    record.title = "Imported source: " + first_chars(material.title, IMPORTED_TITLE_CHARS);
    record.markdown = std::string(RECORD_NOTICE) + "\n\n" + material.content;
    record.data = json::Value{
        {"candidateId", material.candidate_id},
        {"runtimeKind", std::string(kind_text(material.kind))},
        {"runtimeLabel", std::string(display_name(material.kind))},
        {"sourceAuthority", "runtime_cache_source_material_only"},
        {"sourceLabel", material.source_label},
    };
    record.field_classification = types::MemoryFieldClassification::standard;
    record.tags = {"not_profile_fact", "runtime." + std::string(kind_text(material.kind)), "runtime_import",
                   "source_material"};
    record.links = {};
    record.provenance = types::MemoryProvenance{
        .source_kind = std::string(RUNTIME_IMPORT_SOURCE_KIND),
        .source_id = std::string(account_ref),
        .origin_agent_id = std::string(types::CANONICAL_AGENT_ID),
        .origin_device_id = std::string(device_id),
        .captured_at = material.modified_at,
        .evidence_refs = {"runtime.source." + suffix.substr(0, 32)},
    };
    record.confidence = 0.5;
    record.assertion_state = types::MemoryAssertionState::active;
    record.revision = 1;
    record.tombstone = false;
    record.hlc = types::HybridLogicalClock{
        .wall_time = material.modified_at, .counter = 1, .node_id = std::string(device_id)};
    record.origin_device_id = std::string(device_id);
    record.event_id = "event.runtime.import." + suffix;
    record.content_hash = "";
    record.created_at = material.modified_at;
    record.updated_at = material.modified_at;
    return record;
}

Result<void> validate_existing_runtime_import(const types::MemoryRecord& stored, const types::MemoryRecord& fresh) {
    const std::string stored_hash = TRY(ledger::record_hash(stored));
    const std::string fresh_hash = TRY(ledger::record_hash(fresh));
    const bool same = stored.memory_id == fresh.memory_id && stored.content_hash == stored_hash &&
                      stored_hash == fresh_hash && stored.kind == fresh.kind &&
                      stored.field_classification == fresh.field_classification &&
                      stored.assertion_state == fresh.assertion_state && stored.tombstone == fresh.tombstone &&
                      stored.tags == fresh.tags && stored.provenance.source_kind == RUNTIME_IMPORT_SOURCE_KIND &&
                      stored.provenance.source_id == fresh.provenance.source_id;
    if (!same) return fail(conflict(fresh.memory_id));
    return {};
}

Result<RuntimeMemoryImportReport> import_runtime_memory_candidates(commands::MemoryCommandState& state,
                                                                   const RuntimeMemoryImportRequest& request,
                                                                   const PlacesSource& places) {
    const std::vector<std::string> ids = TRY(validate_import_ids(request.candidate_ids));
    return state.with_active_session(
        [&](commands::MemoryCommandSession& session) -> Result<RuntimeMemoryImportReport> {
            const std::string binding = TRY(account_binding(session));
            const RuntimeMemoryDiscovery discovery = TRY(discover_runtime_memory_materials(binding, places));
            std::vector<const RuntimeMemoryCandidateMaterial*> kept;
            for (const auto& material : discovery.materials) {
                if (std::find(ids.begin(), ids.end(), material.candidate_id) != ids.end()) kept.push_back(&material);
            }
            if (kept.size() != ids.size()) return fail(std::string(CANDIDATES_CHANGED));

            types::MemoryRecord record =
                record_for_runtime_candidate(*kept.front(), session.account_ref, session.owner.device_id);
            TRY(cipher::enforce_plaintext_boundary(record));
            RuntimeMemoryImportReport report{.memory_id = record.memory_id,
                                             .imported = false,
                                             .source_authority = std::string(IMPORT_SOURCE_AUTHORITY),
                                             .atomic_scope = std::string(IMPORT_ATOMIC_SCOPE)};
            if (const auto stored = TRY(ledger::read(session.store.connection(), record.memory_id))) {
                TRY(validate_existing_runtime_import(*stored, record));
                return report;
            }
            const types::MemoryWriteOutcome outcome = TRY(session.store.write(std::move(record), 0));
            report.memory_id = outcome.record.memory_id;
            report.imported = true;
            return report;
        });
}

}  // namespace talix::memory::runtime_import
