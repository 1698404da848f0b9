#include "ruvek/migrations/legacy_claim.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "crypto/sha256.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/migrations/account_binding.h"
#include "ruvek/migrations/ledger.h"
#include "ruvek/migrations/schema.h"
#include "ruvek/migrations/tables.h"
#include "storage/sqlite.h"

namespace talix::ruvek::migrations {
namespace {

bool is_canonical(std::string_view reference) { return accounts::ref::validate_account_ref(reference).has_value(); }

Result<std::int64_t> count(storage::Connection& db, const std::string& sql) {
    auto n = db.query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); });
    if (!n) return Error(n.error());
    return n->value_or(0);
}


// A row of the account in a new table.
std::string of_account(std::string_view table, std::string_view column, std::string_view value) {
    return "EXISTS (SELECT 1 FROM " + std::string(table) + " a WHERE a.owner_account_ref = ?1 AND a." +
           std::string(column) + " = " + std::string(value) + ")";
}

struct ImportStep {
    std::string sql;
    std::string_view error_prefix;
};

std::vector<ImportStep> import_steps() {
    const std::string conversation_of_account = of_account("ruvek_conversations", "conversation_id", "s.conversation_id");
    const std::string requester_in_conversation =
        "EXISTS (SELECT 1 FROM ruvek_messages a WHERE a.owner_account_ref = ?1 AND a.message_id ="
        " s.requester_message_id AND a.conversation_id = s.conversation_id)";
    const std::string cutoff_in_conversation =
        "EXISTS (SELECT 1 FROM ruvek_messages a WHERE a.owner_account_ref = ?1 AND a.message_id ="
        " s.history_cutoff_message_id AND a.conversation_id = s.conversation_id)";
    return {
        {"INSERT INTO ruvek_identity (owner_account_ref, id, display_name, avatar_uri, voice, personality, created_at,"
         " updated_at, presentation_ciphertext)"
         " SELECT ?1, id, display_name, avatar_uri, voice, personality, created_at, updated_at, NULL"
         " FROM ruvek_identity_legacy_v4 WHERE true ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek identity: "},
        {"INSERT INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages, updated_at)"
         " SELECT ?1, id, model, max_context_messages, updated_at FROM ruvek_runtime_settings_legacy_v4"
         " WHERE true ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek settings: "},
        {"INSERT INTO ruvek_tool_permissions (owner_account_ref, tool_id, enabled, approval_mode, updated_at)"
         " SELECT ?1, tool_id, enabled, approval_mode, updated_at FROM ruvek_tool_permissions_legacy_v4"
         " WHERE true ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek tool permissions: "},
        {"INSERT INTO ruvek_conversations (owner_account_ref, conversation_id, title, status, created_at, updated_at,"
         " title_ciphertext)"
         " SELECT ?1, conversation_id, title, status, created_at, updated_at, NULL FROM ruvek_conversations_legacy_v4"
         " WHERE true ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek conversations: "},
        {"INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, run_id, request_id, role,"
         " content, status, metadata_json, created_at, payload_ciphertext, provider_order)"
         " SELECT ?1, message_id, conversation_id, NULL, request_id, role, content, status, metadata_json, created_at,"
         " NULL, provider_order FROM ruvek_messages_legacy_v4 s WHERE " +
             conversation_of_account + " ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek messages: "},
        // Claimed messages were written before messages had versions: each
        // follows the one before it in its conversation, so a claimed
        // conversation reads as one line rather than its user messages as
        // versions of the first. Messages the account wrote itself keep
        // their places.
        {"UPDATE ruvek_messages AS m SET parent_message_id = (SELECT p.message_id FROM ruvek_messages p"
         " WHERE p.owner_account_ref = ?1 AND p.conversation_id = m.conversation_id"
         " AND p.provider_order < m.provider_order ORDER BY p.provider_order DESC LIMIT 1)"
         " WHERE m.owner_account_ref = ?1 AND m.parent_message_id IS NULL AND EXISTS (SELECT 1 FROM"
         " ruvek_messages_legacy_v4 s WHERE s.message_id = m.message_id AND s.conversation_id = m.conversation_id)",
         "Unable to place claimed Ruvek messages: "},
        {"INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, provider,"
         " model, status, cancellation_requested, provider_response_id, error_code, error_message, started_at,"
         " finished_at, created_at, updated_at, allow_memory_read, error_message_ciphertext, provider_method,"
         " credential_ref, privacy_policy, history_cutoff_message_id, retry_of_run_id)"
         " SELECT ?1, run_id, conversation_id, requester_message_id, attempt, provider, model, status,"
         " cancellation_requested, provider_response_id, error_code, error_message, started_at, finished_at,"
         " created_at, updated_at, allow_memory_read, NULL, provider_method, credential_ref, privacy_policy,"
         " CASE WHEN " +
             cutoff_in_conversation +
             " THEN history_cutoff_message_id ELSE requester_message_id END, NULL"
             " FROM ruvek_runs_legacy_v4 s WHERE " +
             conversation_of_account + " AND " + requester_in_conversation + " ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek runs: "},
        // Only the claimed runs and messages are touched: rows the account
        // wrote itself keep their links.
        {"UPDATE ruvek_runs SET retry_of_run_id = (SELECT s.retry_of_run_id FROM ruvek_runs_legacy_v4 s"
         " WHERE s.run_id = ruvek_runs.run_id AND s.retry_of_run_id IS NOT NULL AND " +
             of_account("ruvek_runs", "run_id", "s.retry_of_run_id") +
             ") WHERE owner_account_ref = ?1 AND run_id IN (SELECT run_id FROM ruvek_runs_legacy_v4)",
         "Unable to repair Ruvek retry relationships: "},
        {"UPDATE ruvek_messages SET run_id = (SELECT s.run_id FROM ruvek_messages_legacy_v4 s"
         " WHERE s.message_id = ruvek_messages.message_id AND s.run_id IS NOT NULL AND EXISTS (SELECT 1 FROM"
         " ruvek_runs a WHERE a.owner_account_ref = ?1 AND a.run_id = s.run_id AND a.conversation_id ="
         " ruvek_messages.conversation_id)) WHERE owner_account_ref = ?1"
         " AND message_id IN (SELECT message_id FROM ruvek_messages_legacy_v4)",
         "Unable to repair Ruvek message/run relationships: "},
        {"INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id,"
         " arguments_json, status, output_json, error_message, requested_at, completed_at, payload_ciphertext)"
         " SELECT ?1, tool_call_id, run_id, provider_call_id, tool_id, arguments_json, status, output_json,"
         " error_message, requested_at, completed_at, NULL FROM ruvek_tool_calls_legacy_v4 s WHERE " +
             of_account("ruvek_runs", "run_id", "s.run_id") + " ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek tool calls: "},
        {"INSERT INTO ruvek_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind, status, summary,"
         " proof_json, created_at, payload_ciphertext)"
         " SELECT ?1, receipt_id, CASE WHEN " +
             of_account("ruvek_runs", "run_id", "s.run_id") + " THEN run_id END, CASE WHEN " +
             of_account("ruvek_tool_calls", "tool_call_id", "s.tool_call_id") +
             " THEN tool_call_id END, kind, status, summary, proof_json, created_at, NULL"
             " FROM ruvek_receipts_legacy_v4 s WHERE true ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek receipts: "},
        {"INSERT INTO ruvek_legacy_memory_documents (owner_account_ref, document_id, title, scope, content,"
         " content_hash, source_ref, updated_at, payload_ciphertext, transfer_status, transferred_memory_id,"
         " transferred_at)"
         " SELECT ?1, document_id, title, scope, content, content_hash, source_ref, updated_at, NULL, transfer_status,"
         " transferred_memory_id, transferred_at FROM ruvek_legacy_memory_documents_legacy_v4"
         " WHERE true ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek legacy memory: "},
        {"INSERT INTO ruvek_request_id_reconciliations (owner_account_ref, original_request_id, canonical_message_id,"
         " duplicate_message_id, reconciled_at)"
         " SELECT ?1, original_request_id, canonical_message_id, duplicate_message_id, reconciled_at"
         " FROM ruvek_request_id_reconciliations_legacy_v4 s WHERE " +
             of_account("ruvek_messages", "message_id", "s.canonical_message_id") + " AND " +
             of_account("ruvek_messages", "message_id", "s.duplicate_message_id") + " ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek idempotency repairs: "},
        {"INSERT INTO ruvek_provider_history_repairs (owner_account_ref, tool_message_id, assistant_message_id,"
         " provider_call_id, repaired_at)"
         " SELECT ?1, tool_message_id, assistant_message_id, provider_call_id, repaired_at"
         " FROM ruvek_provider_history_repairs_legacy_v4 s WHERE " +
             of_account("ruvek_messages", "message_id", "s.tool_message_id") + " AND " +
             of_account("ruvek_messages", "message_id", "s.assistant_message_id") + " ON CONFLICT DO NOTHING",
         "Unable to claim Ruvek history repairs: "},
    };
}

