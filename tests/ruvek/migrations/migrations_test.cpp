// The assistant's migration run on real database files (write-ahead log)
// with a real keyring: the frozen schema texts, the ledger's refusals, the
// account binding of version 4, legacy fixtures written with the sqlite3
// program, the legacy claim, crashes between steps and two processes racing
// a first run.
#include <gtest/gtest.h>

#include <map>

#include "ondova/crypto/fixture.h"
#include "ondova/crypto/os_key_store.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/migrations/account_binding.h"
#include "ruvek/migrations/ledger.h"
#include "ruvek/migrations/legacy_claim.h"
#include "ruvek/migrations/run.h"
#include "ruvek/migrations/schema.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::migrations {
namespace migrations_test {

using ondova::crypto::testing_support::ContinuityCryptoTest;
using ondova::crypto::testing_support::CountingKeyStore;

class RuvekMigrationsTest : public ContinuityCryptoTest {
protected:
    ondova::crypto::OsContinuityKeyStore m_os;
    CountingKeyStore m_keys{m_os};
    std::unique_ptr<cipher::TalixRuvekFieldCipher> m_cipher;

    void SetUp() override {
        ContinuityCryptoTest::SetUp();
        m_cipher = std::make_unique<cipher::TalixRuvekFieldCipher>(db_path(), m_keys);
    }

    Result<void> migrate(bool account_bound = true) {
        return apply_with_account_crypto_failpoint(db(), account_bound, m_keys);
    }

    // Writes a legacy fixture the way an older program left it, through the
    // sqlite3 program rather than this code.
    void sqlite3(const std::string& sql) {
        auto ran = talix::test::run_command({"sqlite3", db_path(), sql}, std::chrono::seconds(60));
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_EQ(ran->exit_code, 0) << ran->output;
    }

    void first_layout() {
        ASSERT_TRUE(ensure_ledger(db()));
        for (int v = 1; v <= 3; ++v) ASSERT_TRUE(apply_regular_migration(db(), v, schema_text(v)));
    }

    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        EXPECT_TRUE(v && *v) << sql;
        return v && *v ? **v : "";
    }

    // A value as the first sealed layout wrote it: continuity v2, no account.
    std::string legacy_v2(const cipher::RuvekCipherContext& context, std::string_view plaintext) {
        auto binding = cipher::field_binding(context);
        binding.account_ref.reset();
        auto protected_text = ondova::crypto::protect_unbound_legacy_v2_with_store(db(), m_keys, binding, plaintext);
        EXPECT_TRUE(protected_text) << protected_text.error();
        return cipher::write_sealed_field({.account_ref = std::nullopt,
                                           .algorithm = std::string(cipher::SEALED_ALGORITHM_V2),
                                           .key_id = std::string(cipher::SEALED_KEY_ID),
                                           .nonce = std::string(cipher::SEALED_NONCE),
                                           .ciphertext = protected_text.value_or("")})
            .value();
    }

    // Two processes running the same command at once; both must succeed.
    static void run_twice_at_once(const std::vector<std::string>& argv) {
        std::vector<talix::test::ChildProcess> children;
        for (int i = 0; i < 2; ++i) {
            talix::test::SpawnOptions options;
            options.argv = argv;
            auto child = talix::test::ChildProcess::spawn(options);
            ASSERT_TRUE(child) << child.error();
            children.push_back(std::move(*child));
        }
        for (auto& child : children) {
            auto status = child.wait_exit(std::chrono::seconds(120));
            ASSERT_TRUE(status) << status.error();
            EXPECT_EQ(*status, 0) << talix::test::describe_wait_status(*status);
        }
    }

    std::int64_t total_changes() {
        return count("SELECT total_changes()");
    }
};

TEST_F(RuvekMigrationsTest, SchemaTextsKeepTheirGoldenChecksums) {
    const std::map<int, std::string> golden = {
        {1, "511060e30596fa6cea83b1b5e26d4b2b4738b7e12b2b14911fdff606796fd8c0"},
        {2, "9b8325aabb0c2fdc439c2e31d0f690eaea695446ab9bef378373773d83898110"},
        {3, "3bc5bf8889ea01087dfc67b1b8ee9e063426a39656da2517d278057c567149fc"},
        {4, "30ed0e442a323e537104ca11f94e4277ebfef937f85acbdfc95dd8722ee92cda"},
        {5, "622347c0ca15e704a8b4c879fd41e746faa63a712e11c186de544bfc052d8c8d"},
        {6, "c71d7af643495c7e12756acbac28427a6726843733bdba69428cc10bb485dcb4"},
        {7, "3cc8aefa70da32517480df4f0b0dacaf3e489688da32d1a505d20fa07891ca63"},
        {8, "f5f6f7be3776c7a503c0fb7d51849bd18f389b81ac72d7503409f44d3f155626"},
        {9, "3163db1db67be85a296979cf323a9f7d489abdfad219ac006efe7501189af4f5"},
        {10, "f371af3e717c85850fb3ac7f8c5608f3f9e363f8e0e195e69e64f6f10e61a98f"},
        {11, "958c98e94e9839bab10eb8afedffc9ce8592280e7a0dfe683895b07bc799d186"},
        {12, "f029208af71ea0aa68437ebf026edf063084e6a88e831be61728296e0360dceb"},
        {13, "02e461ffca70783f4f2d2e784e45a4944f3af032e5708a53c0c826add7e0e079"},
        {14, "71068d912fd53415b5b81d0161fddcfb8843a9467282f276f9ae0b39f9c409da"},
        {15, "7e83a9f9ac1e021785a409ee3aa0e8408eab06f486d64508eab2529b6b0a1a15"},
        {16, "6bb2da5f9db1b136fe346d0a76007a4b08fc9d73b94da2f86534dff9adc0b9de"},
        {17, "4088a9b702e5c54c6baa450d64e3c9ad73f06473b119041e0fb3623f972c30a4"},
        {18, "e75843833d6ac615ef9d84c9f85e8d52298a2c11f5804cfef1dd8e024e7a949b"},
        {19, "fa4282aa73ac65492bfacc9e36709cebdb2dae9b951759eab2569b088a7e774a"},
    };
    for (const auto& [version, checksum] : golden) {
        SCOPED_TRACE(version);
        EXPECT_EQ(sha256(schema_text(version)), checksum);
    }
    EXPECT_NE(std::string(EARLIER_V4_CHECKSUM), sha256(schema_text(4)));
}

