#include "account_transfer/preview/roots.h"

#include <algorithm>
#include <array>
#include <set>

#include "account_transfer/known_tables.h"
#include "account_transfer/preview/category.h"
#include "account_transfer/preview/inspect.h"
#include "account_transfer/preview/paths.h"
#include "base/files.h"
#include "base/unicode.h"
#include "common/account_ref.h"

namespace talix::account_transfer::preview {
namespace {

namespace fs = std::filesystem;

constexpr auto PREVIEW_KNOWN_TABLES = [] {
    std::array<std::string_view, PREVIEW_KNOWN_TABLE_COUNT> names{
        "account_session_cleanup_status", "account_state", "actions", "agents", "agent_voice_settings",
        "agent_voice_usage_monthly", "artifact_blob_chunks", "artifact_blob_chunks_v4", "artifact_blob_manifests",
        "artifact_blob_manifests_v4", "artifact_conflicts", "artifact_conflicts_v4",
        "artifact_legacy_quarantine_blob_chunks", "artifact_legacy_quarantine_blob_manifests",
        "artifact_legacy_quarantine_conflicts", "artifact_legacy_quarantine_records",
        "artifact_legacy_quarantine_revisions", "artifact_records", "artifact_records_v4", "artifact_revisions",
        "artifact_revisions_v4", "artifact_schema_migrations", "capability_snapshots", "velmarr_activations",
        "velmarr_execution_policy", "velmarr_remote_turns", "velmarr_thread_bindings", "core_runtime_model_proofs",
        "core_runtime_providers", "core_runtime_selection", "core_runtime_selection_intents", "dashboards",
        "desktop_background_account_activity", "ondova_account_authority", "ondova_account_crypto_binding_state",
        "ondova_account_quarantine", "ondova_agent_export_scope", "ondova_talix_node_edges",
        "ondova_talix_node_events", "ondova_talix_node_nodes", "ondova_talix_node_summary",
        "ondova_continuity_active_thinking_cards", "ondova_continuity_attachments", "ondova_continuity_avatar_assets",
        "ondova_continuity_avatar_assets_v11", "ondova_continuity_blob_manifests", "ondova_continuity_conflicts",
        "ondova_continuity_contacts_agents", "ondova_continuity_conversation_participants",
        "ondova_continuity_conversation_stream_bindings", "ondova_continuity_conversations",
        "ondova_continuity_crypto_keys", "ondova_continuity_crypto_migration_state", "ondova_continuity_cursors",
        "ondova_continuity_entities", "ondova_continuity_gaps", "ondova_continuity_idempotency",
        "ondova_continuity_ledger", "ondova_continuity_ledger_archive", "ondova_continuity_messages",
        "ondova_continuity_receipt_projection", "ondova_continuity_receipts", "ondova_continuity_rich_message_blocks",
        "ondova_continuity_served_cursors", "ondova_continuity_tool_cards", "ondova_device_sessions",
        "ondova_devices", "ondova_export_receipts", "ondova_imported_agents", "ondova_installation_identity",
        "ondova_legacy_account_claims", "ondova_message_dispatch", "ondova_pairing_bootstraps",
        "ondova_pairing_sessions", "ondova_profile_preference_events", "ondova_profile_preference_peer_receipts",
        "ondova_profile_preference_winners", "ondova_session_requests", "ondova_sync_cursors", "ondova_sync_domains",
        "ondova_sync_state", "ondova_trusted_devices", "ruvek_account_crypto_binding_state",
        "ruvek_account_quarantine", "ruvek_conversation_drafts", "ruvek_conversation_imports", "ruvek_conversation_knowledge", "ruvek_conversation_settings", "ruvek_conversations", "ruvek_identity", "ruvek_legacy_account_claims",
        "ruvek_legacy_memory_documents", "ruvek_mcp_servers", "ruvek_mcp_tools", "ruvek_memory_documents", "ruvek_memory_to_follow",
        "ruvek_message_attachments", "ruvek_messages", "ruvek_provider_history_repairs", "ruvek_provider_models", "ruvek_receipts",
        "ruvek_request_id_reconciliations", "ruvek_run_iterations", "ruvek_runs", "ruvek_runtime_settings",
        "ruvek_sealed_changes", "ruvek_search_accounts", "ruvek_search_conversion", "ruvek_search_docs", "ruvek_search_index",
        "ruvek_search_index_config", "ruvek_search_index_data", "ruvek_search_index_docsize",
        "ruvek_search_index_idx", "ruvek_search_message_words", "ruvek_search_message_words_config",
        "ruvek_search_message_words_data", "ruvek_search_message_words_docsize", "ruvek_search_message_words_idx",
        "ruvek_search_pending", "ruvek_search_terms", "ruvek_search_title_words", "ruvek_search_title_words_config",
        "ruvek_search_title_words_data", "ruvek_search_title_words_docsize", "ruvek_search_title_words_idx",
        "ruvek_skills", "ruvek_tool_approvals", "ruvek_tool_calls", "ruvek_tool_permissions", "ruvek_tool_registry",
        "knowledge_files", "knowledge_folders", "knowledge_passage_text", "knowledge_passage_text_config",
        "knowledge_passage_text_content", "knowledge_passage_text_data", "knowledge_passage_text_docsize",
        "knowledge_passage_text_idx", "knowledge_passages", "knowledge_schema_migrations",
        "machines", "memory_agent_links", "memory_agent_shares", "memory_cognition_jobs", "memory_conflicts",
        "memory_event_candidates", "memory_event_collisions", "memory_events", "memory_legacy_claim_state",
        "memory_node_cognition_tasks", "memory_node_context_boundaries", "memory_node_edges",
        "memory_node_embeddings", "memory_node_events", "memory_node_runtime_state", "memory_notes",
        "memory_receipts", "memory_record_versions", "memory_records", "memory_schema_migrations",
        "memory_sealed_fields", "memory_seal_provenance", "memory_search_docs", "memory_search_queue",
        "memory_search_text", "memory_search_text_config", "memory_search_text_data", "memory_search_text_docsize",
        "memory_search_text_idx", "memory_search_words", "memory_search_words_build", "memory_search_words_config",
        "memory_search_words_data", "memory_search_words_docsize", "memory_search_words_idx", "memory_vault", "native_lane_execution_checks",
        "native_lane_settings", "zurirorer_account_sequences", "zurirorer_schema_migrations",
        "zurirorer_work_events", "openai_compatible_server_models", "openai_compatible_servers", "plans", "projects",
        "provider_cleanup_status", "provider_connections",
        "provider_oauth_sealed_secrets", "provider_secret_entries", "provider_state", "provider_state_quarantine",
        "receipts", "rule_sets",
        "rule_versions", "runtime_agent_connections", "runtime_agent_settings", "runtime_agent_threads",
        "runtime_agent_turn_events", "runtime_agent_turns", "session_sources", "session_seals", "runtime_sessions",
        "runtime_session_turns", "runtime_session_fts", "runtime_session_fts_config", "runtime_session_fts_docsize",
        "runtime_session_fts_idx", "runtime_session_fts_data", "runtime_session_index_marks", "scheduler_receipts", "scheduler_runs",
        "scheduler_schedules", "second_brain_review_cursor", "sensitivity_approval_requests", "skill_blobs", "skill_id_sensitivity",
        "skill_installations", "skill_local_publishers", "skill_packages", "skill_sensitivity", "skill_versions",
        "skills_catalog_receipts", "teams_performance_events", "teams_state", "teams_state_sealed",
        "unbound_account_session_cleanup_status", "vault_agent_key_receipts", "vault_agent_keys",
        "vault_cleanup_queue", "vault_device_identity", "vault_entries", "vault_legacy_quarantine",
        "vault_operation_receipts", "vault_remote_metadata_projection", "vault_tombstones",
        "wiki_folder_import_versions", "wiki_item_versions", "wiki_items", "wiki_requests"};
    std::sort(names.begin(), names.end());
    return names;
}();
static_assert(std::adjacent_find(PREVIEW_KNOWN_TABLES.begin(), PREVIEW_KNOWN_TABLES.end()) ==
                  PREVIEW_KNOWN_TABLES.end(),
              "a known table is listed twice");

constexpr std::array<std::string_view, ROOT_SCOPED_TABLE_COUNT> ROOT_SCOPED_TABLES{
    "agents",
    "actions",
    "machines",
    "receipts",
    "dashboards",
    "memory_vault",
    "memory_notes",
    "memory_agent_links",
    "vault_device_identity",
    "ruvek_account_quarantine",
    "ondova_account_quarantine",
    "ondova_continuity_crypto_keys",
    "ruvek_account_crypto_binding_state",
    "ondova_account_crypto_binding_state",
    "unbound_account_session_cleanup_status",
    "ondova_continuity_crypto_migration_state",
};

constexpr std::string_view UNBOUND_CLEANUP = "unbound_account_session_cleanup_status";

// A path component as text: bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = 0;
        unicode::append_utf8(text, unicode::decode_at(bytes, pos, length));
        pos += length;
    }
    return text;
}