// Sealed values the staging rows already carried (written by an earlier
// version without an account) are bound to the claiming account, so the
// row keeps its real content; the plain column beside such a value may
// hold only a placeholder. Only a claimed row whose sealed column is still
// empty is written.
Result<void> reseal_claimed_values(storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys,
                                   std::string_view owner) {
    for (const SealedTable& sealed : SEALED_TABLES) {
        const std::string staging = std::string(sealed.table) + "_legacy_v4";
        const std::string key(sealed.key_column);
        const std::string column(sealed.sealed_column);
        const std::string select = "SELECT s." + key + ", s." + column + " FROM " + staging + " s JOIN " +
                                   std::string(sealed.table) + " n ON n.owner_account_ref = ?1 AND n." + key +
                                   " = s." + key + " WHERE s." + column + " IS NOT NULL AND n." + column +
                                   " IS NULL";
        auto rows = db.query_all(
            select,
            [](const storage::Statement& s) { return std::pair{s.column_text(0), s.column_text(1)}; }, owner);
        if (!rows) return Error(rows.error());
        const std::string update = "UPDATE " + std::string(sealed.table) + " SET " + column +
                                   " = ?1 WHERE owner_account_ref = ?2 AND " + key + " = ?3 AND " + column +
                                   " IS NULL";
        for (const auto& [record_id, stored] : *rows) {
            const auto context = cipher::RuvekCipherContext::make(std::string(owner), std::string(sealed.record_kind),
                                                                  record_id, std::string(sealed.field_name));
            const std::string bound =
                TRY(cipher::reseal_field_for_account_migration(db, keys, owner, context, stored));
            TRY(db.execute(update, bound, owner, record_id));
        }
    }
    return {};
}