TEST_F(RuvekMigrationsTest, EmptyDatabaseReachesTheLatestVersionAndASecondRunChangesNothing) {
    ASSERT_TRUE(migrate());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_schema_migrations"), static_cast<std::int64_t>(SCHEMA_VERSIONS.size()));
    for (const SchemaVersion& step : SCHEMA_VERSIONS) {
        EXPECT_EQ(text("SELECT checksum FROM ruvek_schema_migrations WHERE version = " + std::to_string(step.version)),
                  sha256(step.text));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_account_quarantine WHERE reason = 'legacy_owner_pending_authentication'"
                    " AND source_table || '/' || source_key IN ('ruvek_identity/ruvek', 'ruvek_runtime_settings/default',"
                    " 'ruvek_tool_permissions/memory.read', 'ruvek_tool_permissions/dizido.dispatch',"
                    " 'ruvek_tool_permissions/openclaw.dispatch', 'ruvek_tool_permissions/codex.dispatch')"),
              6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_account_quarantine"), 6);
    EXPECT_EQ(count("SELECT resealed_field_count * 100 + quarantined_row_count FROM ruvek_account_crypto_binding_state"
                    " WHERE phase = 'complete'"),
              6);
    // Only defaults were staged, so there is nothing to claim.
    EXPECT_EQ(text("SELECT status FROM ruvek_legacy_account_claims"), "no_data");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('ruvek_provider_models') WHERE name IN ('origin', 'rank')"),
              2);
    EXPECT_TRUE(db().is_autocommit());

    const std::int64_t before = total_changes();
    ASSERT_TRUE(migrate());
    EXPECT_EQ(total_changes(), before);
}

TEST_F(RuvekMigrationsTest, VersionElevenKeepsStagedApprovalsAndAdmitsTheirClaim) {
    ASSERT_TRUE(migrate());
    // A database left at version 10: the approvals table of version 6 with
    // a pending and an expired approval of one run.
    const std::string o = "account.3";
    ASSERT_TRUE(db().exec("DROP TABLE ruvek_tool_approvals;"
                          " DELETE FROM ruvek_schema_migrations WHERE version BETWEEN 11 AND 13"));
    ASSERT_TRUE(db().exec(std::string(schema_text(6))));
    const auto seal = [&](const char* kind, const char* id, const char* field) {
        auto sealed = cipher::seal_field(*m_cipher, cipher::RuvekCipherContext::make(o, kind, id, field), "{}");
        EXPECT_TRUE(sealed) << sealed.error();
        return sealed.value_or("");
    };
    ASSERT_TRUE(db().execute("INSERT INTO ruvek_conversations VALUES (?1, 'c1', '[sealed]', 'open', 't', 't', ?2)", o,
                             seal("conversation", "c1", "title")));
    ASSERT_TRUE(db().execute(
        "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role, content, status,"
        " created_at, provider_order, payload_ciphertext) VALUES (?1, 'm1', 'c1', 'user', '', 'completed', 't', 10,"
        " ?2)",
        o, seal("message", "m1", "payload")));
    ASSERT_TRUE(db().execute(
        "INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, model,"
        " status, created_at, updated_at, history_cutoff_message_id, error_message_ciphertext) VALUES (?1, 'r1',"
        " 'c1', 'm1', 1, 'm', 'requires_action', 't', 't', 'm1', ?2)",
        o, seal("run", "r1", "errorMessage")));
    for (const char* call : {"tc1", "tc2"}) {
        ASSERT_TRUE(db().execute(
            "INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, tool_id, arguments_json, status,"
            " requested_at, payload_ciphertext) VALUES (?1, ?2, 'r1', 't', '{}', 'blocked', 't', ?3)",
            o, std::string(call), seal("toolCall", call, "payload")));
    }
    const std::string p1 = seal("toolApproval", "a1", "preview");
    const std::string p2 = seal("toolApproval", "a2", "preview");
    ASSERT_TRUE(db().execute("INSERT INTO ruvek_tool_approvals VALUES (?1, 'a1', 'r1', 'tc1', 't', 'pending', ?2, 't',"
                             " NULL), (?1, 'a2', 'r1', 'tc2', 't', 'expired', ?3, 't', 't')",
                             o, p1, p2));
    auto refused = db().exec("UPDATE ruvek_tool_approvals SET status = 'executing' WHERE approval_id = 'a1'");
    ASSERT_FALSE(refused);

    const auto upgraded = migrate();
    ASSERT_TRUE(upgraded) << upgraded.error();
    EXPECT_EQ(text("SELECT checksum FROM ruvek_schema_migrations WHERE version = 11"), sha256(schema_text(11)));
    EXPECT_EQ(text("SELECT group_concat(row, ',') FROM (SELECT approval_id || ':' || status AS row"
                   " FROM ruvek_tool_approvals ORDER BY approval_id)"),
              "a1:pending,a2:expired");
    EXPECT_EQ(text("SELECT preview_ciphertext FROM ruvek_tool_approvals WHERE approval_id = 'a2'"), p2);
    EXPECT_TRUE(db().exec("UPDATE ruvek_tool_approvals SET status = 'executing' WHERE approval_id = 'a1'"));
    EXPECT_FALSE(db().exec("UPDATE ruvek_tool_approvals SET status = 'running' WHERE approval_id = 'a1'"));
    // Version 12: an effect cut short by the end of its process ends failed.
    EXPECT_EQ(text("SELECT checksum FROM ruvek_schema_migrations WHERE version = 12"), sha256(schema_text(12)));
    EXPECT_TRUE(db().exec("UPDATE ruvek_tool_approvals SET status = 'failed' WHERE approval_id = 'a1'"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_ruvek_tool_approvals_owner_status'"), 1);
    // The rebuilt table still goes with its run.
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_tool_calls; DELETE FROM ruvek_runs"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_approvals"), 0);
}

