// The provider-history repair on a migrated database file: paired results
// left alone, results rebuilt from their run's durable tool call, results
// set aside with a sealed reason (including one whose repair position is
// held by another message), a second pass that writes nothing, failures
// that write nothing, and a pass killed before its commit.
#include <gtest/gtest.h>

#include "base/json.h"
#include "crypto/sha256.h"
#include "fixture.h"
#include "ruvek/store/history_repair.h"
#include "ruvek/store/payloads.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace history_repair_test {

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

class RuvekHistoryRepairTest : public testing_support::MigratedRuvekStoreTest {
protected:
    void message(const std::string& owner, const std::string& id, const std::string& conversation,
                 const char* run, const char* role, std::int64_t order, const std::string& metadata,
                 const std::string& content = "text") {
        const std::string sealed = seal_json(*m_cipher, owner, "message", id, "payload",
                                             MessagePayload{.content = content, .metadata = parse(metadata)})
                                       .value();
        std::optional<std::string> run_id;
        if (run) run_id = run;
        ASSERT_TRUE(db().execute(
            "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, run_id, role, content,"
            " status, created_at, payload_ciphertext, provider_order) VALUES (?1, ?2, ?3, ?4, ?5, '', 'completed',"
            " ?6, ?7, ?8)",
            owner, id, conversation, run_id, std::string(role), "at-" + id, sealed, order));
    }

    void tool_call(const std::string& owner, const std::string& id, const char* provider_call_id,
                   const std::string& tool, const std::string& requested_at, const std::string& arguments) {
        const std::string sealed =
            seal_json(*m_cipher, owner, "toolCall", id, "payload", ToolCallPayload{.arguments = parse(arguments), .output = std::nullopt, .error_message = std::nullopt})
                .value();
        std::optional<std::string> call;
        if (provider_call_id) call = provider_call_id;
        ASSERT_TRUE(db().execute(
            "INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id,"
            " arguments_json, status, requested_at, payload_ciphertext) VALUES (?1, ?2, 'r1', ?3, ?4, '{}',"
            " 'completed', ?5, ?6)",
            owner, id, call, tool, requested_at, sealed));
    }

    void SetUp() override {
        testing_support::MigratedRuvekStoreTest::SetUp();
        for (const char* o : {"account.3", "account.4"}) {
            const std::string owner = o;
            ASSERT_TRUE(db().execute("INSERT INTO ruvek_conversations VALUES (?1, 'c1', '[sealed]', 'open', 't', 't', '{}'),"
                                     " (?1, 'c2', '[sealed]', 'open', 't', 't', '{}')",
                                     owner));
            message(owner, "m1", "c1", nullptr, "user", 10, "{}");
            ASSERT_TRUE(db().execute(
                "INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt,"
                " model, status, created_at, updated_at, history_cutoff_message_id) VALUES (?1, 'r1', 'c1', 'm1', 1,"
                " 'm', 'completed', 't', 't', 'm1')",
                owner));
        }
        const std::string a = "account.3";
        message(a, "a1", "c1", "r1", "assistant", 20,
                R"({"providerToolCalls":[{"id":"call-1","name":"memory.read","arguments":{}}]})");
        message(a, "t1", "c1", "r1", "tool", 30, R"({"providerToolCallId":"call-1"})");
        message(a, "t2", "c1", "r1", "tool", 40, R"({"providerCallId":" call-2 ","keep":1})", "result two");
        message(a, "t3", "c1", "r1", "tool", 50, R"({"providerToolCallId":"call-2"})");
        message(a, "t4", "c1", nullptr, "tool", 60, R"({"providerToolCallId":"call-1"})", "no run");
        message(a, "t5", "c1", "r1", "tool", 70, R"({"providerToolCallId":5,"providerCallId":"call-1"})");
        message(a, "t6", "c1", "r1", "tool", 80, R"({"providerToolCallId":"call-9","toolCallId":"tc9"})");
        message(a, "t7", "c1", "r1", "tool", 90, R"({"providerCallId":"call-x"})", "orphan");
        message(a, "a2", "c1", "r1", "assistant", 100, R"({"providerToolCalls":"call-1"})", "malformed");
        message(a, "t8", "c2", "r1", "tool", 111, R"({"providerToolCallId":"call-late"})");
        message(a, "a3", "c2", "r1", "assistant", 120,
                R"({"providerToolCalls":[{"id":"call-late","name":"files.list","arguments":{}}]})");
        message(a, "a4", "c2", "r1", "assistant", 130, R"({})");
        message(a, "t9", "c2", "r1", "tool", 131, R"({"providerToolCallId":"call-s"})", "slot result");
        tool_call(a, "tc2", "call-2", "memory.search", "2025-01-01T00:00:02.000Z", R"({"q":"two"})");
        tool_call(a, "tc9", "other", "files.list", "2025-01-01T00:00:01.000Z", R"({"dir":"/"})");
        tool_call(a, "tc9b", "call-9", "files.read", "2025-01-01T00:00:05.000Z", R"({"path":"x"})");
        tool_call(a, "tcl", "call-late", "files.list", "2025-01-01T00:00:03.000Z", R"({"late":true})");
        tool_call(a, "tcs", "call-s", "files.stat", "2025-01-01T00:00:04.000Z", R"({})");
        // The other account holds an orphan of its own, left for its opening.
        message("account.4", "t1", "c1", nullptr, "tool", 30, R"({"providerToolCallId":"call-1"})");
    }

    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }

    MessagePayload payload(const std::string& id) {
        return open_json(*m_cipher, "account.3", "message", id, "payload",
                         text("SELECT payload_ciphertext FROM ruvek_messages WHERE owner_account_ref = 'account.3'"
                              " AND message_id = '" + id + "'"),
                         read_message_payload)
            .value();
    }

    std::string rows() {
        return text("SELECT group_concat(message_id || ':' || role || ':' || status || ':' || IFNULL(run_id, '-') || ':'"
                    " || provider_order, ',') FROM (SELECT * FROM ruvek_messages WHERE owner_account_ref = 'account.3'"
                    " ORDER BY conversation_id, provider_order)");
    }
};

