#include "memory/types/retrieval.h"

#include <algorithm>

#include "memory/types/rules.h"

namespace talix::memory::types {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const MemoryRetrievalRequest*) {
    using R = MemoryRetrievalRequest;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::query>("query", Presence::required),
        field<&R::scope>("scope", Presence::required),
        field<&R::project_ids>("projectIds", Presence::defaulted),
        field<&R::thread_ids>("threadIds", Presence::defaulted),
        field<&R::kinds>("kinds", Presence::defaulted),
        field<&R::tags>("tags", Presence::defaulted),
        field<&R::include_contradicted>("includeContradicted", Presence::defaulted),
        field<&R::limit>("limit", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryRetrievalRequest", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

std::uint64_t effective_retrieval_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, 100); }

const dispatcher::RecordTable& record_table(const MemoryRetrievalBundle*) {
    using B = MemoryRetrievalBundle;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&B::query>("query", Presence::required),
        field<&B::scope>("scope", Presence::required),
        field<&B::agent_id>("agentId", Presence::required),
        field<&B::records>("records", Presence::required),
        field<&B::omitted_memory_ids>("omittedMemoryIds", Presence::required),
        field<&B::receipt>("receipt", Presence::required),
        field<&B::generated_at>("generatedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryRetrievalBundle", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const AgentMemoryShare*) {
    using S = AgentMemoryShare;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&S::agent_id>("agentId", Presence::required),
        field<&S::sharing_enabled>("sharingEnabled", Presence::required),
        field<&S::scopes>("scopes", Presence::required),
        field<&S::policy_revision>("policyRevision", Presence::required),
        field<&S::updated_by_principal_id>("updatedByPrincipalId", Presence::required),
        field<&S::updated_by_device_id>("updatedByDeviceId", Presence::required),
        field<&S::updated_at>("updatedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"AgentMemoryShare", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MemoryPolicyMutationRequest*) {
    using P = MemoryPolicyMutationRequest;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&P::sharing_enabled>("sharingEnabled", Presence::required),
        field<&P::scopes>("scopes", Presence::defaulted),
        field<&P::expected_revision>("expectedRevision", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryPolicyMutationRequest", FIELDS,
                                                 dispatcher::UnknownKeys::refuse};
    return TABLE;
}

Result<std::vector<std::string>> normalize_policy_scopes(const std::vector<std::string>& scopes) {
    std::vector<std::string> normalized = TRY(normalize_unique_strings("scope", scopes, 160, false));
    if (normalized.empty()) return fail("enabled memory sharing requires at least one scope");
    for (const auto& scope : normalized) {
        if (scope == "all") continue;
        const auto colon = scope.find(':');
        const std::string_view prefix = std::string_view(scope).substr(0, colon);
        const std::string_view rest =
            colon == std::string::npos ? std::string_view() : std::string_view(scope).substr(colon + 1);
        if (colon != std::string::npos && prefix == "kind") {
            const auto kind = dispatcher::enum_from_text<MemoryKind>(rest);
            if (kind && *kind != MemoryKind::asset) continue;
        } else if (colon != std::string::npos && (prefix == "memory" || prefix == "project")) {
            TRY(validate_continuity_id("policy.scope", rest));
            continue;
        }
        return fail("invalid memory policy scope: " + dispatcher::refused_text_prefix(scope));
    }
    return normalized;
}

}  // namespace talix::memory::types
