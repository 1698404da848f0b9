#include "memory/types/cognition.h"

#include <algorithm>

#include <fmt/format.h>

namespace talix::memory::types {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::EnumSpec& enum_spec(const CognitionKind*) {
    static constexpr std::string_view TEXTS[] = {"refresh_freshness", "build_retrieval_bundle", "project_obsidian"};
    static constexpr dispatcher::EnumSpec SPEC{"CognitionKind", TEXTS};
    return SPEC;
}

Result<CognitionKind> cognition_kind_from_column(std::string_view text) {
    if (auto kind = dispatcher::enum_from_text<CognitionKind>(text)) return *kind;
    return fail(fmt::format("unknown cognition kind in database: {}", dispatcher::refused_text_prefix(text)));
}

const dispatcher::EnumSpec& enum_spec(const CognitionStatus*) {
    static constexpr std::string_view TEXTS[] = {"queued", "completed", "failed", "quarantined"};
    static constexpr dispatcher::EnumSpec SPEC{"CognitionStatus", TEXTS};
    return SPEC;
}

std::string cognition_receipt_action(CognitionKind kind, CognitionStatus status) {
    if (status == CognitionStatus::completed) return fmt::format("memory.cognition.{}", to_text(kind));
    return std::string(receipt_action::cognition_terminal);
}

const dispatcher::RecordSpec& record_spec(const CognitionJobRequest*) {
    using R = CognitionJobRequest;
    static constexpr dispatcher::FieldSpec FIELDS[] = {
        field<&R::job_id>("jobId", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::payload>("payload", Presence::defaulted),
    };
    static constexpr dispatcher::RecordSpec SPEC{"CognitionJobRequest", FIELDS, dispatcher::UnknownKeys::refuse};
    return SPEC;
}

const dispatcher::RecordSpec& record_spec(const CognitionJob*) {
    using J = CognitionJob;
    static constexpr dispatcher::FieldSpec FIELDS[] = {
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
    static constexpr dispatcher::RecordSpec SPEC{"CognitionJob", FIELDS, dispatcher::UnknownKeys::skip};
    return SPEC;
}

json::Value cognition_input_value(std::string_view agent_id, CognitionKind kind, const json::Value& payload) {
    return json::Value{{"agentId", agent_id}, {"kind", to_text(kind)}, {"payload", payload}};
}

const dispatcher::RecordSpec& record_spec(const CognitionFreshnessOutput*) {
    using O = CognitionFreshnessOutput;
    static constexpr dispatcher::FieldSpec FIELDS[] = {
        field<&O::evaluated_at>("evaluatedAt", Presence::required),
        field<&O::stale_memory_ids>("staleMemoryIds", Presence::required),
    };
    static constexpr dispatcher::RecordSpec SPEC{"CognitionFreshnessOutput", FIELDS, dispatcher::UnknownKeys::skip};
    return SPEC;
}

const dispatcher::RecordSpec& record_spec(const CognitionBundleOutput*) {
    using O = CognitionBundleOutput;
    static constexpr dispatcher::FieldSpec FIELDS[] = {
        field<&O::agent_id>("agentId", Presence::required),
        field<&O::memory_ids>("memoryIds", Presence::required),
        field<&O::scope>("scope", Presence::required),
    };
    static constexpr dispatcher::RecordSpec SPEC{"CognitionBundleOutput", FIELDS, dispatcher::UnknownKeys::skip};
    return SPEC;
}

const dispatcher::RecordSpec& record_spec(const CognitionProjection*) {
    using P = CognitionProjection;
    static constexpr dispatcher::FieldSpec FIELDS[] = {
        field<&P::memory_id>("memoryId", Presence::required),
        field<&P::content_hash>("contentHash", Presence::required),
        field<&P::event_id>("eventId", Presence::required),
        field<&P::markdown>("markdown", Presence::required),
    };
    static constexpr dispatcher::RecordSpec SPEC{"CognitionProjection", FIELDS, dispatcher::UnknownKeys::skip};
    return SPEC;
}

const dispatcher::RecordSpec& record_spec(const CognitionProjectionOutput*) {
    static constexpr dispatcher::FieldSpec FIELDS[] = {
        field<&CognitionProjectionOutput::projections>("projections", Presence::required),
    };
    static constexpr dispatcher::RecordSpec SPEC{"CognitionProjectionOutput", FIELDS, dispatcher::UnknownKeys::skip};
    return SPEC;
}

const dispatcher::RecordSpec& record_spec(const CognitionJobResult*) {
    using R = CognitionJobResult;
    static constexpr dispatcher::FieldSpec FIELDS[] = {
        field<&R::job_id>("jobId", Presence::required),
        field<&R::status>("status", Presence::required),
        field<&R::job>("job", Presence::optional),
        field<&R::receipt>("receipt", Presence::optional),
        field<&R::error>("error", Presence::optional),
    };
    static constexpr dispatcher::RecordSpec SPEC{"CognitionJobResult", FIELDS, dispatcher::UnknownKeys::skip};
    return SPEC;
}

const dispatcher::RecordSpec& record_spec(const CognitionRunReport*) {
    using R = CognitionRunReport;
    static constexpr dispatcher::FieldSpec FIELDS[] = {
        field<&R::results>("results", Presence::required),
        field<&R::completed>("completed", Presence::required),
        field<&R::receipts>("receipts", Presence::required),
    };
    static constexpr dispatcher::RecordSpec SPEC{"CognitionRunReport", FIELDS, dispatcher::UnknownKeys::skip};
    return SPEC;
}

std::uint64_t effective_cognition_limit(std::optional<std::uint64_t> limit) {
    if (!limit) return 20;
    return std::clamp<std::uint64_t>(*limit, 1, 100);
}

}  // namespace talix::memory::types