Result<void> run_import(storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys,
                        std::string_view owner) {
    auto bound = db.execute(
        "UPDATE ruvek_legacy_account_claims SET claimed_account_ref = ?1, status = 'importing',"
        " started_at = COALESCE(started_at, " + SQL_NOW + "), updated_at = " + SQL_NOW +
            " WHERE claim_id = 'legacy-v4' AND claimable_account_ref = ?1"
            " AND (claimed_account_ref IS NULL OR claimed_account_ref = '' OR claimed_account_ref = ?1)"
            " AND status IN ('pending', 'importing')",
        owner);
    if (!bound) return failure("Unable to bind Ruvek legacy claim: ", bound.error());
    if (db.changes() != 1) return fail("Ruvek legacy claim authority changed before import");
    for (const ImportStep& step : import_steps()) {
        if (auto done = db.execute(step.sql, owner); !done) return failure(step.error_prefix, done.error());
    }
    TRY(reseal_claimed_values(db, keys, owner));
    TALIX_FAILPOINT("ruvek_claim.rows_imported");
    if (auto recorded = record_legacy_relationship_quarantine(db, owner); !recorded) {
        return failure("Unable to quarantine invalid Ruvek relationships: ", recorded.error());
    }
    auto receipted = db.exec(
        "UPDATE ruvek_account_quarantine SET reason = 'claimed_by_authenticated_account'"
        " WHERE reason = 'legacy_owner_pending_authentication'");
    if (!receipted) return failure("Unable to receipt Ruvek legacy claim: ", receipted.error());
    return {};
}

}  // namespace

