// Shared fixture of the at-rest migration tests: one private gnome-keyring for
// the whole program, and per test a workspace database file migrated through
// version 6 and filled with plaintext continuity rows (every sealed column and
// every legacy projection column holds text containing PLAINTEXT_MARKER), plus
// the checks that prove those rows were sealed without loss. Main test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ondova/at_rest/backfill.h"
#include "ondova/at_rest/migration.h"
#include "ondova/at_rest/verification.h"
#include "ondova/counting_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace talix::ondova::at_rest_testing {

inline constexpr std::string_view PLAINTEXT_MARKER = "PLAINMARK";

class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto session = talix::test::KeyringSession::start();
        ASSERT_TRUE(session.has_value()) << session.error();
        s_session = std::move(*session);
    }
    void TearDown() override { s_session.reset(); }
    static talix::test::KeyringSession& session() { return *s_session; }

private:
    static inline std::unique_ptr<talix::test::KeyringSession> s_session;
};

inline ::testing::Environment* const KEYRING_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

using CountingKeyStore = key_counting::CountingKeys;

// Plaintext continuity data as a workspace from before the at-rest migration
// holds it.
inline constexpr std::string_view PLAINTEXT_ROWS = R"sql(
INSERT INTO ondova_continuity_ledger (event_id, source_device_id, source_runtime_id, origin_product, stream_id,
  stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, operation, revision,
  tombstone, correlation_id, causation_id, payload_json, content_hash, signature_algorithm, signature_key_id,
  signature_value, envelope_json, received_at) VALUES
 ('evt-1', 'device.phone', 'rt', 'phone', 'stream-a', 1, 'w', 0, 'n', '2026-01-01T00:00:01Z', 'ent-msg-1',
  'conversations.messages', 'message.created', 2, 0, 'c', 'c',
  '{"data":{"messageId":"msg-1","text":"PLAINMARK ledger payload"}}', 'h', 'ed25519', 'k', 's',
  '{"envelope":"PLAINMARK ledger envelope"}', '2026-01-01T00:00:01Z'),
 ('evt-2', 'device.phone', 'rt', 'phone', 'stream-a', 2, 'w', 0, 'n', '2026-01-01T00:00:02Z', 'ent-conv-1',
  'conversations.messages', 'conversation.created', 1, 0, 'c', 'c',
  '{"data":{"conversationId":"conv-1","participants":["p-1",{"agentId":"agent-2","contactId":"x"}]}}', 'h',
  'ed25519', 'k', 's', '{"envelope":"PLAINMARK second"}', '2026-01-01T00:00:02Z');
INSERT INTO ondova_continuity_entities (entity_id, domain, event_id, revision, tombstone, hlc_wall_time, hlc_counter,
  origin_device_id, payload_json, updated_at) VALUES
 ('ent-msg-1', 'conversations.messages', 'evt-1', 2, 0, 'w', 0, 'device.phone', '{"body":"PLAINMARK entity"}',
  '2026-01-01T00:00:01Z');
INSERT INTO ondova_continuity_messages (message_id, conversation_id, text, attachment_ids_json, stream_sequence,
  occurred_at, metadata_json, revision, updated_at) VALUES
 ('msg-1', 'conv-1', 'PLAINMARK hello', '["att-1"]', 1, '2026-01-01T00:00:01Z', '{"meta":"PLAINMARK meta"}', 2,
  '2026-01-01T00:00:01Z');
INSERT INTO ondova_continuity_conversations (conversation_id, entity_id, metadata_json, revision, updated_at) VALUES
 ('conv-1', 'ent-conv-1', '{"title":"PLAINMARK conversation"}', 1, '2026-01-01T00:00:02Z');
INSERT INTO ondova_continuity_conversation_participants (conversation_id, participant_id, participant_json,
  updated_at) VALUES
 ('conv-1', 'p-1', '{"role":"PLAINMARK owner"}', '2026-01-01T00:00:02Z'),
 ('conv-1', 'agent-2', '{"role":"PLAINMARK agent"}', '2026-01-01T00:00:02Z');
INSERT INTO ondova_continuity_contacts_agents (entity_id, kind, display_name, profile_json, revision, updated_at)
 VALUES ('contact-1', 'contact', 'PLAINMARK Alice', '{"email":"PLAINMARK@example.org"}', 1, '2026-01-01T00:00:00Z');
INSERT INTO ondova_continuity_receipts (receipt_id, request_id, device_id, kind, status, receipt_json, created_at)
 VALUES ('rcpt-1', 'req-1', 'device.phone', 'receipt.desktop-outbox', 'ok', '{"note":"PLAINMARK receipt"}', 'x');