InventoryRow inventory_row(const std::string& label, const std::string& table, std::string_view column,
                           const RowCounts& n) {
    const ProductCategory kind = product_category(table);
    InventoryRow row;
    row.product = kind.product;
    row.category = kind.category;
    row.disposition = kind.disposition;
    row.database = label;
    row.table = table;
    row.binding_column = column;
    row.source_count = n.source;
    row.destination_count = n.destination;
    row.unowned_count = n.unowned;
    return row;
}

UnknownBinding unknown_binding(const std::string& label, const std::string& table, std::string_view column,
                               const RowCounts& n) {
    UnknownBinding binding;
    binding.database = label;
    binding.table = table;
    binding.column = column;
    binding.source_count = n.source;
    binding.destination_count = n.destination;
    binding.unowned_count = n.unowned;
    return binding;
}

Result<void> inspect_table(storage::Connection& db, const std::string& table, const std::string& label,
                           const std::optional<std::string>& path_owner,
                           const std::optional<std::string>& effective_owner, std::string_view from,
                           std::string_view to, TransferPreview& out, SecretPresence& secrets) {
    const std::vector<std::string> table_columns = TRY(columns(db, table));
    const bool known = is_preview_known_table(table);
    bool bound = false;
    for (const std::string& column : table_columns) {
        if (!is_binding_column(column)) continue;
        bound = true;
        const std::string source_value = TRY(owner_value(column, from));
        const std::string destination_value = TRY(owner_value(column, to));
        const RowCounts n = TRY(counts(db, table, column, source_value, destination_value));
        if (known && known_tables::known_binding(table, column)) {
            InventoryRow row = inventory_row(label, table, column, n);
            row.safe_names = TRY(safe_names(db, table, table_columns, column, from));
            auto entries = TRY(keyring_presence(db, label, table, table_columns, column, from, secrets));
            out.keyring_presence.insert(out.keyring_presence.end(), std::make_move_iterator(entries.begin()),
                                        std::make_move_iterator(entries.end()));
            row.max_revision = TRY(revision(db, table, table_columns));
            row.payload_hash = TRY(payload_hash(db, table));
            out.rows.push_back(std::move(row));
        } else {
            UnknownBinding binding = unknown_binding(label, table, column, n);
            binding.max_revision = TRY(revision(db, table, table_columns));
            binding.payload_hash = TRY(payload_hash(db, table));
            out.unknown_bindings.push_back(std::move(binding));
        }
    }
    if (bound) return {};

    const bool folder_owned_known = path_owner ? known : is_root_scoped_table(table);
    if (folder_owned_known) {
        const std::optional<std::string> owner =
            table == UNBOUND_CLEANUP ? std::nullopt : (path_owner ? path_owner : effective_owner);
        const RowCounts n = TRY(scoped_count(db, table, owner, from, to));
        InventoryRow row = inventory_row(label, table, FOLDER_OWNED_COLUMN, n);
        row.max_revision = TRY(revision(db, table, table_columns));
        row.payload_hash = TRY(payload_hash(db, table));
        out.rows.push_back(std::move(row));
    } else if (path_owner) {
        const RowCounts n = TRY(scoped_count(db, table, path_owner, from, to));
        UnknownBinding binding = unknown_binding(label, table, FOLDER_OWNED_UNKNOWN_COLUMN, n);
        binding.max_revision = TRY(revision(db, table, table_columns));
        binding.payload_hash = TRY(payload_hash(db, table));
        out.unknown_bindings.push_back(std::move(binding));
    }
    return {};
}