Result<void> initialize_legacy_account_claim_state(storage::Connection& db, PriorTablesOwned owned,
                                                   bool force_repair) {
    if (auto made = db.exec(
            "CREATE TABLE IF NOT EXISTS ruvek_legacy_account_claims ("
            " claim_id TEXT PRIMARY KEY CHECK (claim_id = 'legacy-v4'),"
            " claimable_account_ref TEXT,"
            " claimed_account_ref TEXT,"
            " status TEXT NOT NULL CHECK (status IN ('pending', 'importing', 'complete', 'no_data', 'repair_required')),"
            " claimed_row_count INTEGER NOT NULL DEFAULT 0,"
            " quarantined_relationship_count INTEGER NOT NULL DEFAULT 0,"
            " receipt_hash TEXT, started_at TEXT, completed_at TEXT, updated_at TEXT NOT NULL)");
        !made) {
        return failure("Unable to initialize Ruvek legacy claim state: ", made.error());
    }
    if (TRY(count(db, "SELECT COUNT(*) FROM ruvek_legacy_account_claims WHERE claim_id = 'legacy-v4'")) == 1) {
        return {};
    }
    for (const ClaimTable& table : CLAIM_TABLES) {
        auto exists = table_exists(db, table.staging);
        if (!exists || !*exists) return fail("Ruvek legacy claim staging tables are incomplete");
    }
    const std::int64_t legacy = TRY(count(
        db,
        "SELECT (SELECT COUNT(*) FROM ruvek_conversations_legacy_v4) + (SELECT COUNT(*) FROM ruvek_messages_legacy_v4)"
        " + (SELECT COUNT(*) FROM ruvek_runs_legacy_v4) + (SELECT COUNT(*) FROM ruvek_tool_calls_legacy_v4)"
        " + (SELECT COUNT(*) FROM ruvek_receipts_legacy_v4)"
        " + (SELECT COUNT(*) FROM ruvek_legacy_memory_documents_legacy_v4)"
        " + (SELECT COUNT(*) FROM ruvek_identity_legacy_v4 WHERE display_name IS NOT 'Ruvek'"
        "    OR avatar_uri IS NOT NULL AND avatar_uri <> '' OR voice IS NOT NULL AND voice <> ''"
        "    OR personality IS NOT 'Direct, proof-first, local-control oriented.')"
        " + (SELECT COUNT(*) FROM ruvek_runtime_settings_legacy_v4 WHERE model IS NOT 'openai/gpt-4.1-mini'"
        "    OR max_context_messages IS NOT 24)"));
    const std::int64_t quarantined = TRY(count(db, "SELECT COUNT(*) FROM ruvek_account_quarantine"));
    std::optional<std::string> claimable;
    if (TRY(table_exists(db, "ondova_account_authority"))) {
        auto active = db.query_one(
            "SELECT active_account_ref FROM ondova_account_authority WHERE id = 'default'"
            " AND transition_state = 'active' AND active_account_ref IS NOT NULL AND active_account_ref <> ''",
            [](const storage::Statement& s) { return s.column_text(0); });
        if (!active) return Error(active.error());
        claimable = *active;
    }
    std::string_view status;
    if (force_repair) {
        status = "repair_required";
    } else if (legacy == 0) {
        status = "no_data";
    } else if (owned == PriorTablesOwned::unknown || owned == PriorTablesOwned::none) {
        status = "pending";
    } else {
        status = quarantined == 0 ? "no_data" : "repair_required";
    }
    auto inserted = db.execute(
        "INSERT INTO ruvek_legacy_account_claims (claim_id, claimable_account_ref, claimed_account_ref, status,"
        " claimed_row_count, quarantined_relationship_count, receipt_hash, started_at, completed_at, updated_at)"
        " VALUES ('legacy-v4', ?1, NULL, ?2, 0, ?3, NULL, NULL, NULL, " + SQL_NOW + ")",
        claimable, status, quarantined);
    if (!inserted) return failure("Unable to stage Ruvek legacy account claim: ", inserted.error());
    return {};
}