TEST_F(RuvekHistoryRepairTest, ResultsArePairedRebuiltOrSetAside) {
    const std::string before = rows();
    ASSERT_TRUE(repair_legacy_provider_history(db(), *m_cipher, "account.3"));
    const std::string s2 = history_repair_message_id("t2");
    const std::string s6 = history_repair_message_id("t6");
    const std::string s8 = history_repair_message_id("t8");
    EXPECT_EQ(s2, "ruvek.message.repair." + talix::crypto::sha256_hex("t2"));
    EXPECT_EQ(rows(), "m1:user:completed:-:10,a1:assistant:completed:r1:20,t1:tool:completed:r1:30," + s2 +
                          ":assistant:completed:r1:39,t2:tool:completed:r1:40,t3:tool:completed:r1:50,"
                          "t4:assistant:failed:-:60,t5:assistant:failed:-:70," + s6 +
                          ":assistant:completed:r1:79,t6:tool:completed:r1:80,t7:assistant:failed:-:90,"
                          "a2:assistant:failed:-:100," + s8 +
                          ":assistant:completed:r1:110,t8:tool:completed:r1:111,a3:assistant:completed:r1:120,"
                          "a4:assistant:completed:r1:130,t9:assistant:failed:-:131");

    // Synthetic messages: plain columns empty, the call rebuilt under seal
    // from the earliest matching durable call.
    struct Synth {
        std::string id, tool_message, call_id, name, arguments;
    };
    for (const Synth& s : {Synth{s2, "t2", "call-2", "memory.search", R"({"q":"two"})"},
                           Synth{s6, "t6", "call-9", "files.list", R"({"dir":"/"})"},
                           Synth{s8, "t8", "call-late", "files.list", R"({"late":true})"}}) {
        SCOPED_TRACE(s.tool_message);
        EXPECT_EQ(text("SELECT content || metadata_json || IFNULL(request_id, '-') || created_at FROM ruvek_messages"
                       " WHERE message_id = '" + s.id + "'"),
                  "{}-at-" + s.tool_message);
        const MessagePayload opened = payload(s.id);
        EXPECT_EQ(opened.content, "");
        EXPECT_EQ(opened.metadata,
                  parse(R"({"historyRepair":"legacy_orphan_tool_result","providerContentWasNull":true,)"
                        R"("providerToolCalls":[{"id":")" + s.call_id + R"(","name":")" + s.name +
                        R"(","arguments":)" + s.arguments + "}]}"));
        EXPECT_EQ(text("SELECT assistant_message_id || ':' || provider_call_id || ':' || length(repaired_at) FROM"
                       " ruvek_provider_history_repairs WHERE owner_account_ref = 'account.3' AND tool_message_id = '" +
                       s.tool_message + "'"),
                  s.id + ":" + s.call_id + ":24");
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_provider_history_repairs"), "3");

    // The older key is renamed whatever happens next; paired results keep
    // their payload.
    EXPECT_EQ(payload("t2").metadata, parse(R"({"providerToolCallId":"call-2","keep":1})"));
    EXPECT_EQ(payload("t2").content, "result two");
    EXPECT_EQ(payload("t3").metadata, parse(R"({"providerToolCallId":"call-2"})"));
    EXPECT_EQ(payload("t1").metadata, parse(R"({"providerToolCallId":"call-1"})"));

    // Set-aside messages keep their content; the metadata survives as a hash.
    struct Aside {
        std::string id, reason, original, content;
    };
    for (const Aside& q : {Aside{"t4", "tool_message_run_missing", R"({"providerToolCallId":"call-1"})", "no run"},
                           Aside{"t5", "tool_result_provider_call_missing",
                                 R"({"providerCallId":"call-1","providerToolCallId":5})", "text"},
                           Aside{"a2", "malformed_assistant_tool_metadata", R"({"providerToolCalls":"call-1"})",
                                 "malformed"},
                           Aside{"t9", std::string(HISTORY_REPAIR_SLOT_TAKEN), R"({"providerToolCallId":"call-s"})",
                                 "slot result"}}) {
        SCOPED_TRACE(q.id);
        EXPECT_EQ(text("SELECT reason || ':' || length(quarantined_at) FROM ruvek_account_quarantine WHERE"
                       " source_table = 'ruvek_messages.provider_history' AND source_key = '" + q.id + "'"),
                  "relationship_" + q.reason + ":24");
        EXPECT_EQ(text("SELECT content || metadata_json || IFNULL(request_id, '-') FROM ruvek_messages WHERE"
                       " owner_account_ref = 'account.3' AND message_id = '" + q.id + "'"),
                  "{}-");
        const MessagePayload opened = payload(q.id);
        EXPECT_EQ(opened.content, q.content);
        EXPECT_EQ(opened.metadata, (json::Value{{"legacyRelationshipQuarantined", q.reason},
                                                {"originalMetadataSha256", talix::crypto::sha256_hex(q.original)}}));
    }
    // t7 carried only the older key: the renamed payload is written after
    // the quarantine payload and stays, while its plain columns and its
    // quarantine row are the quarantine's.
    EXPECT_EQ(text("SELECT reason FROM ruvek_account_quarantine WHERE source_key = 't7'"),
              "relationship_durable_tool_call_missing");
    EXPECT_EQ(payload("t7").metadata, parse(R"({"providerToolCallId":"call-x"})"));
    EXPECT_EQ(payload("t7").content, "orphan");
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_account_quarantine WHERE"
                   " source_table = 'ruvek_messages.provider_history'"),
              "5");

    // The other account was not touched.
    EXPECT_EQ(text("SELECT role FROM ruvek_messages WHERE owner_account_ref = 'account.4' AND message_id = 't1'"),
              "tool");

    // A second pass finds nothing to do and writes nothing.
    const std::string after = rows();
    EXPECT_NE(after, before);
    const std::string changes = text("SELECT total_changes()");
    ASSERT_TRUE(repair_legacy_provider_history(db(), *m_cipher, "account.3"));
    EXPECT_EQ(text("SELECT total_changes()"), changes);
    EXPECT_EQ(rows(), after);
}

