// Renaming and deleting conversations on a real database file: the title
// rules and the sealed title a rename writes, a delete that takes every row
// of one conversation and nothing of another, no sealed value of it left
// readable in the database file or its write-ahead log, and a delete killed
// at each of its steps leaving the conversation whole or gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "batch_fixture.h"
#include "open_store_fixture.h"
#include "ruvek/store/conversations.h"
#include "crypto/base64.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace conversation_changes_test {

using testing_support::CallPlan;

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every table a conversation's rows live in, with the condition that picks
// the rows of conversation ?1.
struct TableOfConversation {
    const char* table;
    const char* rows;
};
constexpr TableOfConversation TABLES[] = {
    {"ruvek_conversations", "conversation_id = '%'"},
    {"ruvek_messages", "conversation_id = '%'"},
    {"ruvek_runs", "conversation_id = '%'"},
    {"ruvek_run_iterations", "run_id IN (SELECT run_id FROM ruvek_runs WHERE conversation_id = '%')"},
    {"ruvek_tool_calls", "run_id IN (SELECT run_id FROM ruvek_runs WHERE conversation_id = '%')"},
    {"ruvek_tool_approvals", "run_id IN (SELECT run_id FROM ruvek_runs WHERE conversation_id = '%')"},
    {"ruvek_receipts", "run_id IN (SELECT run_id FROM ruvek_runs WHERE conversation_id = '%')"},
};

// A stored ciphertext is a protected envelope written out in base64: most
// of it (account, record, field) is the same for many values. The part that
// carries the encrypted bytes is the value's own: the slice of the stored
// text that encodes them, as it lies in the file.
std::string encrypted_slice(const std::string& stored) {
    const std::string encoded = stored.substr(stored.rfind(':') + 1);
    auto decoded = crypto::base64url_decode(encoded);
    EXPECT_TRUE(decoded) << stored;
    if (!decoded) return {};
    const std::string text(decoded->begin(), decoded->end());
    const std::string member = "\"ciphertext\":\"";
    const std::size_t begin = text.find(member);
    EXPECT_NE(begin, std::string::npos) << text;
    if (begin == std::string::npos) return {};
    const std::size_t from = begin + member.size();
    const std::size_t to = text.find('"', from);
    // Whole groups of three bytes inside the encrypted bytes, four
    // characters each in the stored text.
    const std::size_t first = (from + 2) / 3, last = to / 3;
    if (last <= first) return {};
    return encoded.substr(first * 4, std::min<std::size_t>(last - first, 8) * 4);
}

