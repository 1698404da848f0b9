// The SQL of continuity schema versions 9 to 22 through the real runner: each
// version applied over the one before keeps what was stored, the avatar move
// into account scope, the remote-turn rebuild, the ensure columns of the sync
// state, the table constraints, and a failing version that leaves the
// previous one in force.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace talix::ondova::migrations::testing {
namespace schema_v9_to_v22_test {

class OndovaLaterSchema : public MigrationTest {
protected:
    // Versions 1 to `last` as the runner applies them, version 9 through the
    // minimal account-bound step.
    void migrate_to(std::int64_t last) {
        migrate_to_v7();
        auto v8 = apply_all(*m_db, MIGRATIONS.subspan(7, 1));
        ASSERT_TRUE(v8) << v8.error();
        auto claim = initialize_legacy_account_claim_state(*m_db);
        ASSERT_TRUE(claim) << claim.error();
        if (last < 9) return;
        MinimalAtRest at_rest;
        auto v9 = at_rest.apply_account_bound_crypto_v9(*m_db, MIGRATIONS[8]);
        ASSERT_TRUE(v9) << v9.error();
        apply_range(10, last);
    }

    void apply_range(std::int64_t first, std::int64_t last) {
        if (last < first) return;
        auto done = apply_all(*m_db, MIGRATIONS.subspan(static_cast<std::size_t>(first - 1),
                                                        static_cast<std::size_t>(last - first + 1)));
        ASSERT_TRUE(done) << done.error();
    }

    void sign_in(const std::string& account_ref) {
        exec(fmt::format("UPDATE ondova_account_authority SET active_account_ref = '{}', transition_state = "
                         "'active' WHERE id = 'default'",
                         account_ref));
    }

    bool index_exists(const std::string& name) {
        return count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'") == 1;
    }
};

constexpr const char* REMOTE_TURN_COLUMNS =
    "owner_account_ref, request_id, request_event_id, request_content_hash, request_revision, conversation_id, "
    "message_id, talix_session_id, activation_id, lifecycle_id, state, attempt_count, runtime_id, model_id, "
    "terminal_receipt_id, final_message_id, error_summary, protected_request_json, source_device_id, "
    "trusted_session_id, trust_id, trust_revision, account_generation, queued_at, started_at, terminal_at, "
    "updated_at, protected_terminal_json";

TEST_F(OndovaLaterSchema, FreshWorkspaceHasEveryLaterTableAndTheFinalLayouts) {
    MinimalAtRest at_rest;
    auto applied = apply(*m_db, &at_rest);
    ASSERT_TRUE(applied) << applied.error();
    for (const char* table :
         {"ondova_account_crypto_binding_state", "ondova_continuity_avatar_assets", "ondova_continuity_ledger_archive",
          "velmarr_thread_bindings", "velmarr_activations", "velmarr_remote_turns", "ondova_agent_export_scope",
          "ondova_message_dispatch", "ondova_profile_preference_events", "ondova_profile_preference_winners",
          "ondova_profile_preference_peer_receipts", "runtime_agent_settings", "runtime_agent_connections",
          "runtime_agent_threads", "runtime_agent_turns", "runtime_agent_turn_events"}) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(table_exists(table));
        if (std::string(table) != "ondova_account_crypto_binding_state")
            EXPECT_EQ(columns(table).front(), "owner_account_ref");
    }
    EXPECT_FALSE(table_exists("ondova_continuity_avatar_assets_v11"));
    EXPECT_FALSE(table_exists("velmarr_remote_turns_legacy_v17"));
    for (const char* index :
         {"ux_continuity_ledger_archive_owner_event", "idx_continuity_ledger_archive_owner_stream",
          "idx_velmarr_activations_current", "idx_velmarr_remote_turns_state",
          "idx_velmarr_remote_turns_terminal_export", "ondova_profile_preference_agents",
          "runtime_agent_turns_by_state"}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(index_exists(index));
    }

    auto sync_state = columns("ondova_sync_state");
    ASSERT_GE(sync_state.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(sync_state.end() - 5, sync_state.end()),
              (std::vector<std::string>{"peer_callback_url", "last_peer_error_code", "last_peer_error_message",
                                        "last_peer_error_at", "last_peer_error_device_id"}));
    auto activations = columns("velmarr_activations");
    EXPECT_EQ(std::vector<std::string>(activations.end() - 2, activations.end()),
              (std::vector<std::string>{"protected_identity_json", "request_revision"}));
    std::string turns;
    for (const std::string& column : columns("velmarr_remote_turns")) turns += (turns.empty() ? "" : ", ") + column;
    EXPECT_EQ(turns, REMOTE_TURN_COLUMNS);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_account_crypto_binding_state"), 1);
}