TEST_F(RuvekHistoryRepairTest, ARebuiltCallGoesIntoItsResultsLineJustBeforeIt) {
    // As a store of this version holds them: each message follows the one
    // before it in its conversation, and the second conversation's line is
    // out of view (an earlier version).
    ASSERT_TRUE(db().exec(
        "UPDATE ruvek_messages AS m SET parent_message_id = (SELECT p.message_id FROM ruvek_messages p"
        " WHERE p.owner_account_ref = m.owner_account_ref AND p.conversation_id = m.conversation_id"
        " AND p.provider_order < m.provider_order ORDER BY p.provider_order DESC LIMIT 1);"
        "UPDATE ruvek_messages SET on_path = 0 WHERE conversation_id = 'c2'"));
    ASSERT_TRUE(repair_legacy_provider_history(db(), *m_cipher, "account.3"));
    // Still one line each: every message follows the one just before it,
    // and a rebuilt call is in or out of view with its result.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages m WHERE owner_account_ref = 'account.3'"
                    " AND parent_message_id IS NOT (SELECT p.message_id FROM ruvek_messages p WHERE"
                    " p.owner_account_ref = m.owner_account_ref AND p.conversation_id = m.conversation_id"
                    " AND p.provider_order < m.provider_order ORDER BY p.provider_order DESC LIMIT 1)"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref = 'account.3'"), 17);
    EXPECT_EQ(text("SELECT group_concat(message_id || ':' || on_path, ',') FROM (SELECT * FROM ruvek_messages WHERE"
                   " owner_account_ref = 'account.3' AND message_id LIKE 'ruvek.message.repair.%'"
                   " ORDER BY provider_order)"),
              history_repair_message_id("t2") + ":1," + history_repair_message_id("t6") + ":1," +
                  history_repair_message_id("t8") + ":0");
}