// What the database library said about one table reaches the owner as a
// sentence naming that table and its database; the preview's own sentences
// (the fingerprint limits, the secret store) already say what they are.
std::string table_failure(const std::string& label, const std::string& table, const std::string& cause) {
    if (cause.starts_with(ROW_LIMIT_EXCEEDED) || cause.starts_with(BYTE_LIMIT_EXCEEDED) ||
        cause == SECURE_STORAGE_UNAVAILABLE)
        return cause;
    return "Cannot read the table " + table + " of " + label + ": " + cause;
}

Result<void> inspect_tables(storage::Connection& db, const std::vector<std::string>& tables, const std::string& label,
                            const std::optional<std::string>& path_owner,
                            const std::optional<std::string>& effective_owner, std::string_view from,
                            std::string_view to, TransferPreview& out, SecretPresence& secrets) {
    for (const std::string& table : tables) {
        auto inspected = inspect_table(db, table, label, path_owner, effective_owner, from, to, out, secrets);
        if (!inspected) return fail(table_failure(label, table, inspected.error()));
    }
    return {};
}

}  // namespace

bool is_preview_known_table(std::string_view table) {
    return std::binary_search(PREVIEW_KNOWN_TABLES.begin(), PREVIEW_KNOWN_TABLES.end(), table);
}

