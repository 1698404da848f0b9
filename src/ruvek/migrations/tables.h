// The fixed table lists the account binding and the legacy claim walk.
#pragma once

#include <array>
#include <string_view>

namespace talix::ruvek::migrations {

// A table whose rows carry one sealed column.
struct SealedTable {
    std::string_view table;
    std::string_view key_column;
    std::string_view record_kind;
    std::string_view field_name;
    std::string_view sealed_column;
};

inline constexpr std::array<SealedTable, 7> SEALED_TABLES = {{
    {"ruvek_identity", "id", "identity", "presentation", "presentation_ciphertext"},
    {"ruvek_conversations", "conversation_id", "conversation", "title", "title_ciphertext"},
    {"ruvek_messages", "message_id", "message", "payload", "payload_ciphertext"},
    {"ruvek_runs", "run_id", "run", "errorMessage", "error_message_ciphertext"},
    {"ruvek_tool_calls", "tool_call_id", "toolCall", "payload", "payload_ciphertext"},
    {"ruvek_receipts", "receipt_id", "receipt", "payload", "payload_ciphertext"},
    {"ruvek_legacy_memory_documents", "document_id", "legacyMemory", "payload", "payload_ciphertext"},
}};

struct ClaimTable {
    std::string_view table;
    std::string_view staging;
    std::string_view key_column;
    // The columns of the table before version 4, without the owner.
    std::string_view columns;
};

// The claim list, in its fixed order.
inline constexpr std::array<ClaimTable, 11> CLAIM_TABLES = {{
    {"ruvek_identity", "ruvek_identity_legacy_v4", "id",
     "id, display_name, avatar_uri, voice, personality, created_at, updated_at, presentation_ciphertext"},
    {"ruvek_runtime_settings", "ruvek_runtime_settings_legacy_v4", "id",
     "id, model, max_context_messages, updated_at"},
    {"ruvek_tool_permissions", "ruvek_tool_permissions_legacy_v4", "tool_id",
     "tool_id, enabled, approval_mode, updated_at"},
    {"ruvek_conversations", "ruvek_conversations_legacy_v4", "conversation_id",
     "conversation_id, title, status, created_at, updated_at, title_ciphertext"},
    {"ruvek_messages", "ruvek_messages_legacy_v4", "message_id",
     "message_id, conversation_id, run_id, request_id, role, content, status, metadata_json, created_at,"
     " payload_ciphertext, provider_order"},
    {"ruvek_runs", "ruvek_runs_legacy_v4", "run_id",
     "run_id, conversation_id, requester_message_id, attempt, provider, model, status, cancellation_requested,"
     " provider_response_id, error_code, error_message, started_at, finished_at, created_at, updated_at,"
     " allow_memory_read, error_message_ciphertext, provider_method, credential_ref, privacy_policy,"
     " history_cutoff_message_id, retry_of_run_id"},
    {"ruvek_tool_calls", "ruvek_tool_calls_legacy_v4", "tool_call_id",
     "tool_call_id, run_id, provider_call_id, tool_id, arguments_json, status, output_json, error_message,"
     " requested_at, completed_at, payload_ciphertext"},
    {"ruvek_receipts", "ruvek_receipts_legacy_v4", "receipt_id",
     "receipt_id, run_id, tool_call_id, kind, status, summary, proof_json, created_at, payload_ciphertext"},
    {"ruvek_legacy_memory_documents", "ruvek_legacy_memory_documents_legacy_v4", "document_id",
     "document_id, title, scope, content, content_hash, source_ref, updated_at, payload_ciphertext,"
     " transfer_status, transferred_memory_id, transferred_at"},
    {"ruvek_request_id_reconciliations", "ruvek_request_id_reconciliations_legacy_v4", "duplicate_message_id",
     "original_request_id, canonical_message_id, duplicate_message_id, reconciled_at"},
    {"ruvek_provider_history_repairs", "ruvek_provider_history_repairs_legacy_v4", "tool_message_id",
     "tool_message_id, assistant_message_id, provider_call_id, repaired_at"},
}};

}  // namespace talix::ruvek::migrations
