#include "account_transfer/known_tables.h"

#include <algorithm>
#include <array>
#include <utility>

namespace talix::account_transfer::known_tables {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::string_view OWNER_REF = "owner_account_ref";
constexpr std::string_view ACCOUNT_REF = "account_ref";
constexpr std::string_view OWNER_ID = "owner_account_id";
constexpr std::string_view CLAIMED = "claimed_account_ref";
constexpr std::string_view CLAIMABLE = "claimable_account_ref";

constexpr auto KNOWN_PAIRS = [] {
    std::array<Pair, KNOWN_BINDING_COUNT> pairs{{
        // artifact store
        {"artifact_blob_chunks", OWNER_REF},
        {"artifact_blob_chunks_v4", OWNER_REF},
        {"artifact_blob_manifests", OWNER_REF},
        {"artifact_blob_manifests_v4", OWNER_REF},
        {"artifact_conflicts", OWNER_REF},
        {"artifact_conflicts_v4", OWNER_REF},
        {"artifact_legacy_quarantine_blob_chunks", OWNER_REF},
        {"artifact_legacy_quarantine_blob_manifests", OWNER_REF},
        {"artifact_legacy_quarantine_conflicts", OWNER_REF},
        {"artifact_legacy_quarantine_records", OWNER_REF},
        {"artifact_legacy_quarantine_revisions", OWNER_REF},
        {"artifact_records", OWNER_REF},
        {"artifact_records_v4", OWNER_REF},
        {"artifact_revisions", OWNER_REF},
        {"artifact_revisions_v4", OWNER_REF},
        // companion link
        {"ondova_agent_export_scope", OWNER_REF},
        {"ondova_continuity_active_thinking_cards", OWNER_REF},
        {"ondova_continuity_attachments", OWNER_REF},
        {"ondova_continuity_avatar_assets", OWNER_REF},
        {"ondova_continuity_avatar_assets_v11", OWNER_REF},
        {"ondova_continuity_blob_manifests", OWNER_REF},
        {"ondova_continuity_conflicts", OWNER_REF},
        {"ondova_continuity_contacts_agents", OWNER_REF},
        {"ondova_continuity_conversation_participants", OWNER_REF},
        {"ondova_continuity_conversation_stream_bindings", OWNER_REF},
        {"ondova_continuity_conversations", OWNER_REF},
        {"ondova_continuity_cursors", OWNER_REF},
        {"ondova_continuity_entities", OWNER_REF},
        {"ondova_continuity_gaps", OWNER_REF},
        {"ondova_continuity_idempotency", OWNER_REF},
        {"ondova_continuity_ledger", OWNER_REF},
        {"ondova_continuity_ledger_archive", OWNER_REF},
        {"ondova_continuity_messages", OWNER_REF},
        {"ondova_continuity_receipt_projection", OWNER_REF},
        {"ondova_continuity_receipts", OWNER_REF},
        {"ondova_continuity_rich_message_blocks", OWNER_REF},
        {"ondova_continuity_served_cursors", OWNER_REF},
        {"ondova_continuity_tool_cards", OWNER_REF},
        {"ondova_device_sessions", OWNER_REF},
        {"ondova_devices", OWNER_REF},
        {"ondova_export_receipts", OWNER_REF},
        {"ondova_imported_agents", OWNER_REF},
        {"ondova_message_dispatch", OWNER_REF},
        {"ondova_pairing_bootstraps", OWNER_REF},
        {"ondova_pairing_sessions", OWNER_REF},
        {"ondova_profile_preference_events", OWNER_REF},
        {"ondova_profile_preference_peer_receipts", OWNER_REF},
        {"ondova_profile_preference_winners", OWNER_REF},
        {"ondova_session_requests", OWNER_REF},
        {"ondova_sync_cursors", OWNER_REF},
        {"ondova_sync_domains", OWNER_REF},
        {"ondova_sync_state", OWNER_REF},
        {"ondova_talix_node_edges", OWNER_REF},
        {"ondova_talix_node_events", OWNER_REF},
        {"ondova_talix_node_nodes", OWNER_REF},
        {"ondova_talix_node_summary", OWNER_REF},
        {"ondova_trusted_devices", OWNER_REF},
        // second persona
        {"ruvek_conversation_drafts", OWNER_REF},
        {"ruvek_conversation_imports", OWNER_REF},
        {"ruvek_conversation_knowledge", OWNER_REF},
        {"ruvek_conversation_settings", OWNER_REF},
        {"ruvek_conversations", OWNER_REF},
        {"ruvek_identity", OWNER_REF},
        {"ruvek_legacy_memory_documents", OWNER_REF},
        {"ruvek_mcp_servers", OWNER_REF},
        {"ruvek_mcp_tools", OWNER_REF},
        {"ruvek_memory_to_follow", OWNER_REF},
        {"ruvek_message_attachments", OWNER_REF},
        {"ruvek_messages", OWNER_REF},
        {"ruvek_provider_history_repairs", OWNER_REF},
        {"ruvek_provider_models", OWNER_REF},
        {"ruvek_receipts", OWNER_REF},
        {"ruvek_request_id_reconciliations", OWNER_REF},
        {"ruvek_run_iterations", OWNER_REF},
        {"ruvek_runs", OWNER_REF},
        {"ruvek_search_accounts", OWNER_REF},
        {"ruvek_search_docs", OWNER_REF},
        {"ruvek_search_pending", OWNER_REF},
        {"ruvek_search_terms", OWNER_REF},
        {"ruvek_runtime_settings", OWNER_REF},
        {"ruvek_skills", OWNER_REF},
        {"ruvek_tool_approvals", OWNER_REF},
        {"ruvek_tool_calls", OWNER_REF},
        {"ruvek_tool_permissions", OWNER_REF},
        {"ruvek_tool_registry", OWNER_REF},
        // skills and rules catalog
        {"rule_sets", OWNER_REF},
        {"rule_versions", OWNER_REF},
        {"skill_id_sensitivity", OWNER_REF},
        {"skill_installations", OWNER_REF},
        {"skill_local_publishers", OWNER_REF},
        {"skill_packages", OWNER_REF},
        {"skill_sensitivity", OWNER_REF},
        {"skill_versions", OWNER_REF},
        {"skills_catalog_receipts", OWNER_REF},
        // vault
        {"vault_agent_key_receipts", OWNER_REF},
        {"vault_agent_keys", OWNER_REF},
        {"vault_cleanup_queue", OWNER_REF},
        {"vault_entries", OWNER_REF},
        {"vault_operation_receipts", OWNER_REF},
        {"vault_remote_metadata_projection", OWNER_REF},
        {"vault_tombstones", OWNER_REF},
        // runtime agents
        {"runtime_agent_connections", OWNER_REF},
        {"runtime_agent_settings", OWNER_REF},
        {"runtime_agent_threads", OWNER_REF},
        {"runtime_agent_turn_events", OWNER_REF},
        {"runtime_agent_turns", OWNER_REF},
        // desktop persona bridge
        {"velmarr_activations", OWNER_REF},
        {"velmarr_remote_turns", OWNER_REF},
        {"velmarr_thread_bindings", OWNER_REF},
        // voice, native lanes, work events and teams
        {"agent_voice_settings", OWNER_REF},
        {"agent_voice_usage_monthly", OWNER_REF},
        {"native_lane_execution_checks", OWNER_REF},
        {"native_lane_settings", OWNER_REF},
        {"zurirorer_account_sequences", OWNER_REF},
        {"zurirorer_work_events", OWNER_REF},
        {"teams_performance_events", OWNER_REF},
        {"teams_state", OWNER_REF},
        {"teams_state_sealed", OWNER_REF},
        // others
        {"desktop_background_account_activity", OWNER_REF},
        {"plans", OWNER_REF},
        {"projects", OWNER_REF},
        {"second_brain_review_cursor", OWNER_REF},
        {"sensitivity_approval_requests", OWNER_REF},
        // account references by another column name
        {"core_runtime_model_proofs", ACCOUNT_REF},
        {"core_runtime_providers", ACCOUNT_REF},
        {"core_runtime_selection", ACCOUNT_REF},
        {"core_runtime_selection_intents", ACCOUNT_REF},
        {"velmarr_execution_policy", ACCOUNT_REF},
        {"wiki_folder_import_versions", ACCOUNT_REF},
        {"wiki_item_versions", ACCOUNT_REF},
        {"wiki_items", ACCOUNT_REF},
        {"wiki_requests", ACCOUNT_REF},
        {"account_session_cleanup_status", OWNER_ID},
        {"provider_cleanup_status", OWNER_ID},
        {"provider_oauth_sealed_secrets", OWNER_ID},
        {"provider_state", OWNER_ID},
        {"provider_state_quarantine", OWNER_ID},
        {"scheduler_receipts", OWNER_ID},
        {"scheduler_runs", OWNER_ID},
        {"scheduler_schedules", OWNER_ID},
        {"provider_secret_entries", OWNER_ID},
        {"openai_compatible_servers", OWNER_ID},
        {"memory_legacy_claim_state", CLAIMED},
        {"ondova_legacy_account_claims", CLAIMED},
        {"ruvek_legacy_account_claims", CLAIMED},
        {"vault_legacy_quarantine", CLAIMED},
        {"memory_legacy_claim_state", CLAIMABLE},
        {"ondova_legacy_account_claims", CLAIMABLE},
        {"ruvek_legacy_account_claims", CLAIMABLE},
        {"account_state", "account_id"},
        {"ondova_account_authority", "active_account_ref"},
        {"vault_legacy_quarantine", "legacy_owner_account_ref"},
    }};
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}();

static_assert(std::adjacent_find(KNOWN_PAIRS.begin(), KNOWN_PAIRS.end()) == KNOWN_PAIRS.end(),
              "a known binding is listed twice");

}  // namespace

bool known_binding(std::string_view table, std::string_view column) {
    return std::binary_search(KNOWN_PAIRS.begin(), KNOWN_PAIRS.end(), Pair{table, column});
}

}  // namespace talix::account_transfer::known_tables
