// The sealing pass of plain sensitive columns on a migrated database file:
// what each table keeps in plain, what the sealed column opens to, rows of
// other accounts, a cipher that fails and a second pass.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/sensitive_fields.h"
#include "meanwhile_key_store.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace sensitive_fields_test {

class RuvekSensitiveFieldsTest : public testing_support::MigratedRuvekStoreTest {
protected:
    void SetUp() override {
        testing_support::MigratedRuvekStoreTest::SetUp();
        for (const char* owner : {"account.3", "account.4"}) {
            const std::string o = owner;
            ASSERT_TRUE(db().exec(
                "INSERT INTO ruvek_identity VALUES ('" + o + "', 'ruvek', 'Vek', 'avatar://1', NULL, 'calm', 't', 't', NULL);"
                "INSERT INTO ruvek_conversations VALUES ('" + o + "', 'c1', 'Tax return', 'open', 't', 't', NULL);"
                "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role, content, status,"
                " metadata_json, created_at, provider_order) VALUES ('" + o + "', 'm1', 'c1', 'user', 'my PIN is 4455',"
                " 'completed', 'not json', 't', 10), ('" + o + "', 'm2', 'c1', 'assistant', 'ok', 'completed',"
                " '{\"b\":1,\"a\":2}', 't', 20);"
                "INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, model,"
                " status, created_at, updated_at, history_cutoff_message_id, error_message) VALUES"
                " ('" + o + "', 'r1', 'c1', 'm1', 1, 'm', 'failed', 't', 't', 'm1', 'card 4111 declined'),"
                " ('" + o + "', 'r2', 'c1', 'm1', 2, 'm', 'completed', 't', 't', 'm1', NULL);"
                "INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, tool_id, arguments_json, status,"
                " output_json, error_message, requested_at) VALUES ('" + o + "', 't1', 'r1', 'memory.read', '{\"q\":\"x\"}',"
                " 'completed', NULL, NULL, 't'), ('" + o + "', 't2', 'r1', 'memory.read', '[1]', 'failed', 'oops', 'e', 't');"
                "INSERT INTO ruvek_receipts (owner_account_ref, receipt_id, run_id, kind, status, summary, proof_json,"
                " created_at) VALUES ('" + o + "', 'x1', 'r1', 'tool', 'ok', 'read memory', '{\"n\":1}', 't');"
                "INSERT INTO ruvek_legacy_memory_documents (owner_account_ref, document_id, title, scope, content,"
                " content_hash, source_ref, updated_at, transfer_status) VALUES ('" + o + "', 'd1', 'Notes', 'private',"
                " 'secret note', 'h1', 'src', 't', 'done')"));
        }
    }

    std::string open(const char* kind, const char* id, const char* field, const std::string& sql) {
        auto stored = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        EXPECT_TRUE(stored && *stored) << sql;
        auto opened = cipher::open_field(*m_cipher, cipher::RuvekCipherContext::make("account.3", kind, id, field),
                                         stored && *stored ? **stored : "");
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        return opened.value_or("");
    }

    std::string row(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }
};