Result<bool> stage_legacy_claim_for_account(storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys,
                                            std::string_view owner) {
    if (!is_canonical(owner)) return fail("Ruvek legacy claim requires canonical account authority");
    struct ClaimRow {
        std::optional<std::string> claimable, claimed;
        std::string status;
    };
    auto row = db.query_one(
        "SELECT claimable_account_ref, claimed_account_ref, status FROM ruvek_legacy_account_claims"
        " WHERE claim_id = 'legacy-v4'",
        [](const storage::Statement& s) {
            return ClaimRow{s.column_optional_text(0), s.column_optional_text(1), s.column_text(2)};
        });
    if (!row) return Error(row.error());
    if (!*row) return fail("Ruvek legacy claim state is missing; repair is required");
    const ClaimRow& claim = **row;
    if (claim.status == "no_data" || claim.status == "complete") return false;
    // Data set aside for an explicit ownership repair stays where it is; the
    // account's own store keeps opening, so no account is locked out.
    if (claim.status == "repair_required") return false;
    if (!claim.claimable || claim.claimable->empty() || *claim.claimable != owner) return false;
    if (claim.claimed && !claim.claimed->empty() && *claim.claimed != owner) return false;
    if (claim.status != "pending" && claim.status != "importing") return fail("Ruvek legacy claim has an invalid state");
    if (auto begun = db.exec("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"); !begun) {
        roll_back(db);
        return failure("Unable to begin Ruvek legacy claim: ", begun.error());
    }
    if (auto imported = run_import(db, keys, owner); !imported) {
        roll_back(db);
        return Error(imported.error());
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        roll_back(db);
        return failure("Unable to commit Ruvek legacy claim staging: ", committed.error());
    }
    TALIX_FAILPOINT("ruvek_claim.staged");
    return true;
}

Result<std::optional<std::string>> legacy_claim_repair_notice(storage::Connection& db) {
    if (!TRY(table_exists(db, "ruvek_legacy_account_claims"))) return std::nullopt;
    const std::int64_t waiting = TRY(count(
        db, "SELECT COUNT(*) FROM ruvek_legacy_account_claims WHERE claim_id = 'legacy-v4' AND status = 'repair_required'"));
    if (waiting == 0) return std::nullopt;
    return std::string(REPAIR_REQUIRED_SENTENCE);
}

Result<bool> legacy_claim_is_importing(storage::Connection& db) {
    if (!TRY(table_exists(db, "ruvek_legacy_account_claims"))) return false;
    return TRY(count(db,
                     "SELECT COUNT(*) FROM ruvek_legacy_account_claims WHERE claim_id = 'legacy-v4'"
                     " AND status = 'importing'")) == 1;
}

Result<void> verify_legacy_claim_staging_owners(storage::Connection& db) {
    for (const ClaimTable& table : CLAIM_TABLES) {
        auto owners = db.query_all("SELECT DISTINCT owner_account_ref FROM " + std::string(table.table),
                                   [](const storage::Statement& s) { return s.column_text(0); });
        if (!owners) return Error(owners.error());
        for (const std::string& owner : *owners) {
            if (!is_canonical(owner)) {
                return fail("Ruvek legacy claim staging has invalid owner in " + std::string(table.table));
            }
        }
    }
    return {};
}