TEST_F(OndovaLaterSchema, AvatarsMoveIntoTheActiveAccountOrAreDroppedWithoutOne) {
    struct Case {
        const char* name;
        const char* authority;  // active account, or null for signed out
        std::int64_t kept;
    };
    const Case cases[] = {
        {"signed in", "account.7", 2},
        {"signed out", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        migrate_to(10);
        if (c.authority) sign_in(c.authority);
        exec("INSERT INTO ondova_continuity_avatar_assets (ref, content_type, byte_length, bytes, updated_at) VALUES "
             "('avatar.0123456789ab', 'image/png', 3, X'010203', '2026-01-01T00:00:00Z'), "
             "('avatar.ba9876543210', 'image/jpeg', 1, X'ff', '2026-01-01T00:00:01Z')");
        apply_range(11, 11);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_avatar_assets"), c.kept);
        if (c.authority) {
            EXPECT_EQ(text("SELECT owner_account_ref || '|' || content_type || '|' || byte_length || '|' || hex(bytes) "
                           "FROM ondova_continuity_avatar_assets WHERE ref = 'avatar.0123456789ab'"),
                      "account.7|image/png|3|010203");
            // The same address for another account, but never twice for one.
            exec("INSERT INTO ondova_continuity_avatar_assets (owner_account_ref, ref, byte_length, bytes, updated_at) "
                 "VALUES ('account.9', 'avatar.0123456789ab', 1, X'00', 'x')");
            EXPECT_FALSE(m_db->exec("INSERT INTO ondova_continuity_avatar_assets (owner_account_ref, ref, byte_length, "
                                    "bytes, updated_at) VALUES ('account.7', 'avatar.0123456789ab', 1, X'00', 'x')"));
        }
        EXPECT_EQ(ledger_versions().back(), 11);
    }
}

TEST_F(OndovaLaterSchema, RemoteTurnRebuildKeepsEveryValueAndAdmitsCancellationPending) {
    migrate_to(16);
    exec("INSERT INTO velmarr_activations (owner_account_ref, activation_id, conversation_id, request_event_id, "
         "canonical_content_hash, source_event_content_hash, source_device_id, trusted_session_id, trust_id, "
         "trust_revision, account_generation, native_watermark_sequence, zurirorer_watermark_sequence, "
         "selected_receipt_refs_json, redaction_count, status, requested_at, updated_at) VALUES ('account.7', 'act-1', "
         "'conv-1', 'evt-1', 'h', 'h', 'dev', 'sess', 'trust', 1, 1, 0, 0, '[]', 0, 'accepted', 't', 't')");
    exec(fmt::format(
        "INSERT INTO velmarr_remote_turns ({}) VALUES ('account.7', 'req-1', 'evt-r1', 'hash-1', 3, 'conv-1', "
        "'msg-1', 'sess-1', 'act-1', 'life-1', 'completed', 2, 'rt', 'model', 'rcpt', 'final', 'err', 'sealed-req', "
        "'dev', 'tsess', 'trust', 4, 5, 'q', 's', 'term', 'u', 'sealed-terminal'), ('account.7', 'req-2', 'evt-r2', "
        "'hash-2', 1, 'conv-1', 'msg-2', 'sess-1', 'act-1', 'life-2', 'queued', 0, NULL, NULL, NULL, NULL, NULL, "
        "'sealed-req-2', 'dev', 'tsess', 'trust', 4, 5, 'q2', NULL, NULL, 'u2', NULL)",
        REMOTE_TURN_COLUMNS));
    const std::string all_values = fmt::format(
        "SELECT group_concat(quote(request_id) || quote(request_event_id) || quote(request_content_hash) || "
        "quote(request_revision) || quote(conversation_id) || quote(message_id) || quote(talix_session_id) || "
        "quote(activation_id) || quote(lifecycle_id) || quote(state) || quote(attempt_count) || quote(runtime_id) || "
        "quote(model_id) || quote(terminal_receipt_id) || quote(final_message_id) || quote(error_summary) || "
        "quote(protected_request_json) || quote(source_device_id) || quote(trusted_session_id) || quote(trust_id) || "
        "quote(trust_revision) || quote(account_generation) || quote(queued_at) || quote(started_at) || "
        "quote(terminal_at) || quote(updated_at) || quote(protected_terminal_json) || quote(owner_account_ref), '/') "
        "FROM (SELECT * FROM velmarr_remote_turns ORDER BY request_id)");
    const auto before = text(all_values);
    EXPECT_FALSE(m_db->exec("UPDATE velmarr_remote_turns SET state = 'cancellation_pending' WHERE request_id = 'req-2'"));

    apply_range(17, 17);
    EXPECT_EQ(text(all_values), before);
    exec("UPDATE velmarr_remote_turns SET state = 'cancellation_pending' WHERE request_id = 'req-2'");
    EXPECT_FALSE(m_db->exec("UPDATE velmarr_remote_turns SET state = 'paused' WHERE request_id = 'req-2'"));
    EXPECT_TRUE(index_exists("idx_velmarr_remote_turns_state"));
    EXPECT_TRUE(index_exists("idx_velmarr_remote_turns_terminal_export"));
    EXPECT_FALSE(table_exists("velmarr_remote_turns_legacy_v17"));
    EXPECT_EQ(ledger_versions().back(), 17);
}

TEST_F(OndovaLaterSchema, SyncStateColumnsAreAddedOnceAndKeepTheRow) {
    migrate_to(11);
    exec("INSERT INTO ondova_sync_state (owner_account_ref, id, contract_id, companion_route, sync_mode, "
         "pairing_status, status, updated_at) VALUES ('account.7', 'default', 'c', 'r', 'm', 'p', 's', 'u')");
    // A database that gained the column another way passes version 12 unchanged.
    exec("ALTER TABLE ondova_sync_state ADD COLUMN peer_callback_url TEXT");
    const auto with_column = schema_snapshot();
    apply_range(12, 12);
    EXPECT_EQ(schema_snapshot(), with_column);
    EXPECT_EQ(ledger_versions().back(), 12);

    apply_range(13, 18);
    auto names = columns("ondova_sync_state");
    EXPECT_EQ(std::count(names.begin(), names.end(), "peer_callback_url"), 1);
    EXPECT_EQ(names.back(), "last_peer_error_device_id");
    EXPECT_EQ(text("SELECT owner_account_ref || '|' || contract_id || '|' || COALESCE(last_peer_error_code, 'none') "
                   "FROM ondova_sync_state"),
              "account.7|c|none");
}

TEST_F(OndovaLaterSchema, TableConstraintsRefuseWhatTheSchemaExcludes) {
    migrate_to(22);
    struct Case {
        const char* name;
        const char* sql;
        bool accepted;
    };
    const Case cases[] = {
        {"runtime claude", "INSERT INTO runtime_agent_connections (owner_account_ref, agent_id, runtime_id, "
                           "client_connection_id, display_name, folder_name, state, created_at, updated_at) VALUES "
                           "('account.7', 'a1', 'claude', 'c', 'd', 'f', 'connected', 't', 't')", true},
        {"runtime unknown", "INSERT INTO runtime_agent_connections (owner_account_ref, agent_id, runtime_id, "
                            "client_connection_id, display_name, folder_name, state, created_at, updated_at) VALUES "
                            "('account.7', 'a2', 'gemini', 'c', 'd', 'f', 'connected', 't', 't')", false},
        {"settings default", "INSERT INTO runtime_agent_settings (owner_account_ref, updated_at) VALUES ('account.7', "
                             "'t')", true},
        {"settings two", "INSERT INTO runtime_agent_settings (owner_account_ref, phone_agents_enabled, updated_at) "
                         "VALUES ('account.8', 2, 't')", false},
        {"preference revision 1", "INSERT INTO ondova_profile_preference_events VALUES ('account.7', 'r1', 'a', 1, "
                                  "'d', '{}', 'h', 't', 'q')", true},
        {"preference revision 0", "INSERT INTO ondova_profile_preference_events VALUES ('account.7', 'r2', 'a', 0, "
                                  "'d', '{}', 'h', 't', 'q')", false},
        {"dispatch blocked", "INSERT INTO ondova_message_dispatch (owner_account_ref, request_id, message_event_id, "
                             "target_agent_id, state, created_at, updated_at) VALUES ('account.7', 'q1', 'm1', 'a', "
                             "'blocked', 't', 't')", true},
        {"dispatch running", "INSERT INTO ondova_message_dispatch (owner_account_ref, request_id, message_event_id, "
                             "target_agent_id, state, created_at, updated_at) VALUES ('account.7', 'q2', 'm2', 'a', "
                             "'running', 't', 't')", false},
        {"binding state other phase", "INSERT OR REPLACE INTO ondova_account_crypto_binding_state VALUES ('default', "
                                      "9, 'resealing', 0, 't')", false},
        {"archive twice at two times", "INSERT INTO ondova_continuity_ledger_archive SELECT 'account.7', 'e', 'd', "
                                       "'r', 'p', 's', 1, 'w', 0, 'n', 'o', 'ent', 'type', 'op', 1, 0, 'c', 'c', "
                                       "'p', 'h', NULL, 'a', 'k', 'v', 'env', 'rec', t.at, 'why' FROM (SELECT 'a1' "
                                       "AS at UNION ALL SELECT 'a2') t", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_db->exec(c.sql).has_value(), c.accepted);
    }
    EXPECT_EQ(count("SELECT phone_agents_enabled FROM runtime_agent_settings WHERE owner_account_ref = 'account.7'"), 1);
}

TEST_F(OndovaLaterSchema, FailingVersionLeavesThePreviousVersionInForce) {
    struct Case {
        std::int64_t version;
        const char* existing;  // a table of the version's name made beforehand
        const char* error;
    };
    const Case cases[] = {
        {20, "ondova_message_dispatch",
         "Unable to apply Ondova migration 20 (message_dispatch): table ondova_message_dispatch already exists"},
        {22, "runtime_agent_turns",
         "Unable to apply Ondova migration 22 (runtime_agents): table runtime_agent_turns already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SetUp();
        migrate_to(c.version - 1);
        exec(fmt::format("CREATE TABLE {} (x)", c.existing));
        const auto before = schema_snapshot();
        MinimalAtRest at_rest;
        auto result = apply(*m_db, &at_rest);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(schema_snapshot(), before);
        EXPECT_EQ(ledger_versions().back(), c.version - 1);
    }
}

}  // namespace schema_v9_to_v22_test
}  // namespace talix::ondova::migrations::testing