TEST_F(RuvekSensitiveFieldsTest, PlainRowsOfTheAccountAreSealedWithPlaceholdersLeftBehind) {
    ASSERT_TRUE(migrate_sensitive_fields(db(), *m_cipher, "account.3"));
    struct Case {
        const char* kind;
        const char* id;
        const char* field;
        std::string sealed_sql;
        std::string payload;
        std::string plain_sql;
        std::string plain;
    };
    const std::string of3 = " WHERE owner_account_ref = 'account.3' AND ";
    const Case cases[] = {
        {"identity", "ruvek", "presentation", "SELECT presentation_ciphertext FROM ruvek_identity" + of3 + "id = 'ruvek'",
         R"({"displayName":"Vek","avatarUri":"avatar://1","voice":null,"personality":"calm"})",
         "SELECT display_name || personality || IFNULL(avatar_uri, '-') || IFNULL(voice, '-') FROM ruvek_identity" + of3 +
             "id = 'ruvek'",
         "[sealed][sealed]--"},
        {"conversation", "c1", "title", "SELECT title_ciphertext FROM ruvek_conversations" + of3 + "conversation_id = 'c1'",
         R"({"title":"Tax return"})", "SELECT title FROM ruvek_conversations" + of3 + "conversation_id = 'c1'",
         "[sealed]"},
        {"message", "m1", "payload", "SELECT payload_ciphertext FROM ruvek_messages" + of3 + "message_id = 'm1'",
         R"({"content":"my PIN is 4455","metadata":{}})",
         "SELECT '<' || content || '>' || metadata_json FROM ruvek_messages" + of3 + "message_id = 'm1'", "<>{}"},
        {"message", "m2", "payload", "SELECT payload_ciphertext FROM ruvek_messages" + of3 + "message_id = 'm2'",
         R"({"content":"ok","metadata":{"a":2,"b":1}})",
         "SELECT '<' || content || '>' || metadata_json FROM ruvek_messages" + of3 + "message_id = 'm2'", "<>{}"},
        {"run", "r1", "errorMessage", "SELECT error_message_ciphertext FROM ruvek_runs" + of3 + "run_id = 'r1'",
         R"("card 4111 declined")", "SELECT IFNULL(error_message, '-') FROM ruvek_runs" + of3 + "run_id = 'r1'", "-"},
        {"run", "r2", "errorMessage", "SELECT error_message_ciphertext FROM ruvek_runs" + of3 + "run_id = 'r2'", "null",
         "SELECT IFNULL(error_message, '-') FROM ruvek_runs" + of3 + "run_id = 'r2'", "-"},
        {"toolCall", "t1", "payload", "SELECT payload_ciphertext FROM ruvek_tool_calls" + of3 + "tool_call_id = 't1'",
         R"({"arguments":{"q":"x"},"output":null,"errorMessage":null})",
         "SELECT arguments_json || IFNULL(output_json, '-') || IFNULL(error_message, '-') FROM ruvek_tool_calls" + of3 +
             "tool_call_id = 't1'",
         "{}--"},
        {"toolCall", "t2", "payload", "SELECT payload_ciphertext FROM ruvek_tool_calls" + of3 + "tool_call_id = 't2'",
         R"({"arguments":[1],"output":{},"errorMessage":"e"})",
         "SELECT arguments_json || IFNULL(output_json, '-') FROM ruvek_tool_calls" + of3 + "tool_call_id = 't2'", "{}-"},
        {"receipt", "x1", "payload", "SELECT payload_ciphertext FROM ruvek_receipts" + of3 + "receipt_id = 'x1'",
         R"({"summary":"read memory","proof":{"n":1}})",
         "SELECT summary || proof_json FROM ruvek_receipts" + of3 + "receipt_id = 'x1'", "[sealed]{}"},
        {"legacyMemory", "d1", "payload",
         "SELECT payload_ciphertext FROM ruvek_legacy_memory_documents" + of3 + "document_id = 'd1'",
         R"({"title":"Notes","scope":"private","content":"secret note","contentHash":"h1","sourceRef":"src"})",
         "SELECT title || '<' || content || '>' || scope || content_hash || IFNULL(source_ref, '-') || transfer_status"
         " FROM ruvek_legacy_memory_documents" + of3 + "document_id = 'd1'",
         "[sealed]<>privateh1-done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ":" + c.id);
        EXPECT_EQ(open(c.kind, c.id, c.field, c.sealed_sql), c.payload);
        EXPECT_EQ(row(c.plain_sql), c.plain);
    }
    // The other account's rows stay plain until its own store opens.
    EXPECT_EQ(row("SELECT content FROM ruvek_messages WHERE owner_account_ref = 'account.4' AND message_id = 'm1'"),
              "my PIN is 4455");
    EXPECT_EQ(row("SELECT COUNT(*) FROM ruvek_runs WHERE owner_account_ref = 'account.4'"
                  " AND error_message_ciphertext IS NULL"),
              "2");
    // With both accounts sealed, the migration run's full check accepts
    // every sealed value.
    EXPECT_FALSE(migrations::apply_with_account_crypto_failpoint(db(), true, m_keys));
    ASSERT_TRUE(migrate_sensitive_fields(db(), *m_cipher, "account.4"));
    EXPECT_TRUE(migrations::apply_with_account_crypto_failpoint(db(), true, m_keys));

    // A second pass finds nothing and changes nothing.
    const std::int64_t before = count("SELECT total_changes()");
    ASSERT_TRUE(migrate_sensitive_fields(db(), *m_cipher, "account.3"));
    EXPECT_EQ(count("SELECT total_changes()"), before);
}

TEST_F(RuvekSensitiveFieldsTest, ACipherThatCannotSealChangesNoRow) {
    cipher::TalixRuvekFieldCipher broken((dir().path() / "missing" / "talix.db").string(), m_keys);
    const std::int64_t before = count("SELECT total_changes()");
    auto pass = migrate_sensitive_fields(db(), broken, "account.3");
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error(), cipher::STORAGE_UNAVAILABLE);
    EXPECT_EQ(count("SELECT total_changes()"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_identity WHERE presentation_ciphertext IS NOT NULL"), 0);
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(RuvekSensitiveFieldsTest, AValueSealedMeanwhileIsNeverOverwritten) {
    const std::string newer = seal_json(*m_cipher, "account.3", "conversation", "c1", "title",
                                        ConversationPayload{.title = "Renamed"}).value();
    auto other = open_connection();
    ASSERT_TRUE(other);
    MeanwhileKeyStore keys(m_keys, [&] {
        ASSERT_TRUE(other->execute("UPDATE ruvek_conversations SET title_ciphertext = ?1, title = '[sealed]'"
                                   " WHERE owner_account_ref = 'account.3' AND conversation_id = 'c1'",
                                   newer));
    });
    cipher::TalixRuvekFieldCipher racing(db_path(), keys);
    ASSERT_TRUE(migrate_sensitive_fields(db(), racing, "account.3"));
    EXPECT_EQ(row("SELECT title_ciphertext FROM ruvek_conversations WHERE owner_account_ref = 'account.3'"), newer);
    EXPECT_EQ(open("message", "m1", "payload",
                   "SELECT payload_ciphertext FROM ruvek_messages WHERE owner_account_ref = 'account.3'"
                   " AND message_id = 'm1'"),
              R"({"content":"my PIN is 4455","metadata":{}})");
}

TEST_F(RuvekSensitiveFieldsTest, AProcessKilledBeforeTheCommitLosesNothing) {
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "seal", "account.3"},
        "ruvek_store.sensitive_fields_written", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    // The killed pass left every row as it was, plain and complete.
    EXPECT_EQ(row("SELECT content FROM ruvek_messages WHERE owner_account_ref = 'account.3' AND message_id = 'm1'"),
              "my PIN is 4455");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE payload_ciphertext IS NOT NULL"), 0);
    ASSERT_TRUE(migrate_sensitive_fields(db(), *m_cipher, "account.3"));
    EXPECT_EQ(open("message", "m1", "payload",
                   "SELECT payload_ciphertext FROM ruvek_messages WHERE owner_account_ref = 'account.3'"
                   " AND message_id = 'm1'"),
              R"({"content":"my PIN is 4455","metadata":{}})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref = 'account.3' AND"
                    " (content LIKE '%4455%' OR payload_ciphertext LIKE '%4455%')"),
              0);
}

}  // namespace sensitive_fields_test
}  // namespace talix::ruvek::store