// Version 22: an account's settings and conversations from before there was
// knowledge read as using none, and a conversation's knowledge goes with it.
TEST_F(RuvekMigrationsTest, VersionTwentyTwoLeavesKnowledgeOffForWhatWasThere) {
    ASSERT_TRUE(migrate());
    const std::string o = "account.3";
    ASSERT_TRUE(db().exec("DROP TABLE ruvek_conversation_knowledge;"
                          " ALTER TABLE ruvek_runtime_settings DROP COLUMN knowledge_notes;"
                          " ALTER TABLE ruvek_runtime_settings DROP COLUMN knowledge_folder_ids;"
                          " DELETE FROM ruvek_schema_migrations WHERE version = 22"));
    ASSERT_TRUE(db().execute("INSERT INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages,"
                             " updated_at) VALUES (?1, 'default', 'm', 24, 't')",
                             o));
    auto sealed = cipher::seal_field(*m_cipher, cipher::RuvekCipherContext::make(o, "conversation", "c1", "title"), "{}");
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(db().execute("INSERT INTO ruvek_conversations VALUES (?1, 'c1', '[sealed]', 'open', 't', 't', ?2)", o,
                             *sealed));

    const auto upgraded = migrate();
    ASSERT_TRUE(upgraded) << upgraded.error();
    EXPECT_EQ(text("SELECT checksum FROM ruvek_schema_migrations WHERE version = 22"), sha256(schema_text(22)));
    EXPECT_EQ(text("SELECT knowledge_notes || ' ' || knowledge_folder_ids FROM ruvek_runtime_settings"), "0 []");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_knowledge"), 0);
    // Only a list of ids and an on or off are kept.
    EXPECT_FALSE(db().exec("UPDATE ruvek_runtime_settings SET knowledge_folder_ids = '{}'"));
    EXPECT_FALSE(db().exec("UPDATE ruvek_runtime_settings SET knowledge_notes = 2"));
    ASSERT_TRUE(db().execute("INSERT INTO ruvek_conversation_knowledge VALUES (?1, 'c1', 1, '[\"folder.a\"]', 't')", o));
    EXPECT_FALSE(db().execute("INSERT INTO ruvek_conversation_knowledge VALUES (?1, 'c2', 1, '[]', 't')", o));
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_conversations"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_knowledge"), 0);
}

TEST_F(RuvekMigrationsTest, LedgerRefusesDriftAndAMissingBindingState) {
    ASSERT_TRUE(migrate());
    struct Case {
        const char* name;
        std::string damage;
        std::string repair;
        std::string sentence;
    };
    const Case cases[] = {
        {"drift of version 7 with 8 to 10 missing",
         "UPDATE ruvek_schema_migrations SET checksum = '" + std::string(64, 'a') + "' WHERE version = 7;"
         "DELETE FROM ruvek_schema_migrations WHERE version > 7",
         "", "Ruvek migration checksum drift for version 7"},
        {"drift of version 4", "UPDATE ruvek_schema_migrations SET checksum = '" + std::string(64, 'b') +
                                   "' WHERE version = 4",
         "", "Ruvek migration checksum drift for version 4"},
        {"binding state deleted", "DELETE FROM ruvek_account_crypto_binding_state", "",
         "Ruvek account-bound crypto migration state is incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh_dir = talix::test::TempDir::create("ruvek-ledger");
        ASSERT_TRUE(fresh_dir);
        auto copy = storage::Connection::open(fresh_dir->file("talix.db"));
        ASSERT_TRUE(copy && copy->apply_recipe());
        ASSERT_TRUE(copy->exec(ondova::crypto::testing_support::KEY_REGISTRY_SQL));
        ASSERT_TRUE(apply_with_account_crypto_failpoint(*copy, true, m_keys));
        ASSERT_TRUE(copy->exec(c.damage));
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto again = apply_with_account_crypto_failpoint(*copy, true, m_keys);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), c.sentence);
            EXPECT_TRUE(copy->is_autocommit());
        }
    }
}