bool is_root_scoped_table(std::string_view table) {
    return std::find(ROOT_SCOPED_TABLES.begin(), ROOT_SCOPED_TABLES.end(), table) != ROOT_SCOPED_TABLES.end();
}

std::optional<std::string> account_path_owner(const fs::path& relative) {
    std::optional<std::string> previous;
    for (const auto& part : relative) {
        std::string text = lossy_utf8(part.native());
        if (previous && *previous == "accounts" && common::validate_account_ref(text)) return text;
        previous = std::move(text);
    }
    return std::nullopt;
}

std::string database_label(const std::optional<std::string>& root_owner, const fs::path& relative) {
    std::string label = root_owner ? *root_owner : std::string(UNCLAIMED);
    label.push_back(':');
    bool first = true;
    for (const auto& part : relative) {
        if (!first) label.push_back('/');
        label += lossy_utf8(part.native());
        first = false;
    }
    return label;
}

Result<void> inspect_database(storage::Connection& db, const std::string& label,
                              const std::optional<std::string>& path_owner,
                              const std::optional<std::string>& effective_owner, std::string_view from,
                              std::string_view to, TransferPreview& out, SecretPresence& secrets) {
    // A database another process holds locked fails here, after the busy
    // time-out: the sentence names the database, as a failed open does.
    const auto unreadable = [&label](const std::string& cause) { return fail("Cannot read " + label + ": " + cause); };
    if (auto set = db.set_busy_timeout(5000); !set) return unreadable(set.error());
    if (auto set = db.exec("PRAGMA query_only = ON"); !set) return unreadable(set.error());
    if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return unreadable(begun.error());
    auto tables = table_names(db);
    if (!tables) return unreadable(tables.error());
    TRY(inspect_tables(db, *tables, label, path_owner, effective_owner, from, to, out, secrets));
    if (auto done = db.exec("COMMIT"); !done) return unreadable(done.error());
    return {};
}

Result<TransferPreview> preview_roots(const fs::path& containment_root, const std::vector<ProfileRoot>& roots,
                                      std::string_view from, std::string_view to) {
    OsSecretPresence secrets;
    return preview_roots(containment_root, roots, from, to, secrets);
}

Result<TransferPreview> preview_roots(const fs::path& containment_root, const std::vector<ProfileRoot>& roots,
                                      std::string_view from, std::string_view to, SecretPresence& secrets) {
    TRY(common::validate_account_ref(from));
    TRY(common::validate_account_ref(to));
    if (from == to) return fail(std::string(ACCOUNTS_MUST_DIFFER));

    TransferPreview preview;
    preview.from = from;
    preview.to = to;
    std::set<fs::path> seen;
    for (const ProfileRoot& root : roots) {
        TRY(validate_root(containment_root, root.folder));
        std::vector<fs::path> paths;
        TRY(sqlite_paths(root.folder, paths));
        // Component by component, which is std::filesystem::path's order.
        std::sort(paths.begin(), paths.end());
        for (const fs::path& path : paths) {
            TRY(validate_database_path(containment_root, root.folder, path));
            std::error_code ec;
            fs::path canonical = fs::canonical(path, ec);
            if (ec) return fail(files::describe_os_error(ec.value()));
            if (!seen.insert(std::move(canonical)).second) continue;

            const fs::path relative = path.lexically_relative(root.folder);
            const std::string label = database_label(root.owner, relative);
            const std::optional<std::string> path_owner = account_path_owner(relative);
            const std::optional<std::string> effective_owner = path_owner ? path_owner : root.owner;
            auto db = open_read_only(path);
            if (!db) return fail("Cannot read " + label + ": " + db.error());
            TRY(inspect_database(*db, label, path_owner, effective_owner, from, to, preview, secrets));
        }
    }
    sort_rows(preview.rows);
    sort_unknown_bindings(preview.unknown_bindings);
    sort_keyring_presence(preview.keyring_presence);
    preview.preview_hash = TRY(hash_preview(preview));
    preview.blocked = !preview.unknown_bindings.empty();
    return preview;
}

}  // namespace talix::account_transfer::preview
