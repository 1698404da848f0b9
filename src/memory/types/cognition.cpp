#include "memory/types/cognition.h"

#include <algorithm>

#include <fmt/format.h>

namespace talix::memory::types {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::EnumTable& enum_table(const CognitionKind*) {
    static constexpr std::string_view TEXTS[] = {"refresh_freshness", "build_retrieval_bundle", "project_obsidian"};
    static constexpr dispatcher::EnumTable TABLE{"CognitionKind", TEXTS};
    return TABLE;
}

Result<CognitionKind> cognition_kind_from_column(std::string_view text) {
    if (auto kind = dispatcher::enum_from_text<CognitionKind>(text)) return *kind;
    return fail(fmt::format("unknown cognition kind in database: {}", dispatcher::refused_text_prefix(text)));
}

const dispatcher::EnumTable& enum_table(const CognitionStatus*) {
    static constexpr std::string_view TEXTS[] = {"queued", "completed", "failed", "quarantined"};
    static constexpr dispatcher::EnumTable TABLE{"CognitionStatus", TEXTS};
    return TABLE;
}

std::string cognition_receipt_action(CognitionKind kind, CognitionStatus status) {
    if (status == CognitionStatus::completed) return fmt::format("memory.cognition.{}", to_text(kind));
    return std::string(receipt_action::cognition_terminal);
}

const dispatcher::RecordTable& record_table(const CognitionJobRequest*) {
    using R = CognitionJobRequest;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::job_id>("jobId", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::payload>("payload", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"CognitionJobRequest", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const CognitionJob*) {
    using J = CognitionJob;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&J::job_id>("jobId", Presence::required),
        field<&J::agent_id>("agentId", Presence::required),
        field<&J::kind>("kind", Presence::required),
        field<&J::payload>("payload", Presence::defaulted),
        field<&J::input_hash>("inputHash", Presence::required),
        field<&J::status>("status", Presence::required),
        field<&J::output>("output", Presence::defaulted),
        field<&J::output_hash>("outputHash", Presence::optional),
        field<&J::receipt_id>("receiptId", Presence::optional),
        field<&J::created_at>("createdAt", Presence::required),
        field<&J::completed_at>("completedAt", Presence::optional),
        field<&J::error>("error", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"CognitionJob", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

json::Value cognition_input_value(std::string_view agent_id, CognitionKind kind, const json::Value& payload) {
    return json::Value{{"agentId", agent_id}, {"kind", to_text(kind)}, {"payload", payload}};
}

const dispatcher::RecordTable& record_table(const CognitionFreshnessOutput*) {
    using O = CognitionFreshnessOutput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&O::evaluated_at>("evaluatedAt", Presence::required),
        field<&O::stale_memory_ids>("staleMemoryIds", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"CognitionFreshnessOutput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const CognitionBundleOutput*) {
    using O = CognitionBundleOutput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&O::agent_id>("agentId", Presence::required),
        field<&O::memory_ids>("memoryIds", Presence::required),
        field<&O::scope>("scope", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"CognitionBundleOutput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const CognitionProjection*) {
    using P = CognitionProjection;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&P::memory_id>("memoryId", Presence::required),
        field<&P::content_hash>("contentHash", Presence::required),
        field<&P::event_id>("eventId", Presence::required),
        field<&P::markdown>("markdown", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"CognitionProjection", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const CognitionProjectionOutput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&CognitionProjectionOutput::projections>("projections", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"CognitionProjectionOutput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const CognitionJobResult*) {
    using R = CognitionJobResult;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::job_id>("jobId", Presence::required),
        field<&R::status>("status", Presence::required),
        field<&R::job>("job", Presence::optional),
        field<&R::receipt>("receipt", Presence::optional),
        field<&R::error>("error", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"CognitionJobResult", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const CognitionRunReport*) {
    using R = CognitionRunReport;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::results>("results", Presence::required),
        field<&R::completed>("completed", Presence::required),
        field<&R::receipts>("receipts", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"CognitionRunReport", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

std::uint64_t effective_cognition_limit(std::optional<std::uint64_t> limit) {
    if (!limit) return 20;
    return std::clamp<std::uint64_t>(*limit, 1, 100);
}

}  // namespace talix::memory::types