TEST_F(RuvekMigrationsTest, TheEarlierVersionFourTextIsAcceptedAndSendsTheClaimToRepair) {
    ASSERT_TRUE(migrate());
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_legacy_account_claims; UPDATE ruvek_schema_migrations SET checksum = '" +
                          std::string(EARLIER_V4_CHECKSUM) + "' WHERE version = 4"));
    ASSERT_TRUE(migrate());
    EXPECT_EQ(text("SELECT status FROM ruvek_legacy_account_claims"), "repair_required");
    EXPECT_EQ(text("SELECT checksum FROM ruvek_schema_migrations WHERE version = 4"), EARLIER_V4_CHECKSUM);
}

TEST_F(RuvekMigrationsTest, VersionTwoReconcilesRequestIdsAndVersionThreeOrdersMessages) {
    ASSERT_TRUE(ensure_ledger(db()));
    ASSERT_TRUE(apply_regular_migration(db(), 1, schema_text(1)));
    sqlite3(
        "INSERT INTO ruvek_conversations VALUES ('c1', 't', 'open', 'x', 'x');"
        "INSERT INTO ruvek_messages (message_id, conversation_id, request_id, role, content, status, created_at)"
        " VALUES ('m-b', 'c1', 'req', 'user', 'a', 'completed', 'x'), ('m-a', 'c1', 'req', 'user', 'b', 'completed', 'x'),"
        " ('m-c', 'c1', 'req', 'user', 'c', 'completed', 'x');"
        "INSERT INTO ruvek_runs (run_id, conversation_id, requester_message_id, attempt, model, status, created_at,"
        " updated_at) VALUES ('r1', 'c1', 'm-a', 1, 'm', 'completed', 'x', 'x');");
    ASSERT_TRUE(apply_regular_migration(db(), 2, schema_text(2)));
    EXPECT_EQ(text("SELECT group_concat(message_id || '=' || IFNULL(request_id, '-'), ',') FROM"
                   " (SELECT * FROM ruvek_messages ORDER BY rowid)"),
              "m-b=req,m-a=-,m-c=-");
    EXPECT_EQ(text("SELECT group_concat(duplicate_message_id || '>' || canonical_message_id, ',') FROM"
                   " (SELECT * FROM ruvek_request_id_reconciliations ORDER BY duplicate_message_id)"),
              "m-a>m-b,m-c>m-b");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_legacy_memory_documents"), 0);
    ASSERT_TRUE(apply_regular_migration(db(), 3, schema_text(3)));
    EXPECT_EQ(text("SELECT group_concat(provider_order, ',') FROM (SELECT * FROM ruvek_messages ORDER BY rowid)"),
              "10,20,30");
    EXPECT_EQ(text("SELECT history_cutoff_message_id FROM ruvek_runs"), "m-a");
}