TEST_F(RuvekHistoryRepairTest, AnUnreadableMessageFailsThePassWithNothingWritten) {
    struct Case {
        const char* name;
        const char* sql;
        std::string_view error;
    };
    const Case cases[] = {
        {"assistant payload sealed for another row",
         "UPDATE ruvek_messages SET payload_ciphertext = (SELECT payload_ciphertext FROM ruvek_messages WHERE"
         " owner_account_ref = 'account.3' AND message_id = 'a4') WHERE owner_account_ref = 'account.3'"
         " AND message_id = 'a1'",
         ""},
        {"assistant payload missing",
         "UPDATE ruvek_messages SET payload_ciphertext = NULL WHERE owner_account_ref = 'account.3'"
         " AND message_id = 'a4'",
         NO_SEALED_REPRESENTATION},
        {"tool payload missing",
         "UPDATE ruvek_messages SET payload_ciphertext = NULL WHERE owner_account_ref = 'account.3'"
         " AND message_id = 't1'",
         NO_SEALED_REPRESENTATION},
        {"tool order missing",
         "UPDATE ruvek_messages SET provider_order = NULL WHERE owner_account_ref = 'account.3'"
         " AND message_id = 't3'",
         "Ruvek message has no provider order"},
        {"durable call payload missing",
         "UPDATE ruvek_tool_calls SET payload_ciphertext = NULL WHERE owner_account_ref = 'account.3'"
         " AND tool_call_id = 'tc2'",
         NO_SEALED_REPRESENTATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("SAVEPOINT damage"));
        ASSERT_TRUE(db().exec(c.sql));
        const std::string before = rows();
        const std::string changes = text("SELECT total_changes()");
        const auto repaired = repair_legacy_provider_history(db(), *m_cipher, "account.3");
        ASSERT_FALSE(repaired);
        if (!c.error.empty()) {
            EXPECT_EQ(repaired.error(), c.error);
        }
        EXPECT_EQ(text("SELECT total_changes()"), changes);
        EXPECT_EQ(rows(), before);
        ASSERT_TRUE(db().exec("ROLLBACK TO damage; RELEASE damage"));
    }
}

TEST_F(RuvekHistoryRepairTest, AnAccountWithoutToolHistoryOpensNoTransaction) {
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_messages WHERE owner_account_ref = 'account.3' AND role IN ('assistant', 'tool')"));
    const std::string changes = text("SELECT total_changes()");
    ASSERT_TRUE(repair_legacy_provider_history(db(), *m_cipher, "account.3"));
    EXPECT_EQ(text("SELECT total_changes()"), changes);
}

TEST_F(RuvekHistoryRepairTest, APassKilledBeforeItsCommitLeavesHistoryAsItWas) {
    const std::string before = rows();
    const std::string t2 = text("SELECT payload_ciphertext FROM ruvek_messages WHERE owner_account_ref = 'account.3'"
                                " AND message_id = 't2'");
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "repair", "account.3"},
        "ruvek_store.history_repair_written", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(text("SELECT payload_ciphertext FROM ruvek_messages WHERE owner_account_ref = 'account.3'"
                   " AND message_id = 't2'"),
              t2);
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_account_quarantine WHERE"
                   " source_table = 'ruvek_messages.provider_history'") +
                  text("SELECT COUNT(*) FROM ruvek_provider_history_repairs"),
              "00");
    // The next opening repairs it in full.
    ASSERT_TRUE(repair_legacy_provider_history(db(), *m_cipher, "account.3"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_provider_history_repairs"), "3");
    EXPECT_EQ(payload("t2").metadata, parse(R"({"providerToolCallId":"call-2","keep":1})"));
}

}  // namespace history_repair_test
}  // namespace talix::ruvek::store