Result<void> record_legacy_relationship_quarantine(storage::Connection& db, std::string_view owner) {
    const std::string insert = "INSERT OR IGNORE INTO ruvek_account_quarantine (source_table, source_key, reason,"
                               " quarantined_at) SELECT ";
    const std::string run_in_conversation =
        "EXISTS (SELECT 1 FROM ruvek_runs a WHERE a.owner_account_ref = ?1 AND a.run_id = s.run_id"
        " AND a.conversation_id = s.conversation_id)";
    const std::string cutoff_in_conversation =
        "EXISTS (SELECT 1 FROM ruvek_messages a WHERE a.owner_account_ref = ?1 AND a.message_id ="
        " s.history_cutoff_message_id AND a.conversation_id = s.conversation_id)";
    const std::array<std::string, 7> statements = {
        insert + "'ruvek_messages.relationship', s.message_id, 'relationship_conversation_missing', " + SQL_NOW +
            " FROM ruvek_messages_legacy_v4 s WHERE NOT " +
            of_account("ruvek_conversations", "conversation_id", "s.conversation_id"),
        insert + "'ruvek_messages.run_relationship', s.message_id, 'relationship_run_missing_or_cross_conversation', " +
            SQL_NOW + " FROM ruvek_messages_legacy_v4 s WHERE s.run_id IS NOT NULL AND s.run_id <> '' AND NOT " +
            run_in_conversation,
        insert + "'ruvek_runs.relationship', s.run_id, 'relationship_conversation_or_requester_missing', " + SQL_NOW +
            " FROM ruvek_runs_legacy_v4 s WHERE NOT " + of_account("ruvek_runs", "run_id", "s.run_id"),
        insert + "'ruvek_runs.history_cutoff', s.run_id, 'relationship_history_cutoff_repaired_to_requester', " +
            SQL_NOW + " FROM ruvek_runs_legacy_v4 s WHERE NOT " + cutoff_in_conversation,
        insert + "'ruvek_runs.retry', s.run_id, 'relationship_retry_reference_removed', " + SQL_NOW +
            " FROM ruvek_runs_legacy_v4 s WHERE s.retry_of_run_id IS NOT NULL AND s.retry_of_run_id <> '' AND NOT " +
            of_account("ruvek_runs", "run_id", "s.retry_of_run_id"),
        insert + "'ruvek_tool_calls.relationship', s.tool_call_id, 'relationship_run_missing', " + SQL_NOW +
            " FROM ruvek_tool_calls_legacy_v4 s WHERE NOT " + of_account("ruvek_runs", "run_id", "s.run_id"),
        insert + "'ruvek_receipts.relationship', s.receipt_id, 'relationship_reference_removed', " + SQL_NOW +
            " FROM ruvek_receipts_legacy_v4 s WHERE (s.run_id IS NOT NULL AND s.run_id <> '' AND NOT " +
            of_account("ruvek_runs", "run_id", "s.run_id") +
            ") OR (s.tool_call_id IS NOT NULL AND s.tool_call_id <> '' AND NOT " +
            of_account("ruvek_tool_calls", "tool_call_id", "s.tool_call_id") + ")",
    };
    for (const std::string& sql : statements) TRY(db.execute(sql, owner));
    return {};
}

Result<void> copy_legitimately_owned_v4_rows(storage::Connection& db) {
    TRY(db.exec("CREATE TEMP TABLE IF NOT EXISTS ruvek_v4_valid_owners (owner_account_ref TEXT PRIMARY KEY)"));
    for (const ClaimTable& table : CLAIM_TABLES) {
        auto owners = db.query_all("SELECT DISTINCT owner_account_ref FROM " + std::string(table.staging) +
                                       " WHERE owner_account_ref IS NOT NULL",
                                   [](const storage::Statement& s) { return s.column_text(0); });
        if (!owners) return Error(owners.error());
        for (const std::string& owner : *owners) {
            if (!is_canonical(owner)) continue;
            TRY(db.execute("INSERT OR IGNORE INTO temp.ruvek_v4_valid_owners (owner_account_ref) VALUES (?1)", owner));
        }
    }
    const auto owned = [](std::string_view table, std::string_view column, std::string_view value) {
        return "EXISTS (SELECT 1 FROM " + std::string(table) + " a WHERE a.owner_account_ref = s.owner_account_ref"
               " AND a." + std::string(column) + " = " + std::string(value) + ")";
    };
    std::string batch;
    for (const ClaimTable& table : CLAIM_TABLES) {
        std::string condition = "s.owner_account_ref IN (SELECT owner_account_ref FROM temp.ruvek_v4_valid_owners)";
        const std::string_view name = table.table;
        if (name == "ruvek_messages") {
            condition += " AND " + owned("ruvek_conversations", "conversation_id", "s.conversation_id");
        } else if (name == "ruvek_runs") {
            condition += " AND " + owned("ruvek_conversations", "conversation_id", "s.conversation_id") + " AND " +
                         owned("ruvek_messages", "message_id", "s.requester_message_id") +
                         " AND (s.retry_of_run_id IS NULL OR s.retry_of_run_id = '' OR EXISTS (SELECT 1 FROM"
                         " ruvek_runs_legacy_v4 r WHERE r.owner_account_ref = s.owner_account_ref AND r.run_id ="
                         " s.retry_of_run_id))";
        } else if (name == "ruvek_tool_calls") {
            condition += " AND " + owned("ruvek_runs", "run_id", "s.run_id");
        } else if (name == "ruvek_receipts") {
            condition += " AND (s.run_id IS NULL OR s.run_id = '' OR " + owned("ruvek_runs", "run_id", "s.run_id") +
                         ") AND (s.tool_call_id IS NULL OR s.tool_call_id = '' OR " +
                         owned("ruvek_tool_calls", "tool_call_id", "s.tool_call_id") + ")";
        } else if (name == "ruvek_request_id_reconciliations") {
            condition += " AND " + owned("ruvek_messages", "message_id", "s.canonical_message_id") + " AND " +
                         owned("ruvek_messages", "message_id", "s.duplicate_message_id");
        } else if (name == "ruvek_provider_history_repairs") {
            condition += " AND " + owned("ruvek_messages", "message_id", "s.tool_message_id") + " AND " +
                         owned("ruvek_messages", "message_id", "s.assistant_message_id");
        }
        batch += "INSERT INTO " + std::string(table.table) + " (owner_account_ref, " + std::string(table.columns) +
                 ") SELECT s.owner_account_ref, " + std::string(table.columns) + " FROM " +
                 std::string(table.staging) + " s WHERE " + condition + " ON CONFLICT DO NOTHING;";
    }
    if (auto copied = db.exec(batch); !copied) return failure("Unable to copy owned Ruvek rows into v4: ", copied.error());
    return {};
}