TEST_F(RuvekMigrationsTest, AFailingVersionLeavesEarlierVersionsRecordedAndItselfRolledBack) {
    // A table of that name with other columns makes version 5's index fail.
    ASSERT_TRUE(db().exec("CREATE TABLE ruvek_provider_models (owner_account_ref TEXT)"));
    auto run = migrate();
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().starts_with("Unable to apply Ruvek migration 5: ")) << run.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_schema_migrations"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_ruvek_provider_models_owner'"), 0);
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(RuvekMigrationsTest, OwnedEarlierTablesAreCopiedAndTheirSealedValuesBoundToTheirOwners) {
    first_layout();
    std::string owner_columns;
    for (const char* table : {"ruvek_identity", "ruvek_runtime_settings", "ruvek_tool_permissions", "ruvek_conversations",
                              "ruvek_messages", "ruvek_runs", "ruvek_tool_calls", "ruvek_receipts",
                              "ruvek_legacy_memory_documents", "ruvek_request_id_reconciliations",
                              "ruvek_provider_history_repairs"}) {
        owner_columns += "ALTER TABLE " + std::string(table) + " ADD COLUMN owner_account_ref TEXT;";
    }
    const auto title = cipher::RuvekCipherContext::make("account.5", "conversation", "c1", "title");
    const auto payload = cipher::RuvekCipherContext::make("account.5", "message", "m1", "payload");
    const std::string sealed_title = legacy_v2(title, "Quarterly taxes");
    const std::string sealed_payload = legacy_v2(payload, R"({"content":"my IBAN"})");
    sqlite3(owner_columns +
            "DELETE FROM ruvek_identity; DELETE FROM ruvek_runtime_settings; DELETE FROM ruvek_tool_permissions;"
            "INSERT INTO ruvek_conversations VALUES ('c1', '[sealed]', 'open', 'x', 'x', '" + sealed_title +
            "', 'account.5');"
            "INSERT INTO ruvek_conversations VALUES ('c2', 'stray', 'open', 'x', 'x', NULL, 'account.05');"
            "INSERT INTO ruvek_messages (message_id, conversation_id, role, content, status, created_at,"
            " payload_ciphertext, provider_order, owner_account_ref) VALUES ('m1', 'c1', 'user', '[sealed]',"
            " 'completed', 'x', '" + sealed_payload + "', 10, 'account.5'),"
            " ('m2', 'c1', 'user', 'lost', 'completed', 'x', NULL, 20, NULL);");
    ASSERT_TRUE(migrate());
    EXPECT_EQ(count("SELECT resealed_field_count FROM ruvek_account_crypto_binding_state"), 2);
    EXPECT_EQ(cipher::open_field(*m_cipher, title,
                                 text("SELECT title_ciphertext FROM ruvek_conversations WHERE conversation_id = 'c1'"))
                  .value(),
              "Quarterly taxes");
    EXPECT_EQ(cipher::open_field(*m_cipher, payload,
                                 text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 'm1'"))
                  .value(),
              R"({"content":"my IBAN"})");
    EXPECT_EQ(text("SELECT group_concat(source_table || '|' || source_key || '|' || reason, ',') FROM"
                   " (SELECT * FROM ruvek_account_quarantine ORDER BY source_table, source_key)"),
              "ruvek_conversations|account.05:c2|owner_or_relationship_invalid,"
              "ruvek_messages|[unowned]:m2|legacy_owner_missing");
    EXPECT_EQ(text("SELECT status FROM ruvek_legacy_account_claims"), "repair_required");
    // A later run re-authenticates every sealed value.
    ASSERT_TRUE(migrate());
    // The claim waiting for repair names itself but locks no account out:
    // staging imports nothing and leaves the set-aside rows where they are.
    for (const char* account : {"account.5", "account.9"}) {
        SCOPED_TRACE(account);
        auto staged = stage_legacy_claim_for_account(db(), m_keys, account);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_FALSE(*staged);
    }
    EXPECT_EQ(legacy_claim_repair_notice(db()).value(),
              std::optional<std::string>("Ruvek legacy data is preserved but requires explicit ownership repair"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages_legacy_v4"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_account_quarantine"), 2);
}

TEST_F(RuvekMigrationsTest, PreAccountRowsAreClaimedOnceByTheActiveAccount) {
    first_layout();
    const auto earlier = cipher::RuvekCipherContext::make("account.7", "message", "m2", "payload");
    const std::string sealed_payload = legacy_v2(earlier, R"({"content":"sealed before accounts"})");
    sqlite3(
        "CREATE TABLE ondova_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT, transition_state TEXT);"
        "INSERT INTO ondova_account_authority VALUES ('default', 'account.7', 'active');"
        "INSERT INTO ruvek_conversations VALUES ('c1', 'Trip', 'open', 'x', 'x', NULL);"
        "INSERT INTO ruvek_messages (message_id, conversation_id, run_id, role, content, status, created_at,"
        " payload_ciphertext, provider_order) VALUES"
        " ('m1', 'c1', 'r1', 'user', 'hello', 'completed', 'x', NULL, 10),"
        " ('m2', 'c1', 'r9', 'assistant', '[sealed]', 'completed', 'x', '" + sealed_payload + "', 20),"
        " ('m3', 'gone', NULL, 'user', 'orphan', 'completed', 'x', NULL, 30);"
        "INSERT INTO ruvek_runs (run_id, conversation_id, requester_message_id, attempt, model, status, created_at,"
        " updated_at, history_cutoff_message_id, retry_of_run_id) VALUES"
        " ('r1', 'c1', 'm1', 1, 'm', 'completed', 'x', 'x', 'm3', 'r8'),"
        " ('r2', 'c1', 'm3', 1, 'm', 'failed', 'x', 'x', 'm3', NULL);"
        "INSERT INTO ruvek_tool_calls (tool_call_id, run_id, tool_id, arguments_json, status, requested_at) VALUES"
        " ('t1', 'r1', 'memory.read', '{}', 'completed', 'x'), ('t2', 'r2', 'memory.read', '{}', 'completed', 'x');"
        "INSERT INTO ruvek_receipts (receipt_id, run_id, tool_call_id, kind, status, summary, created_at) VALUES"
        " ('x1', 'r2', 't2', 'tool', 'ok', 's', 'x');");
    ASSERT_TRUE(migrate());
    EXPECT_EQ(text("SELECT status || '|' || claimable_account_ref FROM ruvek_legacy_account_claims"), "pending|account.7");

    auto other = stage_legacy_claim_for_account(db(), m_keys, "account.8");
    ASSERT_TRUE(other) << other.error();
    EXPECT_FALSE(*other);
    auto refused = stage_legacy_claim_for_account(db(), m_keys, "account.007");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ruvek legacy claim requires canonical account authority");

    auto staged = stage_legacy_claim_for_account(db(), m_keys, "account.7");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(*staged);
    EXPECT_EQ(text("SELECT status FROM ruvek_legacy_account_claims"), "importing");
    EXPECT_EQ(text("SELECT group_concat(message_id || ':' || IFNULL(run_id, '-'), ',') FROM"
                   " (SELECT * FROM ruvek_messages WHERE owner_account_ref = 'account.7' ORDER BY message_id)"),
              "m1:r1,m2:-");
    EXPECT_EQ(text("SELECT run_id || ':' || history_cutoff_message_id || ':' || IFNULL(retry_of_run_id, '-') FROM"
                   " ruvek_runs WHERE owner_account_ref = 'account.7'"),
              "r1:m1:-");
    EXPECT_EQ(text("SELECT IFNULL(run_id, '-') || ':' || IFNULL(tool_call_id, '-') FROM ruvek_receipts"), "-:-");
    // The value sealed before accounts existed keeps its content, now bound.
    EXPECT_EQ(cipher::open_field(*m_cipher, earlier,
                                 text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 'm2'"))
                  .value(),
              R"({"content":"sealed before accounts"})");
    EXPECT_EQ(text("SELECT group_concat(source_table || '|' || source_key || '|' || reason, ',') FROM"
                   " (SELECT * FROM ruvek_account_quarantine WHERE reason LIKE 'relationship_%'"
                   " ORDER BY source_table, source_key)"),
              "ruvek_messages.relationship|m3|relationship_conversation_missing,"
              "ruvek_messages.run_relationship|m2|relationship_run_missing_or_cross_conversation,"
              "ruvek_receipts.relationship|x1|relationship_reference_removed,"
              "ruvek_runs.history_cutoff|r1|relationship_history_cutoff_repaired_to_requester,"
              "ruvek_runs.history_cutoff|r2|relationship_history_cutoff_repaired_to_requester,"
              "ruvek_runs.relationship|r2|relationship_conversation_or_requester_missing,"
              "ruvek_runs.retry|r1|relationship_retry_reference_removed,"
              "ruvek_tool_calls.relationship|t2|relationship_run_missing");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_account_quarantine WHERE reason = 'legacy_owner_pending_authentication'"),
              0);
    // While importing, a run checks only the owners of the new tables.
    ASSERT_TRUE(migrate());

    // The opening's sealing pass seals the claimed plain columns before the
    // claim completes; stand in for it here.
    for (const auto& [table, key, kind, field, column] :
         std::vector<std::array<std::string, 5>>{{"ruvek_identity", "id", "identity", "presentation", "presentation_ciphertext"},
                                                {"ruvek_conversations", "conversation_id", "conversation", "title", "title_ciphertext"},
                                                {"ruvek_messages", "message_id", "message", "payload", "payload_ciphertext"},
                                                {"ruvek_runs", "run_id", "run", "errorMessage", "error_message_ciphertext"},
                                                {"ruvek_tool_calls", "tool_call_id", "toolCall", "payload", "payload_ciphertext"},
                                                {"ruvek_receipts", "receipt_id", "receipt", "payload", "payload_ciphertext"}}) {
        auto ids = db().query_all("SELECT " + key + " FROM " + table + " WHERE " + column + " IS NULL",
                                  [](const storage::Statement& s) { return s.column_text(0); });
        ASSERT_TRUE(ids);
        for (const std::string& id : *ids) {
            auto sealed = cipher::seal_field(*m_cipher, cipher::RuvekCipherContext::make("account.7", kind, id, field), "{}");
            ASSERT_TRUE(sealed) << sealed.error();
            ASSERT_TRUE(db().execute("UPDATE " + table + " SET " + column + " = ?1 WHERE " + key + " = ?2", *sealed, id));
        }
    }
    ASSERT_TRUE(complete_legacy_claim_for_account(db(), m_keys, "account.8", true));
    auto completed = complete_legacy_claim_for_account(db(), m_keys, "account.7", true);
    ASSERT_TRUE(completed) << completed.error();
    const std::int64_t claimed = count(
        "SELECT (SELECT COUNT(*) FROM ruvek_identity) + (SELECT COUNT(*) FROM ruvek_runtime_settings) +"
        " (SELECT COUNT(*) FROM ruvek_tool_permissions) + (SELECT COUNT(*) FROM ruvek_conversations) +"
        " (SELECT COUNT(*) FROM ruvek_messages) + (SELECT COUNT(*) FROM ruvek_runs) + (SELECT COUNT(*) FROM ruvek_tool_calls)"
        " + (SELECT COUNT(*) FROM ruvek_receipts)");
    EXPECT_EQ(text("SELECT status || '|' || claimed_row_count || '|' || quarantined_relationship_count || '|' ||"
                   " receipt_hash FROM ruvek_legacy_account_claims"),
              "complete|" + std::to_string(claimed) + "|8|" + ruvek_legacy_claim_hash("account.7", claimed, 8));
    const std::string completed_at = text("SELECT completed_at FROM ruvek_legacy_account_claims");
    ASSERT_TRUE(complete_legacy_claim_for_account(db(), m_keys, "account.7", true));
    EXPECT_EQ(text("SELECT completed_at FROM ruvek_legacy_account_claims"), completed_at);
    auto staged_again = stage_legacy_claim_for_account(db(), m_keys, "account.7");
    ASSERT_TRUE(staged_again);
    EXPECT_FALSE(*staged_again);
    EXPECT_EQ(legacy_claim_repair_notice(db()).value(), std::nullopt);
    ASSERT_TRUE(migrate());
}

TEST_F(RuvekMigrationsTest, ClaimedConversationsReadAsOneLineAndTheAccountsOwnVersionsKeepTheirPlaces) {
    first_layout();
    sqlite3(
        "CREATE TABLE ondova_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT, transition_state TEXT);"
        "INSERT INTO ondova_account_authority VALUES ('default', 'account.7', 'active');"
        "INSERT INTO ruvek_conversations VALUES ('c1', 'Trip', 'open', 'x', 'x', NULL),"
        " ('c2', 'Garden', 'open', 'x', 'x', NULL);"
        "INSERT INTO ruvek_messages (message_id, conversation_id, run_id, role, content, status, created_at,"
        " payload_ciphertext, provider_order) VALUES"
        " ('m1', 'c1', NULL, 'user', 'first', 'completed', 'x', NULL, 10),"
        " ('m2', 'c1', NULL, 'assistant', 'one', 'completed', 'x', NULL, 20),"
        " ('m3', 'c1', NULL, 'user', 'second', 'completed', 'x', NULL, 30),"
        " ('m4', 'c1', NULL, 'assistant', 'two', 'completed', 'x', NULL, 40),"
        " ('m5', 'c2', NULL, 'user', 'alone', 'completed', 'x', NULL, 10);");
    ASSERT_TRUE(migrate());
    // The account's own conversation, whose first question was edited: two
    // first messages, versions of each other, the second answered.
    ASSERT_TRUE(db().exec(
        "INSERT INTO ruvek_conversations VALUES ('account.7', 'own', '[sealed]', 'open', 't', 't', '{}');"
        "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role, content, status,"
        " created_at, payload_ciphertext, provider_order, parent_message_id, on_path, shown) VALUES"
        " ('account.7', 'o1', 'own', 'user', '', 'completed', 't', '{}', 10, NULL, 0, 0),"
        " ('account.7', 'o2', 'own', 'user', '', 'completed', 't', '{}', 20, NULL, 1, 1),"
        " ('account.7', 'o3', 'own', 'assistant', '', 'completed', 't', '{}', 30, 'o2', 1, 1)"));
    auto staged = stage_legacy_claim_for_account(db(), m_keys, "account.7");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(*staged);
    EXPECT_EQ(text("SELECT group_concat(message_id || '<' || IFNULL(parent_message_id, '-'), ',') FROM"
                   " (SELECT * FROM ruvek_messages WHERE owner_account_ref = 'account.7'"
                   " ORDER BY conversation_id, provider_order)"),
              "m1<-,m2<m1,m3<m2,m4<m3,m5<-,o1<-,o2<-,o3<o2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref = 'account.7'"
                    " AND conversation_id IN ('c1', 'c2') AND (on_path = 0 OR shown = 0)"),
              0);
}

