// The SQL of continuity schema versions 1 to 8 run through the real runner:
// the pairing scrub of version 3, the constraints of versions 4 and 7, and
// version 8's authority seeding, trust revocation, quarantine, move of the
// workspace-wide tables and the account-scoped layout.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace talix::ondova::migrations::testing {
namespace schema_test {

using OndovaSchema = MigrationTest;

// The 33 tables that version 8 moves aside, in quarantine order.
const std::vector<std::string> MOVED_TABLES = {
    "ondova_sync_state",
    "ondova_devices",
    "ondova_pairing_sessions",
    "ondova_sync_domains",
    "ondova_sync_cursors",
    "ondova_imported_agents",
    "ondova_talix_node_summary",
    "ondova_talix_node_events",
    "ondova_talix_node_nodes",
    "ondova_talix_node_edges",
    "ondova_export_receipts",
    "ondova_pairing_bootstraps",
    "ondova_trusted_devices",
    "ondova_device_sessions",
    "ondova_session_requests",
    "ondova_continuity_ledger",
    "ondova_continuity_idempotency",
    "ondova_continuity_cursors",
    "ondova_continuity_gaps",
    "ondova_continuity_blob_manifests",
    "ondova_continuity_conflicts",
    "ondova_continuity_receipts",
    "ondova_continuity_entities",
    "ondova_continuity_contacts_agents",
    "ondova_continuity_conversations",
    "ondova_continuity_conversation_participants",
    "ondova_continuity_messages",
    "ondova_continuity_rich_message_blocks",
    "ondova_continuity_tool_cards",
    "ondova_continuity_active_thinking_cards",
    "ondova_continuity_attachments",
    "ondova_continuity_receipt_projection",
    "ondova_continuity_served_cursors",
};

constexpr const char* LEDGER_COLUMNS =
    "event_id, source_device_id, source_runtime_id, origin_product, stream_id, stream_sequence, hlc_wall_time, "
    "hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, "
    "causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, signature_key_id, "
    "signature_value, envelope_json, received_at";

std::string ledger_values(const std::string& event_id, const std::string& device, const std::string& stream,
                          int sequence) {
    return fmt::format("'{}', '{}', 'rt', 'phone', '{}', {}, 'w', 0, 'n', 'o', 'e', 'message', 'upsert', 1, 0, 'c', "
                       "'c', '{{}}', 'h', NULL, 'Ed25519', 'k', 's', '{{}}', 'r'",
                       event_id, device, stream, sequence);
}

TEST_F(OndovaSchema, Version3ScrubsPlainPairingSecrets) {
    ASSERT_TRUE(create_ledger(*m_db));
    ASSERT_TRUE(apply_all(*m_db, MIGRATIONS.first(2)));
    const char* insert =
        "INSERT INTO ondova_pairing_sessions (id, status, setup_code, token, token_hash, nonce, nonce_hash,"
        " server_url, localhost_url, emulator_url, expires_at, paired_device_id, created_at, updated_at)"
        " VALUES ('{}', '{}', '{}', '{}', 'th', '{}', 'nh', 'https://s', 'l', 'e', 'x', 'dev', 'c', '2020-01-01T00:00:00Z')";
    exec(fmt::format(fmt::runtime(insert), "ready", "ready_to_pair", "", "tok", ""));
    exec(fmt::format(fmt::runtime(insert), "pairing", "pairing", "", "", ""));
    exec(fmt::format(fmt::runtime(insert), "paired-secret", "paired", "123456", "", "n"));
    exec(fmt::format(fmt::runtime(insert), "paired-clean", "paired", "", "", ""));
    ASSERT_TRUE(apply_all(*m_db, MIGRATIONS.first(3)));

    struct Row {
        const char* id;
        const char* status;
        bool updated;
    };
    const Row rows[] = {
        {"ready", "expired", true},
        {"pairing", "expired", true},
        {"paired-secret", "paired", true},
        {"paired-clean", "paired", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const std::string where = fmt::format(" FROM ondova_pairing_sessions WHERE id = '{}'", row.id);
        EXPECT_EQ(text("SELECT status" + where), row.status);
        EXPECT_EQ(text("SELECT setup_code || token || nonce" + where), "");
        EXPECT_EQ(text("SELECT token_hash || nonce_hash || server_url || paired_device_id" + where), "thnhhttps://sdev");
        const auto updated_at = text("SELECT updated_at" + where);
        ASSERT_TRUE(updated_at);
        if (row.updated) {
            EXPECT_NE(*updated_at, "2020-01-01T00:00:00Z");
            EXPECT_EQ(updated_at->size(), 20u) << *updated_at;  // whole seconds and "Z"
        } else {
            EXPECT_EQ(*updated_at, "2020-01-01T00:00:00Z");
        }
    }
}

TEST_F(OndovaSchema, Versions4And7Constraints) {
    migrate_to_v7();
    // Before account scope a ledger position is unique per device, stream and sequence.
    exec(fmt::format("INSERT INTO ondova_continuity_ledger ({}) VALUES ({})", LEDGER_COLUMNS,
                     ledger_values("e1", "phone-a", "s", 1)));
    exec(fmt::format("INSERT INTO ondova_continuity_ledger ({}) VALUES ({})", LEDGER_COLUMNS,
                     ledger_values("e2", "phone-b", "s", 1)));
    EXPECT_FALSE(m_db->exec(fmt::format("INSERT INTO ondova_continuity_ledger ({}) VALUES ({})", LEDGER_COLUMNS,
                                        ledger_values("e3", "phone-a", "s", 1))));

    // One active key at most; any number of others.
    const char* key = "INSERT INTO ondova_continuity_crypto_keys VALUES ('{0}', 'svc', 'acct-{0}', '{1}', '{2}', 'c', NULL)";
    EXPECT_FALSE(m_db->exec(fmt::format(fmt::runtime(key), "k2", "AES-256-GCM", "active")));
    EXPECT_TRUE(m_db->exec(fmt::format(fmt::runtime(key), "k3", "AES-256-GCM", "retired")));
    EXPECT_TRUE(m_db->exec(fmt::format(fmt::runtime(key), "k4", "AES-256-GCM", "retired")));
    EXPECT_TRUE(m_db->exec(fmt::format(fmt::runtime(key), "k5", "AES-256-GCM", "decrypt_only")));
    EXPECT_FALSE(m_db->exec(fmt::format(fmt::runtime(key), "k6", "AES-128-GCM", "retired")));
    EXPECT_FALSE(m_db->exec(fmt::format(fmt::runtime(key), "k7", "AES-256-GCM", "disabled")));

    const char* state =
        "INSERT INTO ondova_continuity_crypto_migration_state (id, migration_version, phase, started_at, updated_at)"
        " VALUES ('{}', {}, '{}', 's', 'u')";
    EXPECT_FALSE(m_db->exec(fmt::format(fmt::runtime(state), "other", 7, "complete")));
    exec("DELETE FROM ondova_continuity_crypto_migration_state");
    EXPECT_FALSE(m_db->exec(fmt::format(fmt::runtime(state), "default", 8, "complete")));
    EXPECT_FALSE(m_db->exec(fmt::format(fmt::runtime(state), "default", 7, "finished")));
    for (const char* phase : {"schema_staged", "backfilled", "verified", "sanitized", "complete", "repair_required"}) {
        SCOPED_TRACE(phase);
        EXPECT_TRUE(m_db->exec(fmt::format(fmt::runtime(state), "default", 7, phase)));
        exec("DELETE FROM ondova_continuity_crypto_migration_state");
    }

    // The ensure columns of version 7 were appended to the projection tables.
    const auto participants = columns("ondova_continuity_conversation_participants");
    EXPECT_EQ(participants, (std::vector<std::string>{"conversation_id", "participant_id", "participant_json",
                                                      "tombstone", "updated_at", "protected_json", "source_entity_id",
                                                      "origin_device_id", "revision"}));
    const auto messages = columns("ondova_continuity_messages");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.back(), "origin_device_id");
}

struct SeedCase {
    const char* what;
    const char* account_row;  // VALUES of account_state (id, status, account_id, message, signed_in, updated_at)
    std::optional<std::string> reference;
    std::string transition;
    bool copies_updated_at;
};

TEST_F(OndovaSchema, Version8SeedsTheAuthorityFromAccountState) {
    const SeedCase cases[] = {
        {"no account row", nullptr, std::nullopt, "signed_out", false},
        {"signed in as 42", "('default', 'signed_in', 42, '', 1, '2026-03-01T09:30:00Z')", "account.42", "active", true},
        {"signed out with an id", "('default', 'signed_out', 42, '', 0, '2026-03-01T09:30:00Z')", std::nullopt,
         "signed_out", true},
        {"signed in with id 0", "('default', 'signed_in', 0, '', 1, '2026-03-01T09:30:00Z')", std::nullopt,
         "signed_out", true},
        {"signed in without an id", "('default', 'signed_in', NULL, '', 1, '2026-03-01T09:30:00Z')", std::nullopt,
         "signed_out", true},
        // Regression: a text id must not become a reference such as "account.42x".
        {"signed in with a text id", "('default', 'signed_in', '42x', '', 1, '2026-03-01T09:30:00Z')", std::nullopt,
         "signed_out", true},
        {"only another row", "('other', 'signed_in', 42, '', 1, '2026-03-01T09:30:00Z')", std::nullopt, "signed_out",
         false},
    };
    for (const SeedCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();  // a fresh database file per case
        if (c.account_row != nullptr)
            exec(std::string("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at) "
                             "VALUES ") +
                 c.account_row);
        MinimalAtRest at_rest;
        auto result = apply(*m_db, &at_rest);
        ASSERT_TRUE(result) << result.error();

        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_account_authority"), 1);
        EXPECT_EQ(text("SELECT id FROM ondova_account_authority"), "default");
        EXPECT_EQ(text("SELECT active_account_ref FROM ondova_account_authority"), c.reference);
        EXPECT_EQ(count("SELECT authority_revision FROM ondova_account_authority"), 1);
        EXPECT_EQ(text("SELECT transition_state FROM ondova_account_authority"), c.transition);
        const auto updated_at = text("SELECT updated_at FROM ondova_account_authority");
        ASSERT_TRUE(updated_at);
        if (c.copies_updated_at) {
            EXPECT_EQ(*updated_at, "2026-03-01T09:30:00Z");
        } else {
            // Now, with milliseconds: 2026-03-01T09:30:00.123Z
            EXPECT_EQ(updated_at->size(), 24u) << *updated_at;
            EXPECT_EQ((*updated_at)[19], '.');
            EXPECT_EQ(updated_at->back(), 'Z');
        }
        // The claim is staged for the account the authority names.
        EXPECT_EQ(text("SELECT claimable_account_ref FROM ondova_legacy_account_claims"), c.reference);
        EXPECT_EQ(text("SELECT status FROM ondova_legacy_account_claims"), "no_data");
    }
}

TEST_F(OndovaSchema, Version8LeavesAnExistingAuthorityRowAlone) {
    migrate_to_v7();
    exec("CREATE TABLE ondova_account_authority (id TEXT PRIMARY KEY CHECK (id = 'default'), active_account_ref TEXT,"
         " authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL)");
    exec("INSERT INTO ondova_account_authority VALUES ('default', 'account.9', 5, 'active', 'then')");
    exec("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at)"
         " VALUES ('default', 'signed_in', 42, '', 1, 'now')");
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));
    EXPECT_EQ(text("SELECT active_account_ref || '|' || authority_revision || '|' || transition_state || '|' ||"
                   " updated_at FROM ondova_account_authority"),
              "account.9|5|active|then");
}