class RuvekConversationChangesTest : public testing_support::OpenRuvekStoreTest {
protected:
    std::string where(const TableOfConversation& t, const std::string& id) {
        std::string rows = t.rows;
        rows.replace(rows.find('%'), 1, id);
        return rows;
    }
    // "table=rows " for every table, for one conversation.
    std::string rows_of(const std::string& id) {
        std::string out;
        for (const auto& t : TABLES)
            out += std::string(t.table) + "=" +
                   std::to_string(count(std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE " + where(t, id))) +
                   " ";
        return out;
    }
    // A conversation with everything a conversation can hold: a finished
    // turn, then a run whose first provider call ran one tool and staged
    // another for approval, which was approved and recorded (receipts of
    // both), and whose next call answered. Every run has ended, so a new
    // opening of the store changes nothing of it.
    static types::ProviderChatResponse text_reply(const std::string& content) {
        return {.provider = "openai", .model = "gpt-test", .content = content, .tool_calls = {},
                .response_id = std::nullopt, .reported_model = std::nullopt, .usage = json::Value::object()};
    }
    std::string full_conversation(const std::string& tag) {
        const types::RuvekRun first = queued("req-" + tag + "-1", "first words of " + tag);
        const std::string id = first.conversation_id;
        auto claimed = store().claim_run(first.run_id);
        EXPECT_TRUE(claimed) << claimed.error();
        const std::string answer = "an answer about " + tag;
        auto completed = store().complete_assistant_run(first.run_id, text_reply(answer), answer);
        EXPECT_TRUE(completed) << completed.error();
        const types::RuvekRun second = queued("req-" + tag + "-2", "please write the file", id);
        EXPECT_TRUE(store().claim_run(second.run_id));
        EXPECT_TRUE(store().begin_iteration(second.run_id, 1));
        const std::vector<CallPlan> plans = {{"call-read-" + tag, "fs.read", R"({"path":"/tmp/r"})"},
                                             {"call-write-" + tag, "fs.write", R"({"path":"/tmp/w"})", true}};
        auto recorded =
            store().record_tool_batch(second.run_id, testing_support::tool_reply(plans),
                                      testing_support::exchange_records(plans), 1, "requires_action",
                                      std::string("tool_approval_required"), std::nullopt);
        EXPECT_TRUE(recorded) << recorded.error();
        const auto approvals = store().pending_tool_approvals().value();
        for (const auto& approval : approvals) {
            if (approval.run_id != second.run_id) continue;
            EXPECT_TRUE(store().claim_tool_approval(approval.approval_id));
            auto done = store().commit_approved_tool(approval.approval_id, testing_support::executed());
            EXPECT_TRUE(done) << done.error();
        }
        EXPECT_TRUE(store().claim_run(second.run_id));
        auto finished = store().complete_assistant_run(second.run_id, text_reply("written, " + tag), "written, " + tag);
        EXPECT_TRUE(finished) << finished.error();
        return id;
    }
    // The ciphertext of every sealed value of the conversation, a distinctive
    // slice of each: what must not be found in the files after a delete.
    std::vector<std::string> sealed_slices(const std::string& id) {
        std::vector<std::string> out;
        const std::pair<const char*, const char*> columns[] = {
            {"ruvek_conversations", "title_ciphertext"}, {"ruvek_messages", "payload_ciphertext"},
            {"ruvek_tool_calls", "payload_ciphertext"},  {"ruvek_receipts", "payload_ciphertext"},
            {"ruvek_tool_approvals", "preview_ciphertext"},
        };
        for (const auto& [table, column] : columns) {
            const auto* t = std::find_if(std::begin(TABLES), std::end(TABLES),
                                         [&](const TableOfConversation& row) { return std::string(row.table) == table; });
            auto values = db().query_all(std::string("SELECT ") + column + " FROM " + table + " WHERE " + where(*t, id) +
                                             " AND " + column + " IS NOT NULL",
                                         [](const storage::Statement& s) { return s.column_text(0); });
            EXPECT_TRUE(values) << values.error();
            if (!values) continue;
            for (const std::string& sealed : *values) {
                const auto envelope = json::parse_strict(sealed);
                EXPECT_TRUE(envelope && envelope->contains("ciphertext")) << table;
                if (!envelope || !envelope->contains("ciphertext")) continue;
                const std::string slice = encrypted_slice((*envelope)["ciphertext"].get<std::string>());
                EXPECT_GE(slice.size(), 20u) << table;
                if (slice.size() >= 20) out.push_back(slice);
            }
        }
        return out;
    }
    std::string files() { return file_bytes(db_path()) + file_bytes(db_path() + "-wal"); }
};

TEST_F(RuvekConversationChangesTest, RenameKeepsTheTitleRulesAndSealsTheNewTitle) {
    const auto created = store().create_conversation(std::string("Holiday")).value();
    const std::string id = created.conversation_id;
    ASSERT_TRUE(store().insert_message(id, std::nullopt, std::nullopt, "user", "hello", "submitted",
                                       json::Value::object()));
    const std::string updated_at = store().conversation_summary(id).value().updated_at;
    struct Case {
        const char* name;
        std::string conversation;
        std::string title;
        std::string expected;  // the title, or the sentence
        bool ok;
    };
    const Case cases[] = {
        {"trimmed", id, "  Tax return 2026  ", "Tax return 2026", true},
        {"180 characters", id, " " + repeat("é", 180) + " ", repeat("é", 180), true},
        {"one character", id, "x", "x", true},
        {"only blanks", id, " \t ", "Conversation title is required", false},
        {"181 characters", id, repeat("é", 181), "Conversation title exceeds 180 characters", false},
        {"a line break inside", id, "two\nlines", std::string(CONVERSATION_TITLE_CONTROL), false},
        {"an escape character", id, "bell\x1b[31m", std::string(CONVERSATION_TITLE_CONTROL), false},
        {"unknown conversation", "ruvek.conversation.none", "Fine", std::string(CONVERSATION_NOT_FOUND), false},
        {"quotes stay text", id, "it's \"done\"'; DROP TABLE ruvek_messages; --",
         "it's \"done\"'; DROP TABLE ruvek_messages; --", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sealed_before =
            text("SELECT title_ciphertext FROM ruvek_conversations WHERE conversation_id = '" + id + "'");
        const std::string before = store().conversation_summary(id).value().title;
        auto renamed = store().rename_conversation(c.conversation, c.title);
        if (!c.ok) {
            ASSERT_FALSE(renamed);
            EXPECT_EQ(renamed.error(), c.expected);
            EXPECT_EQ(text("SELECT title_ciphertext FROM ruvek_conversations WHERE conversation_id = '" + id + "'"),
                      sealed_before);
            EXPECT_EQ(store().conversation_summary(id).value().title, before);
            continue;
        }
        ASSERT_TRUE(renamed) << renamed.error();
        EXPECT_EQ(renamed->title, c.expected);
        // Not activity: the list keeps its order, the preview stays.
        EXPECT_EQ(renamed->updated_at, updated_at);
        EXPECT_EQ(renamed->last_message_preview, std::optional<std::string>("hello"));
        EXPECT_EQ(text("SELECT title FROM ruvek_conversations WHERE conversation_id = '" + id + "'"), "[sealed]");
        const std::string sealed =
            text("SELECT title_ciphertext FROM ruvek_conversations WHERE conversation_id = '" + id + "'");
        EXPECT_NE(sealed, sealed_before);
        if (c.expected.size() >= 8) EXPECT_EQ(sealed.find(c.expected.substr(0, 8)), std::string::npos);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages"), 1);
    // A new opening reads the last title given.
    auto reopened = open_store();
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->conversation_summary(id).value().title, "it's \"done\"'; DROP TABLE ruvek_messages; --");
}

TEST_F(RuvekConversationChangesTest, DeleteTakesEveryRowOfTheConversationAndNothingElse) {
    const std::string gone = full_conversation("gone");
    const std::string kept = full_conversation("kept");
    const std::string kept_rows = rows_of(kept);
    ASSERT_EQ(kept_rows, rows_of(gone));
    // The fixture is what it claims: every table holds rows of it.
    for (const auto& t : TABLES) {
        SCOPED_TRACE(t.table);
        EXPECT_GT(count(std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE " + where(t, gone)), 0);
    }
    const std::int64_t messages = count("SELECT COUNT(*) FROM ruvek_messages WHERE conversation_id = '" + gone + "'");

    auto removed = store().delete_conversation(gone);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->conversation_id, gone);
    EXPECT_EQ(removed->messages, messages);
    EXPECT_EQ(removed->runs, 2);
    EXPECT_EQ(removed->tool_calls, 2);
    EXPECT_EQ(removed->approvals, 1);
    EXPECT_GT(removed->receipts, 0);
    EXPECT_TRUE(removed->log_emptied);

    EXPECT_EQ(rows_of(gone), "ruvek_conversations=0 ruvek_messages=0 ruvek_runs=0 ruvek_run_iterations=0 "
                             "ruvek_tool_calls=0 ruvek_tool_approvals=0 ruvek_receipts=0 ");
    EXPECT_EQ(rows_of(kept), kept_rows);
    EXPECT_EQ(count("PRAGMA foreign_key_check"), -1) << "a dangling reference";
    auto listed = store().conversations();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().conversation_id, kept);

    // Gone is gone: reading, renaming or deleting it again is refused.
    EXPECT_EQ(store().conversation_summary(gone).error(), CONVERSATION_NOT_FOUND);
    EXPECT_EQ(store().rename_conversation(gone, "Back").error(), CONVERSATION_NOT_FOUND);
    EXPECT_EQ(store().delete_conversation(gone).error(), CONVERSATION_NOT_FOUND);
    // The other conversation still reads whole, and takes new turns.
    auto page = store().conversation(kept);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(static_cast<std::int64_t>(page->messages.size()),
              count("SELECT COUNT(*) FROM ruvek_messages WHERE conversation_id = '" + kept + "'"));
    queued("req-after", "still here", kept);
}

TEST_F(RuvekConversationChangesTest, NothingOfADeletedConversationStaysReadableInTheFileOrItsLog) {
    const std::string gone = full_conversation("gone");
    const std::string kept = full_conversation("kept");
    const std::vector<std::string> slices = sealed_slices(gone);
    const std::vector<std::string> others = sealed_slices(kept);
    ASSERT_GE(slices.size(), 8u);
    // The scan finds what is there: each value is in the file or its log now.
    const std::string before = files();
    for (const std::string& slice : slices) EXPECT_NE(before.find(slice), std::string::npos) << slice;

    ASSERT_TRUE(store().delete_conversation(gone));
    EXPECT_EQ(std::filesystem::file_size(db_path() + "-wal"), 0u);
    const std::string after = files();
    for (const std::string& slice : slices) EXPECT_EQ(after.find(slice), std::string::npos) << slice;
    for (const std::string& slice : others) EXPECT_NE(after.find(slice), std::string::npos) << slice;
}

// A workspace upgraded from the layout before accounts keeps the copies its
// claim imported from, some of their text in the clear: a delete takes the
// conversation's copies too (so no later pass of the claim can bring it
// back), and leaves another conversation's copies alone.
TEST_F(RuvekConversationChangesTest, ADeleteTakesTheUpgradeCopiesOfTheConversation) {
    const std::string gone = full_conversation("gone");
    const std::string kept = full_conversation("kept");
    auto legacy_copy = [&](const std::string& id, const std::string& words) {
        const std::string m = "legacy-m-" + id, r = "legacy-r-" + id, t = "legacy-t-" + id;
        ASSERT_TRUE(db().exec(
            "INSERT INTO ruvek_conversations_legacy_v4 (conversation_id, title, status, created_at, updated_at)"
            " VALUES ('" + id + "', 'Title of " + words + "', 'open', 'x', 'x');"
            "INSERT INTO ruvek_messages_legacy_v4 (message_id, conversation_id, role, content, status, created_at,"
            " provider_order) VALUES ('" + m + "', '" + id + "', 'user', '" + words + "', 'completed', 'x', 1);"
            "INSERT INTO ruvek_runs_legacy_v4 (run_id, conversation_id, requester_message_id, attempt, model, status,"
            " created_at, updated_at) VALUES ('" + r + "', '" + id + "', '" + m + "', 1, 'm', 'completed', 'x', 'x');"
            "INSERT INTO ruvek_tool_calls_legacy_v4 (tool_call_id, run_id, tool_id, arguments_json, status,"
            " requested_at) VALUES ('" + t + "', '" + r + "', 'memory.read', '{\"q\":\"" + words + "\"}',"
            " 'completed', 'x');"
            "INSERT INTO ruvek_receipts_legacy_v4 (receipt_id, run_id, tool_call_id, kind, status, summary,"
            " created_at) VALUES ('legacy-x-" + id + "', '" + r + "', '" + t + "', 'tool', 'ok', 'read " + words +
            "', 'x');"
            "INSERT INTO ruvek_request_id_reconciliations_legacy_v4 VALUES ('q', '" + m + "', 'dup-" + id + "', 'x');"));
    };
    legacy_copy(gone, "plain words of the trip to Lisbon");
    legacy_copy(kept, "plain words of the garden plans");
    ASSERT_TRUE(db().exec("INSERT OR REPLACE INTO ruvek_legacy_account_claims (claim_id, claimable_account_ref,"
                          " claimed_account_ref, status, updated_at) VALUES ('legacy-v4', 'account.3', 'account.3',"
                          " 'complete', 'x')"));
    auto legacy_rows = [&](const std::string& id) {
        return count("SELECT (SELECT COUNT(*) FROM ruvek_conversations_legacy_v4 WHERE conversation_id = '" + id +
                     "') + (SELECT COUNT(*) FROM ruvek_messages_legacy_v4 WHERE conversation_id = '" + id +
                     "') + (SELECT COUNT(*) FROM ruvek_runs_legacy_v4 WHERE conversation_id = '" + id +
                     "') + (SELECT COUNT(*) FROM ruvek_tool_calls_legacy_v4 WHERE run_id = 'legacy-r-" + id +
                     "') + (SELECT COUNT(*) FROM ruvek_receipts_legacy_v4 WHERE receipt_id = 'legacy-x-" + id +
                     "') + (SELECT COUNT(*) FROM ruvek_request_id_reconciliations_legacy_v4"
                     " WHERE canonical_message_id = 'legacy-m-" + id + "')");
    };
    ASSERT_EQ(legacy_rows(gone), 6);
    ASSERT_NE(files().find("trip to Lisbon"), std::string::npos);

    ASSERT_TRUE(store().delete_conversation(gone));
    EXPECT_EQ(legacy_rows(gone), 0);
    EXPECT_EQ(legacy_rows(kept), 6);
    EXPECT_EQ(count("PRAGMA foreign_key_check"), -1) << "a dangling reference";
    const std::string after = files();
    EXPECT_EQ(after.find("trip to Lisbon"), std::string::npos);
    EXPECT_NE(after.find("garden plans"), std::string::npos);
}

TEST_F(RuvekConversationChangesTest, ADeleteKilledAtAnyStepLeavesTheConversationWholeOrGone) {
    const struct {
        const char* failpoint;
        bool gone;
    } steps[] = {
        {"ruvek_store.conversation_delete_approvals_removed", false},
        {"ruvek_store.conversation_delete_receipts_removed", false},
        {"ruvek_store.conversation_delete_messages_removed", false},
        {"ruvek_store.conversation_delete_conversation_removed", false},
        {"ruvek_store.conversation_delete_committed", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.failpoint);
        const std::string id = full_conversation(std::string("crash-") + std::to_string(&step - steps));
        const std::string whole = rows_of(id);
        const std::vector<std::string> slices = sealed_slices(id);
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "delete", "account.3", id},
            step.failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        auto reopened = open_store();
        ASSERT_TRUE(reopened) << reopened.error();
        if (step.gone) {
            EXPECT_EQ(rows_of(id), "ruvek_conversations=0 ruvek_messages=0 ruvek_runs=0 ruvek_run_iterations=0 "
                                   "ruvek_tool_calls=0 ruvek_tool_approvals=0 ruvek_receipts=0 ");
            EXPECT_EQ(reopened->conversation_summary(id).error(), CONVERSATION_NOT_FOUND);
            // Stopped before the log was emptied: the opening empties it.
            EXPECT_EQ(std::filesystem::file_size(db_path() + "-wal"), 0u);
            EXPECT_FALSE(std::filesystem::exists(db_path() + "-scrub"));
            const std::string after = files();
            for (const std::string& slice : slices) EXPECT_EQ(after.find(slice), std::string::npos) << slice;
            continue;
        }
        EXPECT_EQ(rows_of(id), whole);
        auto page = reopened->conversation(id);
        ASSERT_TRUE(page) << page.error();
        EXPECT_FALSE(page->messages.empty());
        // What was left whole can still be deleted.
        ASSERT_TRUE(reopened->delete_conversation(id));
    }
}

}  // namespace conversation_changes_test
}  // namespace talix::ruvek::store