TEST_F(RuvekMigrationsTest, ClaimReceiptHashIsFixedByItsInputs) {
    const std::string hash = ruvek_legacy_claim_hash("account.7", 12, 3);
    EXPECT_EQ(hash, "6842c79f73f96fa50888ce65dd6792421ce01d879878e0ab66e6b40027382637");
    EXPECT_NE(ruvek_legacy_claim_hash("account.8", 12, 3), hash);
    EXPECT_NE(ruvek_legacy_claim_hash("account.7", 13, 3), hash);
    EXPECT_NE(ruvek_legacy_claim_hash("account.7", 12, 4), hash);
}

TEST_F(RuvekMigrationsTest, ACrashInsideVersionFourOrTheClaimLosesNothing) {
    first_layout();
    const auto earlier = cipher::RuvekCipherContext::make("account.7", "message", "m1", "payload");
    const std::string sealed_payload = legacy_v2(earlier, R"({"content":"survives crashes"})");
    sqlite3(
        "CREATE TABLE ondova_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT, transition_state TEXT);"
        "INSERT INTO ondova_account_authority VALUES ('default', 'account.7', 'active');"
        "INSERT INTO ruvek_conversations VALUES ('c1', 'Trip', 'open', 'x', 'x', NULL);"
        "INSERT INTO ruvek_messages (message_id, conversation_id, role, content, status, created_at,"
        " payload_ciphertext, provider_order) VALUES ('m1', 'c1', 'user', '[sealed]', 'completed', 'x', '" +
        sealed_payload + "', 10);");
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_CRASH_HELPER);
    for (const char* point : {"ruvek_migrations.v4_tables_rebuilt", "ruvek_migrations.v4_resealed"}) {
        SCOPED_TRACE(point);
        auto stopped = talix::test::run_to_failpoint({helper, db_path(), "migrate"}, point, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_schema_migrations WHERE version >= 4"), 0);
        EXPECT_EQ(text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 'm1'"), sealed_payload);
    }
    auto stopped = talix::test::run_to_failpoint({helper, db_path(), "migrate"}, "ruvek_migrations.v4_committed",
                                                 failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(text("SELECT status FROM ruvek_legacy_account_claims"), "pending");
    ASSERT_TRUE(migrate());

    stopped = talix::test::run_to_failpoint({helper, db_path(), "claim", "account.7"}, "ruvek_claim.rows_imported",
                                            failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(text("SELECT status FROM ruvek_legacy_account_claims"), "pending");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages"), 0);
    auto staged = stage_legacy_claim_for_account(db(), m_keys, "account.7");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(cipher::open_field(*m_cipher, earlier,
                                 text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 'm1'"))
                  .value(),
              R"({"content":"survives crashes"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE payload_ciphertext LIKE '%survives%'"
                    " OR content LIKE '%survives%'"),
              0);
}

TEST_F(RuvekMigrationsTest, AKillInsideVersionFourteenLosesNothingAndAnOlderConversationStaysOneLine) {
    ASSERT_TRUE(migrate());
    // The database as version 13 left it, with a conversation of three
    // messages and one of one.
    ASSERT_TRUE(db().exec(
        "DROP INDEX ruvek_messages_by_parent_v14; DROP INDEX ruvek_messages_off_path_v14;"
        " DROP INDEX ruvek_runs_request_idempotency_v14; DROP INDEX ruvek_messages_on_path_v20;"
        " DELETE FROM ruvek_schema_migrations WHERE version = 20;"
        " ALTER TABLE ruvek_messages DROP COLUMN parent_message_id; ALTER TABLE ruvek_messages DROP COLUMN on_path;"
        " ALTER TABLE ruvek_messages DROP COLUMN shown; ALTER TABLE ruvek_runs DROP COLUMN request_id;"
        " DELETE FROM ruvek_schema_migrations WHERE version = 14;"));
    const auto seal = [&](const char* kind, const char* id, const char* field, const char* value) {
        auto sealed = cipher::seal_field(*m_cipher, cipher::RuvekCipherContext::make("account.3", kind, id, field),
                                         value);
        EXPECT_TRUE(sealed) << sealed.error();
        return sealed.value_or("");
    };
    std::map<std::string, std::string> payloads;
    for (const char* id : {"m1", "m2", "m3", "n1"}) {
        payloads[id] = seal("message", id, "payload", R"({"content":"kept","metadata":{}})");
    }
    std::string sql;
    for (const char* id : {"c1", "c2"}) {
        sql += "INSERT INTO ruvek_conversations VALUES ('account.3', '" + std::string(id) +
               "', '[sealed]', 'open', 'x', 'x', '" + seal("conversation", id, "title", R"({"title":"T"})") + "');";
    }
    const std::pair<const char*, const char*> rows[] = {{"m1", "'c1', 'user', 10"}, {"m3", "'c1', 'user', 30"},
                                                        {"m2", "'c1', 'assistant', 20"}, {"n1", "'c2', 'user', 10"}};
    for (const auto& [id, rest] : rows) {
        const std::string r(rest);
        const std::size_t cut = r.rfind(", ");
        sql += "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role, content, status,"
               " created_at, payload_ciphertext, provider_order) VALUES ('account.3', '" + std::string(id) + "', " +
               r.substr(0, cut) + ", '', 'completed', 'x', '" + payloads[id] + "', " + r.substr(cut + 2) + ");";
    }
    ASSERT_TRUE(db().exec(sql));
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_CRASH_HELPER);
    auto stopped = talix::test::run_to_failpoint({helper, db_path(), "migrate"}, "ruvek_migrations.step_applied",
                                                 failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_schema_migrations WHERE version = 14"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('ruvek_messages') WHERE name = 'parent_message_id'"), 0);
    for (const auto& [id, payload] : payloads) {
        EXPECT_EQ(text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = '" + id + "'"), payload);
    }

    ASSERT_TRUE(migrate());
    EXPECT_EQ(text("SELECT checksum FROM ruvek_schema_migrations WHERE version = 14"), sha256(schema_text(14)));
    // Each message follows the one before it; every one is on the line.
    EXPECT_EQ(text("SELECT group_concat(message_id || '<' || COALESCE(parent_message_id, '-') || ':' || on_path"
                   " || shown, ',') FROM (SELECT * FROM ruvek_messages ORDER BY conversation_id, provider_order)"),
              "m1<-:11,m2<m1:11,m3<m2:11,n1<-:11");
    for (const auto& [id, payload] : payloads) {
        EXPECT_EQ(text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = '" + id + "'"), payload);
    }
}

TEST_F(RuvekMigrationsTest, TwoProcessesRacingAFirstRunBothSucceed) {
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_CRASH_HELPER);
    run_twice_at_once({helper, db_path(), "migrate"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_schema_migrations"), static_cast<std::int64_t>(SCHEMA_VERSIONS.size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_legacy_account_claims"), 1);
}

TEST_F(RuvekMigrationsTest, TwoProcessesStagingOneClaimImportEachRowOnce) {
    first_layout();
    const auto earlier = cipher::RuvekCipherContext::make("account.7", "message", "m1", "payload");
    const std::string sealed_payload = legacy_v2(earlier, R"({"content":"claimed once"})");
    sqlite3(
        "CREATE TABLE ondova_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT, transition_state TEXT);"
        "INSERT INTO ondova_account_authority VALUES ('default', 'account.7', 'active');"
        "INSERT INTO ruvek_conversations VALUES ('c1', 'Trip', 'open', 'x', 'x', NULL);"
        "INSERT INTO ruvek_messages (message_id, conversation_id, role, content, status, created_at,"
        " payload_ciphertext, provider_order) VALUES ('m1', 'c1', 'user', '[sealed]', 'completed', 'x', '" +
        sealed_payload + "', 10), ('m2', 'c1', 'user', 'plain', 'completed', 'x', NULL, 20);");
    ASSERT_TRUE(migrate());
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_CRASH_HELPER);
    run_twice_at_once({helper, db_path(), "claim", "account.7"});
    EXPECT_EQ(text("SELECT status || '|' || claimed_account_ref FROM ruvek_legacy_account_claims"), "importing|account.7");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref = 'account.7'"), 2);
    EXPECT_EQ(cipher::open_field(*m_cipher, earlier,
                                 text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 'm1'"))
                  .value(),
              R"({"content":"claimed once"})");
}

}  // namespace migrations_test
}  // namespace talix::ruvek::migrations