TEST_F(OndovaSchema, FreshVersion8LayoutTablesAndIndexes) {
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));

    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_account_quarantine"), 0);
    for (const std::string& table : MOVED_TABLES) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(table_exists(table + "_legacy_v8"));
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + "_legacy_v8"), 0);
        const auto scoped = columns(table);
        ASSERT_FALSE(scoped.empty());
        EXPECT_EQ(scoped.front(), "owner_account_ref");
        // Only the new owner column differs from the legacy layout, apart
        // from where version 7 appended its protection columns.
        auto legacy = columns(table + "_legacy_v8");
        // Versions 12, 14 and 18 later append five columns to the sync state.
        EXPECT_EQ(scoped.size(), legacy.size() + 1 + (table == "ondova_sync_state" ? 5 : 0));
    }
    EXPECT_TRUE(table_exists("ondova_continuity_conversation_stream_bindings"));
    EXPECT_TRUE(table_exists("ondova_installation_identity"));
    EXPECT_FALSE(table_exists("ondova_installation_identity_legacy_v8"));
    EXPECT_EQ(columns("ondova_continuity_conversation_participants"),
              (std::vector<std::string>{"owner_account_ref", "conversation_id", "participant_id", "participant_json",
                                        "protected_json", "source_entity_id", "origin_device_id", "revision",
                                        "tombstone", "updated_at"}));

    // 52 new indexes on the account-scoped tables (and 7 of versions 13 to
    // 22 on tables of their own); the legacy tables keep theirs.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                    " AND tbl_name NOT LIKE '%\\_legacy\\_v8' ESCAPE '\\' AND name NOT LIKE 'idx\\_ondova\\_%' ESCAPE '\\'"),
              52 + 7);
    EXPECT_EQ(text("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_ondova_trusted_devices_state'"),
              "ondova_trusted_devices_legacy_v8");
    // Foreign keys of the moved tables follow them.
    EXPECT_EQ(text("SELECT \"table\" FROM pragma_foreign_key_list('ondova_device_sessions_legacy_v8')"),
              "ondova_trusted_devices_legacy_v8");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST_F(OndovaSchema, Version8OwnerScopedUniqueness) {
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));
    const std::string columns_list = std::string("owner_account_ref, ") + LEDGER_COLUMNS;
    const auto insert = [&](const char* owner, const char* event, const char* device, int sequence) {
        return m_db->exec(fmt::format("INSERT INTO ondova_continuity_ledger ({}) VALUES ('{}', {})", columns_list,
                                      owner, ledger_values(event, device, "s", sequence)));
    };
    EXPECT_TRUE(insert("account.1", "e1", "phone-a", 1));
    EXPECT_TRUE(insert("account.2", "e1", "phone-a", 1));   // same event id, other account
    EXPECT_FALSE(insert("account.1", "e2", "phone-b", 1));  // same stream and sequence, other device
    EXPECT_FALSE(insert("account.1", "e1", "phone-a", 2));  // same event id in one account

    // A device session must name a trusted device of the same account.
    const char* device =
        "INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind,"
        " platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id,"
        " runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at,"
        " trusted_by_device_id) VALUES ('account.1', 't1', 'd1', 'n', 'p', 'k', 'android', 'ES256', 'kid', 'v', 'tp',"
        " 'r', 'rk', '1', '[]', '[]', 'trusted', 1, 'at', 'desk')";
    exec(device);
    const char* session =
        "INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id,"
        " scopes_json, issued_at, expires_at) VALUES ('{}', 's1', 't1', 'b', '[]', 'i', 'e')";
    EXPECT_FALSE(m_db->exec(fmt::format(fmt::runtime(session), "account.2")));
    EXPECT_TRUE(m_db->exec(fmt::format(fmt::runtime(session), "account.1")));
}