Result<void> complete_legacy_claim_for_account(storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys,
                                               std::string_view owner, bool account_bound_envelopes) {
    auto status = db.query_one(
        "SELECT status FROM ruvek_legacy_account_claims WHERE claim_id = 'legacy-v4' AND claimed_account_ref = ?1",
        [](const storage::Statement& s) { return s.column_text(0); }, owner);
    if (!status) return Error(status.error());
    if (!*status) return {};
    if (**status == "no_data" || **status == "complete") return {};
    if (**status != "importing") return fail("Ruvek legacy claim cannot be completed for this account");
    if (account_bound_envelopes) {
        TRY(verify_account_bound_crypto_v4(db, keys));
    } else {
        TRY(verify_account_owned_rows_v4(db));
    }
    std::int64_t claimed = 0;
    for (const ClaimTable& table : CLAIM_TABLES) {
        auto n = db.query_one("SELECT COUNT(*) FROM " + std::string(table.table) + " WHERE owner_account_ref = ?1",
                              [](const storage::Statement& s) { return s.column_int64(0); }, owner);
        if (!n) return Error(n.error());
        claimed += n->value_or(0);
    }
    const std::int64_t relationships =
        TRY(count(db, "SELECT COUNT(*) FROM ruvek_account_quarantine WHERE reason LIKE 'relationship_%'"));
    const std::string hash = ruvek_legacy_claim_hash(owner, claimed, relationships);
    auto updated = db.execute(
        "UPDATE ruvek_legacy_account_claims SET status = 'complete', claimed_row_count = ?2,"
        " quarantined_relationship_count = ?3, receipt_hash = ?4, completed_at = COALESCE(completed_at, " + SQL_NOW +
            "), updated_at = " + SQL_NOW +
            " WHERE claim_id = 'legacy-v4' AND claimable_account_ref = ?1 AND claimed_account_ref = ?1"
            " AND status = 'importing'",
        owner, claimed, relationships, hash);
    if (!updated) return failure("Unable to complete Ruvek legacy claim: ", updated.error());
    if (db.changes() != 1) return fail("Ruvek legacy claim completion lost its authority");
    return {};
}

std::string ruvek_legacy_claim_hash(std::string_view owner, std::int64_t claimed_row_count,
                                    std::int64_t quarantined_relationship_count) {
    std::string input = "talix.ruvek.legacy-claim.v1";
    input.push_back('\0');
    input += owner;
    input.push_back('\0');
    const auto append_le = [&](std::int64_t value) {
        const auto bits = static_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    };
    append_le(claimed_row_count);
    input.push_back('\0');
    append_le(quarantined_relationship_count);
    return talix::crypto::sha256_hex(input);
}

}  // namespace talix::ruvek::migrations