INSERT INTO ondova_continuity_idempotency (trusted_device_id, idempotency_key, request_hash, receipt_json,
  created_at) VALUES ('device.phone', 'key-1', 'h', '{"note":"PLAINMARK idempotency"}', 'x');
INSERT INTO ondova_continuity_conflicts (conflict_id, entity_id, revision, candidate_event_ids_json, rule,
  detail_json, created_at) VALUES ('conflict-1', 'ent-msg-1', 3, '[]', 'lww', '{"why":"PLAINMARK conflict"}', 'x');
INSERT INTO ondova_continuity_blob_manifests (blob_id, sha256, byte_length, chunk_count, file_name, encryption_json,
  manifest_json, created_at, updated_at) VALUES
 ('blob-1', 'aa', 1, 1, 'PLAINMARK.txt', NULL, '{"chunks":1}', 'x', 'x'),
 ('blob-2', 'bb', 1, 1, NULL, '{"alg":"PLAINMARK"}', '{"chunks":2}', 'x', 'x');
)sql";

class AtRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("ondova-at-rest");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_db_path = m_dir->file("talix.db");
        auto db = open_connection();
        ASSERT_TRUE(db.has_value()) << db.error();
        m_db.emplace(std::move(*db));
        // The core account table the schema reads, with a signed-in account
        // so that version 8 makes it the active one.
        auto core = m_db->exec(
            "CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id INTEGER, email TEXT,"
            " display_name TEXT, access_source TEXT, session_credential_id TEXT, message TEXT NOT NULL,"
            " signed_in INTEGER NOT NULL, updated_at TEXT NOT NULL);"
            "INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at)"
            " VALUES ('default', 'signed_in', 42, '', 1, '2026-01-01T00:00:00Z');");
        ASSERT_TRUE(core.has_value()) << core.error();
        auto staged = migrations::create_ledger(*m_db);
        if (staged) staged = migrations::apply_all(*m_db, migrations::MIGRATIONS.first(6));
        ASSERT_TRUE(staged.has_value()) << staged.error();
    }

    Result<storage::Connection> open_connection() {
        auto db = TRY(storage::Connection::open(m_db_path));
        TRY(db.apply_recipe());
        return db;
    }

    void plant_plaintext() {
        auto planted = m_db->exec(PLAINTEXT_ROWS);
        ASSERT_TRUE(planted.has_value()) << planted.error();
    }

    // The version 7 step as the runner calls it (versions 1 to 6 are in place).
    Result<void> run_v7() {
        const auto* entry = migrations::find_migration(migrations::AT_REST_CRYPTO_VERSION);
        return m_migration.migrate(*m_db, *entry, migrations::current_checksum(*entry));
    }

    std::int64_t count(std::string_view sql) {
        auto n = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(n.has_value()) << n.error();
        return n && *n ? **n : -1;
    }
    std::optional<std::string> text(std::string_view sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_optional_text(0); });
        EXPECT_TRUE(value.has_value()) << value.error();
        if (!value || !value->has_value()) return std::nullopt;
        return **value;
    }

    // Opens the v2 value of `sql`'s single column under the binding.
    std::string open_value(std::string_view sql, crypto::ContinuityFieldBinding binding) {
        const auto stored = text(sql);
        EXPECT_TRUE(stored.has_value()) << sql;
        if (!stored) return {};
        EXPECT_TRUE(stored->starts_with(crypto::FIELD_V2_PREFIX)) << sql;
        auto bytes = crypto::reveal_unbound_for_migration_with_store(*m_db, m_store, binding, *stored);
        EXPECT_TRUE(bytes.has_value()) << sql << ": " << (bytes ? "" : bytes.error());
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string{};
    }

    static crypto::ContinuityFieldBinding binding(std::int64_t revision, std::string entity_id,
                                                  std::string entity_type, std::string field, std::string device) {
        crypto::ContinuityFieldBinding b;
        b.revision = revision;
        b.entity_id = std::move(entity_id);
        b.entity_type = std::move(entity_type);
        b.field = std::move(field);
        b.source_device_id = std::move(device);
        return b;
    }

    // Every planted value is sealed, opens to what was planted (folded
    // columns included) and nothing of it is left in plaintext, neither in
    // the tables nor anywhere in the database file or its log.
    void expect_sealed_without_loss() {
        using nlohmann::json;
        EXPECT_EQ(open_value("SELECT payload_json FROM ondova_continuity_ledger WHERE event_id = 'evt-1'",
                             binding(2, "evt-1", "conversations.messages", "payload", "device.phone")),
                  R"({"data":{"messageId":"msg-1","text":"PLAINMARK ledger payload"}})");
        EXPECT_EQ(open_value("SELECT envelope_json FROM ondova_continuity_ledger WHERE event_id = 'evt-2'",
                             binding(1, "evt-2", "conversations.messages", "envelope", "device.phone")),
                  R"({"envelope":"PLAINMARK second"})");
        EXPECT_EQ(open_value("SELECT payload_json FROM ondova_continuity_entities",
                             binding(2, "ent-msg-1", "conversations.messages", "payload", "device.phone")),
                  R"({"body":"PLAINMARK entity"})");
        EXPECT_EQ(json::parse(open_value("SELECT protected_json FROM ondova_continuity_messages",
                                         binding(2, "msg-1", "projection.message", "data", "device.phone"))),
                  json::parse(R"({"attachmentIds":["att-1"],"meta":"PLAINMARK meta","text":"PLAINMARK hello"})"));
        EXPECT_EQ(json::parse(open_value("SELECT protected_json FROM ondova_continuity_contacts_agents",
                                         binding(1, "contact-1", "projection.contact-agent", "data",
                                                 "device.talix.local"))),
                  json::parse(R"({"displayName":"PLAINMARK Alice","email":"PLAINMARK@example.org"})"));
        EXPECT_EQ(open_value("SELECT protected_json FROM ondova_continuity_conversation_participants WHERE "
                             "participant_id = 'agent-2'",
                             binding(1, "conv-1:agent-2", "projection.participant", "data", "device.phone")),
                  R"({"role":"PLAINMARK agent"})");
        EXPECT_EQ(open_value("SELECT receipt_json FROM ondova_continuity_receipts",
                             binding(1, "rcpt-1", "receipt.receipt.desktop-outbox", "receipt", "device.phone")),
                  R"({"note":"PLAINMARK receipt"})");
        EXPECT_EQ(open_value("SELECT receipt_json FROM ondova_continuity_idempotency",
                             binding(1, "device.phone:key-1", "idempotency.receipt", "receipt", "device.phone")),
                  R"({"note":"PLAINMARK idempotency"})");
        EXPECT_EQ(open_value("SELECT detail_json FROM ondova_continuity_conflicts",
                             binding(3, "conflict-1", "conflict", "detail", "device.talix.local")),
                  R"({"why":"PLAINMARK conflict"})");
        EXPECT_EQ(open_value("SELECT manifest_json FROM ondova_continuity_blob_manifests WHERE blob_id = 'blob-1'",
                             binding(1, "blob-1", "blob.manifest", "manifest", "device.talix.local")),
                  R"({"chunks":1,"fileName":"PLAINMARK.txt"})");
        EXPECT_EQ(open_value("SELECT encryption_json FROM ondova_continuity_blob_manifests WHERE blob_id = 'blob-2'",
                             binding(1, "blob-2", "blob.manifest", "encryption", "device.talix.local")),
                  R"({"alg":"PLAINMARK"})");

        // Provenance: from the events where one produced the row, else the defaults.
        EXPECT_EQ(text("SELECT source_entity_id || '|' || origin_device_id FROM ondova_continuity_messages"),
                  "ent-msg-1|device.phone");
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conversation_participants WHERE source_entity_id = "
                        "'ent-conv-1' AND origin_device_id = 'device.phone'"),
                  2);
        EXPECT_EQ(text("SELECT source_entity_id || '|' || origin_device_id FROM ondova_continuity_contacts_agents"),
                  "contact-1|device.talix.local");

        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_blob_manifests WHERE encryption_json IS NULL"), 1);
        auto unscrubbed = crypto::count_unscrubbed_projection_fields(*m_db);
        ASSERT_TRUE(unscrubbed.has_value()) << unscrubbed.error();
        EXPECT_EQ(*unscrubbed, 0);

        // No plaintext copy anywhere on disk: not in live rows, freed pages or the log.
        for (const std::string suffix : {"", "-wal"}) {
            auto bytes = talix::test::read_text_file(m_db_path + suffix);
            if (!bytes) continue;  // no log file left is fine
            EXPECT_EQ(bytes->find(PLAINTEXT_MARKER), std::string::npos) << "plaintext left in talix.db" << suffix;
        }
    }

    storage::Connection& db() { return *m_db; }
    const std::string& db_path() const { return m_db_path; }

    crypto::OsContinuityKeyStore m_store;
    migrations::ContinuityAtRestCryptoMigration m_migration{m_store};

private:
    std::optional<talix::test::TempDir> m_dir;
    std::string m_db_path;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::ondova::at_rest_testing