TEST_F(OndovaSchema, Version8RevokesTrustAndQuarantinesEveryRow) {
    migrate_to_v7();
    exec("INSERT INTO ondova_pairing_sessions (id, status, setup_code, token, token_hash, nonce, nonce_hash,"
         " server_url, localhost_url, emulator_url, expires_at, created_at, updated_at) VALUES"
         " ('ready', 'ready_to_pair', 'code', 'tok', 'th', 'n', 'nh', 's', 'l', 'e', 'x', 'c', 'ready-updated'),"
         " ('paired', 'paired', '', '', 'th', '', 'nh', 's', 'l', 'e', 'x', 'c', 'paired-updated')");
    exec("INSERT INTO ondova_pairing_bootstraps (id, status, setup_code_hash, server_url, transports_json,"
         " routes_json, expires_at, created_at, updated_at) VALUES"
         " ('b-pending', 'pending', 'h1', 's', '[]', '{}', 'x', 'c', 'u'),"
         " ('b-consumed', 'consumed', 'h2', 's', '[]', '{}', 'x', 'c', 'u')");
    const char* device =
        "INSERT INTO ondova_trusted_devices (trust_id, device_id, display_name, product, kind, platform,"
        " public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, runtime_kind,"
        " runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at,"
        " trusted_by_device_id, revoked_at) VALUES ('{0}', 'd-{0}', 'n', 'p', 'k', 'android', 'ES256', 'kid-{0}', 'v',"
        " 'tp-{0}', 'r', 'rk', '1', '[]', '[]', '{1}', 1, 'trusted-at-{0}', 'desk', {2})";
    exec(fmt::format(fmt::runtime(device), "t-live", "trusted", "NULL"));
    exec(fmt::format(fmt::runtime(device), "t-old", "revoked", "'revoked-earlier'"));
    exec("INSERT INTO ondova_device_sessions (session_id, trust_id, device_binding_key_id, scopes_json, issued_at,"
         " expires_at, revoked_at) VALUES ('s-open', 't-live', 'b', '[]', 'issued-open', 'e', NULL),"
         " ('s-closed', 't-old', 'b', '[]', 'issued-closed', 'e', 'closed-at')");
    exec("INSERT INTO ondova_session_requests VALUES ('s-open', 'req', 'h', 'a')");
    exec("INSERT INTO ondova_devices (id, label, platform, status) VALUES ('dev1', 'l', 'android', 'paired'),"
         " ('dev2', 'l', 'android', 'revoked')");
    exec("INSERT INTO ondova_continuity_cursors (device_id, stream_id, updated_at) VALUES ('phone', 's', 'u')");
    exec(fmt::format("INSERT INTO ondova_continuity_ledger ({}) VALUES ({})", LEDGER_COLUMNS,
                     ledger_values("evt-1", "phone", "s", 1)));
    exec("INSERT INTO ondova_continuity_conversation_participants (conversation_id, participant_id,"
         " participant_json, updated_at) VALUES ('conv', 'p\xc3\xa9', '{}', 'u')");
    // A quarantine row from an earlier, interrupted attempt is kept as it is.
    exec("CREATE TABLE ondova_account_quarantine (source_table TEXT NOT NULL, source_key TEXT NOT NULL,"
         " reason TEXT NOT NULL, quarantined_at TEXT NOT NULL, PRIMARY KEY (source_table, source_key))");
    exec("INSERT INTO ondova_account_quarantine VALUES ('ondova_devices', 'dev1', 'earlier', 'earlier-at')");

    MinimalAtRest at_rest;
    auto result = apply(*m_db, &at_rest);
    ASSERT_TRUE(result) << result.error();

    struct Check {
        const char* what;
        std::string sql;
        std::optional<std::string> expected;
    };
    const Check checks[] = {
        {"ready session expired and scrubbed, updated_at kept",
         "SELECT status || setup_code || token || nonce || '|' || updated_at FROM ondova_pairing_sessions_legacy_v8"
         " WHERE id = 'ready'",
         "expired|ready-updated"},
        {"clean paired session untouched",
         "SELECT status || '|' || updated_at FROM ondova_pairing_sessions_legacy_v8 WHERE id = 'paired'",
         "paired|paired-updated"},
        {"pending bootstrap expired",
         "SELECT status FROM ondova_pairing_bootstraps_legacy_v8 WHERE id = 'b-pending'", "expired"},
        {"consumed bootstrap kept",
         "SELECT status FROM ondova_pairing_bootstraps_legacy_v8 WHERE id = 'b-consumed'", "consumed"},
        {"trusted device revoked at its trust time",
         "SELECT state || '|' || revoked_at FROM ondova_trusted_devices_legacy_v8 WHERE trust_id = 't-live'",
         "revoked|trusted-at-t-live"},
        {"revoked device keeps its revoked_at",
         "SELECT state || '|' || revoked_at FROM ondova_trusted_devices_legacy_v8 WHERE trust_id = 't-old'",
         "revoked|revoked-earlier"},
        {"open session revoked at issue",
         "SELECT revoked_at FROM ondova_device_sessions_legacy_v8 WHERE session_id = 's-open'", "issued-open"},
        {"closed session kept",
         "SELECT revoked_at FROM ondova_device_sessions_legacy_v8 WHERE session_id = 's-closed'", "closed-at"},
        {"paired device revoked", "SELECT status FROM ondova_devices_legacy_v8 WHERE id = 'dev1'", "revoked"},
        {"cursor key", "SELECT source_key FROM ondova_account_quarantine WHERE source_table = 'ondova_continuity_cursors'",
         "v1:70686F6E65:73"},
        {"participant key in UTF-8 hex",
         "SELECT source_key FROM ondova_account_quarantine"
         " WHERE source_table = 'ondova_continuity_conversation_participants'",
         "v1:636F6E76:70C3A9"},
        {"session request key",
         "SELECT source_key FROM ondova_account_quarantine WHERE source_table = 'ondova_session_requests'",
         "v1:732D6F70656E:726571"},
        {"ledger key", "SELECT source_key FROM ondova_account_quarantine WHERE source_table = 'ondova_continuity_ledger'",
         "evt-1"},
        {"earlier quarantine row kept",
         "SELECT reason || '|' || quarantined_at FROM ondova_account_quarantine WHERE source_key = 'dev1'",
         "earlier|earlier-at"},
        {"reason of new rows",
         "SELECT group_concat(DISTINCT reason) FROM ondova_account_quarantine WHERE source_key <> 'dev1'", "legacy_owner_missing"},
        {"claim pending", "SELECT status FROM ondova_legacy_account_claims", "pending"},
    };
    for (const Check& check : checks) {
        SCOPED_TRACE(check.what);
        EXPECT_EQ(text(check.sql), check.expected);
    }

    // One quarantine row per pre-existing row of the moved tables.
    std::int64_t legacy_rows = 0;
    for (const std::string& table : MOVED_TABLES) legacy_rows += count("SELECT COUNT(*) FROM " + table + "_legacy_v8");
    EXPECT_EQ(legacy_rows, 14);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_account_quarantine"), legacy_rows);
    // No row was copied into an account-scoped table.
    for (const std::string& table : MOVED_TABLES) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + table), 0);
    }
}

