#include "account_transfer/preview/category.h"

#include <array>
#include <initializer_list>

namespace talix::account_transfer::preview {
namespace {

struct ExactName {
    std::string_view name;
    ProductCategory result;
};

constexpr ProductCategory WORKSPACE_ARTIFACTS{"TALIX", "workspace artifacts", "move/history"};
constexpr ProductCategory CLEANUP_STATE{"TALIX", "cleanup state", "drop/history"};
constexpr ProductCategory LEGACY_MEMORY{"KELDA", "legacy memory", "move/history"};
constexpr ProductCategory VAULT_HISTORY{"Vault", "receipts and tombstones", "history"};
constexpr ProductCategory VELMARR_RUNS{"Velmarr", "runs", "history"};
constexpr ProductCategory TOOL_PERMISSIONS{"Velmarr", "tool permissions and approvals", "history"};
constexpr ProductCategory RECEIPTS_AND_ARCHIVE{"Ondova", "receipts and archive", "history"};
constexpr ProductCategory SCHEDULER_HISTORY{"Scheduler", "execution history", "history"};
constexpr ProductCategory AUTHORITY{"TALIX", "authority", "drop/history"};
constexpr ProductCategory DEFAULT_CATEGORY{"TALIX", "account cache", "drop/history"};

constexpr std::array<ExactName, 55> EXACT_NAMES{{
    {"actions", WORKSPACE_ARTIFACTS},
    {"agents", WORKSPACE_ARTIFACTS},
    {"dashboards", WORKSPACE_ARTIFACTS},
    {"machines", WORKSPACE_ARTIFACTS},
    {"projects", WORKSPACE_ARTIFACTS},
    {"receipts", {"TALIX", "receipts", "history"}},
    {"account_state", AUTHORITY},
    {"ondova_account_authority", AUTHORITY},
    {"account_session_cleanup_status", CLEANUP_STATE},
    {"provider_cleanup_status", CLEANUP_STATE},
    {"unbound_account_session_cleanup_status", CLEANUP_STATE},
    {"desktop_background_account_activity", {"TALIX", "device activity cache", "drop"}},
    {"memory_agent_links", LEGACY_MEMORY},
    {"memory_notes", LEGACY_MEMORY},
    {"memory_vault", LEGACY_MEMORY},
    {"provider_oauth_sealed_secrets", {"Vault", "provider secrets", "move/re-seal"}},
    {"vault_agent_keys", {"Vault", "agent grants", "re-mint/history"}},
    {"vault_agent_key_receipts", {"Vault", "agent grant receipts", "history"}},
    {"vault_cleanup_queue", {"Vault", "cleanup queue", "drop/history"}},
    {"vault_operation_receipts", VAULT_HISTORY},
    {"vault_tombstones", VAULT_HISTORY},
    {"agent_voice_settings", {"Voice", "agent voice preferences", "move/re-verify"}},
    {"agent_voice_usage_monthly", {"Voice", "premium usage", "history"}},
    {"provider_state", {"Velmarr", "provider route", "move/re-seal"}},
    {"provider_state_quarantine", {"Velmarr", "provider quarantine", "history"}},
    {"core_runtime_providers", {"Velmarr", "runtime provider bindings", "re-mint/re-verify"}},
    {"core_runtime_selection", {"Velmarr", "runtime selection", "move/re-verify"}},
    {"core_runtime_model_proofs", {"Velmarr", "runtime model proofs", "drop"}},
    {"core_runtime_selection_intents", {"Velmarr", "runtime selection intents", "drop"}},
    {"velmarr_execution_policy", {"Velmarr", "execution policy", "move/history"}},
    {"plans", {"Velmarr", "authored task plans", "move"}},
    {"ruvek_runs", VELMARR_RUNS},
    {"ruvek_tool_calls", VELMARR_RUNS},
    {"ruvek_receipts", {"Velmarr", "receipts", "history"}},
    {"ruvek_tool_approvals", TOOL_PERMISSIONS},
    {"ruvek_tool_permissions", TOOL_PERMISSIONS},
    {"ruvek_provider_models", {"Velmarr", "discovered model cache", "drop"}},
    // The transfer moves none of the assistant's tables, nor the saved model
    // servers: they stay with the source account.
    {"ruvek_runtime_settings", {"Velmarr", "provider and runtime settings", "stay"}},
    {"openai_compatible_servers", {"Velmarr", "saved model servers", "stay"}},
    {"ruvek_account_quarantine", {"Velmarr", "quarantine", "history"}},
    {"ruvek_provider_history_repairs", {"Velmarr", "provider history", "history"}},
    {"ruvek_account_crypto_binding_state", {"Velmarr", "account crypto", "re-seal/history"}},
    {"ondova_agent_export_scope", {"Ondova", "agent export preferences", "move/re-verify"}},
    {"runtime_agent_settings", {"Ondova", "phone agent preference", "move"}},
    {"ondova_legacy_account_claims", {"Ondova", "legacy claim receipts", "history"}},
    {"ondova_continuity_avatar_assets", {"Ondova", "avatar assets", "move/history"}},
    {"ondova_continuity_ledger_archive", RECEIPTS_AND_ARCHIVE},
    {"ondova_continuity_receipts", RECEIPTS_AND_ARCHIVE},
    {"ondova_export_receipts", RECEIPTS_AND_ARCHIVE},
    {"ondova_account_quarantine", {"Ondova", "quarantine", "history"}},
    {"skills_catalog_receipts", {"Skills", "receipts", "history"}},
    {"scheduler_receipts", SCHEDULER_HISTORY},
    {"scheduler_runs", SCHEDULER_HISTORY},
    {"scheduler_schedules", {"Scheduler", "sealed schedules", "move/re-seal"}},
    {"teams_performance_events", {"Teams", "attempt evidence", "history"}},
}};

bool begins_with(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix;
}

bool contains_any(std::string_view name, std::initializer_list<std::string_view> parts) {
    for (const std::string_view part : parts)
        if (name.find(part) != std::string_view::npos) return true;
    return false;
}

}  // namespace

ProductCategory product_category(std::string_view table) {
    for (const ExactName& exact : EXACT_NAMES)
        if (exact.name.size() == table.size() && exact.name == table) return exact.result;

    if (begins_with(table, "vault_")) return {"Vault", "provider entries", "move/re-seal"};
    if (begins_with(table, "ruvek_")) return {"Velmarr", "conversations and runtime", "stay"};
    if (begins_with(table, "native_lane_")) return {"Velmarr", "native lanes", "move"};
    if (begins_with(table, "velmarr_")) return {"Ondova", "Velmarr bridge", "move/history"};
    if (begins_with(table, "runtime_agent_")) return {"Ondova", "phone-run runtime agents", "drop/reconnect"};
    if (begins_with(table, "ondova_")) {
        if (contains_any(table, {"crypto", "sealed"})) return {"Ondova", "account crypto", "re-seal/history"};
        if (contains_any(table, {"cursor", "sync_", "pairing", "session", "dispatch"}))
            return {"Ondova", "operational continuity", "drop/reissue/history"};
        return {"Ondova", "continuity content", "move/re-seal/history"};
    }
    // The index of the folders given as knowledge is made again from the
    // folders on this machine: it stays with the account it was made for,
    // and the other account builds its own from the folders it adds.
    if (begins_with(table, "knowledge_")) return {"TALIX", "knowledge folder index", "stay/rebuild"};
    if (begins_with(table, "memory_") || begins_with(table, "wiki_"))
        return {"KELDA", "memory and wiki", "move/re-seal/history"};
    if (begins_with(table, "skill_") || begins_with(table, "rule_") || begins_with(table, "skills_catalog_"))
        return {"Skills", "packages and rules", "move/history"};
    if (begins_with(table, "artifact_")) return {"Artifacts", "artifacts", "move/history"};
    if (begins_with(table, "zurirorer_")) return {"Zurirorer", "work events", "move/history"};
    if (begins_with(table, "teams_")) return {"Teams", "team state", "move/history"};
    return DEFAULT_CATEGORY;
}

}  // namespace talix::account_transfer::preview