TEST_F(OndovaSchema, FailedVersion8RollsBackWhole) {
    struct Case {
        const char* what;
        const char* breaks;  // SQL run before version 8
        const char* repairs;
        const char* error_contains;
    };
    const Case cases[] = {
        // The last table moved collides: every earlier statement had already run.
        {"legacy table exists", "CREATE TABLE ondova_sync_state_legacy_v8 (x)", "DROP TABLE ondova_sync_state_legacy_v8",
         "there is already another table or index with this name: ondova_sync_state_legacy_v8"},
        {"account_state missing", "ALTER TABLE account_state RENAME TO account_state_aside",
         "ALTER TABLE account_state_aside RENAME TO account_state", "no such table: account_state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        migrate_to_v7();
        exec("INSERT INTO ondova_devices (id, label, platform, status) VALUES ('dev1', 'l', 'android', 'paired')");
        exec("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at)"
             " VALUES ('default', 'signed_in', 42, '', 1, 'u')");
        exec(c.breaks);
        const auto before = schema_snapshot();

        MinimalAtRest at_rest;
        auto result = apply(*m_db, &at_rest);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind("Unable to apply Ondova migration 8 (account_authority): ", 0), 0u)
            << result.error();
        EXPECT_NE(result.error().find(c.error_contains), std::string::npos) << result.error();

        EXPECT_EQ(schema_snapshot(), before);
        EXPECT_EQ(ledger_versions(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(text("SELECT status FROM ondova_devices WHERE id = 'dev1'"), "paired");
        EXPECT_FALSE(table_exists("ondova_account_quarantine"));
        EXPECT_FALSE(table_exists("ondova_legacy_account_claims"));
        EXPECT_TRUE(m_db->is_autocommit());

        // A later start retries version 8 once the cause is gone.
        exec(c.repairs);
        auto retried = apply(*m_db, &at_rest);
        ASSERT_TRUE(retried) << retried.error();
        EXPECT_EQ(text("SELECT status FROM ondova_devices_legacy_v8 WHERE id = 'dev1'"), "revoked");
        EXPECT_EQ(text("SELECT active_account_ref FROM ondova_account_authority"), "account.42");
    }
}

}  // namespace schema_test
}  // namespace talix::ondova::migrations::testing
