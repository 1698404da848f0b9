// The conversation view and the runtime snapshot on a real database file:
// one turn with a tool batch and its iteration, read back whole; an unknown
// conversation; pages of the newest turns beside the whole view; the
// snapshot's lists, and its first failing reader; the plan of every
// statement a conversation read runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "batch_fixture.h"
#include "open_store_fixture.h"
#include "sqlite3.h"

namespace talix::ruvek::store {
namespace conversation_view_test {

using testing_support::CallPlan;

class RuvekConversationViewTest : public testing_support::OpenRuvekStoreTest {
protected:
    std::string four_turns();
};

TEST_F(RuvekConversationViewTest, TheViewGathersEverythingOfOneConversation) {
    const types::RuvekRun run = running("req-1");
    const types::RuvekRun elsewhere = running("req-2");  // another conversation
    const std::vector<CallPlan> plans = {{"call-1", "fs.read", R"({"path":"a"})"}};
    ASSERT_TRUE(store().begin_iteration(run.run_id, 1));
    const auto reply = testing_support::tool_reply(plans, std::string("Reading."));
    ASSERT_TRUE(store().record_tool_batch(run.run_id, reply, testing_support::exchange_records(plans), 1, "running",
                                          std::nullopt, std::nullopt));
    ASSERT_TRUE(store().finish_iteration(run.run_id, 1, reply, 1, 0));
    ASSERT_TRUE(store().record_tool_batch(elsewhere.run_id, reply, testing_support::exchange_records(plans), 1,
                                          "running", std::nullopt, std::nullopt));

    const auto view = store().conversation(run.conversation_id);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->summary.conversation_id, run.conversation_id);
    ASSERT_EQ(view->messages.size(), 3u);
    EXPECT_EQ(view->messages[1].content, "Reading.");
    EXPECT_EQ(view->summary.last_message_preview, R"({"ok":true})");
    ASSERT_EQ(view->runs.size(), 1u);
    EXPECT_EQ(view->runs[0].run_id, run.run_id);
    ASSERT_EQ(view->tool_calls.size(), 1u);
    EXPECT_EQ(view->tool_calls[0].run_id, run.run_id);
    ASSERT_EQ(view->iterations.size(), 1u);
    EXPECT_EQ(view->iterations[0].status, "completed");
    EXPECT_EQ(view->receipts, store().receipts_for_run(run.run_id).value());
    EXPECT_EQ(view->receipts.size(), 4u);

    auto unknown = store().conversation("ruvek.conversation.none");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unable to load Ruvek conversation: no rows returned");
}

types::ProviderChatResponse answer(const char* content) {
    return {.provider = "openai", .model = "gpt-test", .content = std::string(content), .tool_calls = {},
            .response_id = std::nullopt, .reported_model = std::nullopt, .usage = json::Value::object()};
}

// What a page of the newest `turns` turns must hold, cut from the whole view:
// the messages from the turns-th newest user message on, the runs no older
// message asked for, and what belongs to those runs. With `end` (the index
// of a message) the page of the turns before it instead, with the runs its
// messages asked for.
types::RuvekConversation expected_page(const types::RuvekConversation& whole, std::size_t turns,
                                       std::int64_t& older, std::optional<std::size_t> end = std::nullopt) {
    const std::size_t stop = end.value_or(whole.messages.size());
    std::size_t start = 0;
    std::size_t seen = 0;
    for (std::size_t at = stop; at > 0; --at) {
        if (whole.messages[at - 1].role == "user" && ++seen == turns) {
            start = at - 1;
            break;
        }
    }
    older = static_cast<std::int64_t>(start);
    std::set<std::string> older_ids;
    for (std::size_t at = 0; at < start; ++at) older_ids.insert(whole.messages[at].message_id);
    types::RuvekConversation out;
    out.summary = whole.summary;
    out.messages.assign(whole.messages.begin() + static_cast<std::ptrdiff_t>(start),
                        whole.messages.begin() + static_cast<std::ptrdiff_t>(stop));
    std::set<std::string> page_ids;
    for (const auto& m : out.messages) page_ids.insert(m.message_id);
    std::set<std::string> runs;
    for (const auto& r : whole.runs) {
        if (end ? !page_ids.contains(r.requester_message_id) : older_ids.contains(r.requester_message_id)) continue;
        out.runs.push_back(r);
        runs.insert(r.run_id);
    }
    for (const auto& c : whole.tool_calls)
        if (runs.contains(c.run_id)) out.tool_calls.push_back(c);
    for (const auto& e : whole.receipts)
        if (e.run_id && runs.contains(*e.run_id)) out.receipts.push_back(e);
    for (const auto& i : whole.iterations)
        if (runs.contains(i.run_id)) out.iterations.push_back(i);
    return out;
}

// Four turns: turn 1 fails and is retried after turn 2; turn 2 answers
// after a tool batch; turn 3 answers plainly; turn 4 is still queued.
std::string RuvekConversationViewTest::four_turns() {
    const types::RuvekRun first = running("req-1");
    const std::string conversation = first.conversation_id;
    EXPECT_TRUE(store().fail_run(first.run_id, "provider_error", "no answer"));
    types::RuvekRun second = queued("req-2", "second", conversation);
    EXPECT_TRUE(store().claim_run(second.run_id));
    const std::vector<CallPlan> plans = {{"call-1", "fs.read", R"({"path":"a"})"}};
    EXPECT_TRUE(store().begin_iteration(second.run_id, 1));
    const auto reply = testing_support::tool_reply(plans, std::string("Reading."));
    EXPECT_TRUE(store().record_tool_batch(second.run_id, reply, testing_support::exchange_records(plans), 1, "running",
                                        std::nullopt, std::nullopt));
    EXPECT_TRUE(store().finish_iteration(second.run_id, 1, reply, 1, 0));
    EXPECT_TRUE(store().complete_assistant_run(second.run_id, answer("Read it."), "Read it."));
    const auto retry = store().prepare_retry(first.run_id);
    EXPECT_TRUE(retry) << retry.error();
    const types::RuvekRun third = queued("req-3", "third", conversation);
    EXPECT_TRUE(store().claim_run(third.run_id));
    EXPECT_TRUE(store().complete_assistant_run(third.run_id, answer("Third answer."), "Third answer."));
    queued("req-4", "fourth", conversation);
    return conversation;
}

TEST_F(RuvekConversationViewTest, APageHoldsTheNewestTurnsWithTheirRunsAndNothingOlder) {
    const std::string conversation = four_turns();
    const auto whole = store().conversation(conversation);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole->runs.size(), 5u);
    for (const std::int64_t turns : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE("turns " + std::to_string(turns));
        std::int64_t older = -1;
        const types::RuvekConversation expected = expected_page(*whole, static_cast<std::size_t>(turns), older);
        const auto page = store().conversation_page(conversation, turns);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->older_messages, older);
        EXPECT_EQ(types::to_json(page->view).value().dump(), types::to_json(expected).value().dump());
    }
    // The page of the two newest turns leaves turn 1, its run and its retry
    // with the older messages; four turns or more are the whole view.
    const auto two = store().conversation_page(conversation, 2);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->view.messages.front().content, "third");
    EXPECT_EQ(two->view.runs.size(), 2u);
    EXPECT_TRUE(two->view.tool_calls.empty());
    const auto all = store().conversation_page(conversation, 4);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->older_messages, 0);
    EXPECT_EQ(types::to_json(all->view).value().dump(), types::to_json(*whole).value().dump());
    EXPECT_EQ(all->view.tool_calls.size(), 1u);

    auto unknown = store().conversation_page("ruvek.conversation.none", 3);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unable to load Ruvek conversation: no rows returned");
}

// "Show earlier messages" walks back one page at a time from the oldest
// message shown: the pages before a message must join into the whole view,
// each message and run once, none left out.
TEST_F(RuvekConversationViewTest, PagesBeforeAMessageWalkBackToTheFirstWithoutGapsOrRepeats) {
    const std::string conversation = four_turns();
    const auto whole = store().conversation(conversation);
    ASSERT_TRUE(whole) << whole.error();
    for (const std::int64_t turns : {1, 2, 3, 9}) {
        SCOPED_TRACE("turns " + std::to_string(turns));
        auto page = store().conversation_page(conversation, turns);
        ASSERT_TRUE(page) << page.error();
        std::vector<std::string> messages, runs;
        auto take = [&](const RuvekConversationPage& p) {
            std::vector<std::string> m, r;
            for (const auto& x : p.view.messages) m.push_back(x.message_id);
            for (const auto& x : p.view.runs) r.push_back(x.run_id);
            messages.insert(messages.begin(), m.begin(), m.end());
            runs.insert(runs.end(), r.begin(), r.end());
        };
        take(*page);
        // Walked back: the middle pages and the first, each checked against
        // the cut the whole view gives for the same place.
        while (page->older_messages > 0) {
            const std::string cursor = page->view.messages.front().message_id;
            std::size_t end = 0;
            while (whole->messages[end].message_id != cursor) ++end;
            std::int64_t older = -1;
            const types::RuvekConversation expected =
                expected_page(*whole, static_cast<std::size_t>(turns), older, end);
            page = store().conversation_page(conversation, turns, cursor);
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->older_messages, older);
            EXPECT_EQ(types::to_json(page->view).value().dump(), types::to_json(expected).value().dump());
            take(*page);
        }
        std::vector<std::string> all_messages, all_runs;
        for (const auto& x : whole->messages) all_messages.push_back(x.message_id);
        for (const auto& x : whole->runs) all_runs.push_back(x.run_id);
        EXPECT_EQ(messages, all_messages);
        std::sort(runs.begin(), runs.end());
        std::sort(all_runs.begin(), all_runs.end());
        EXPECT_EQ(runs, all_runs);
    }
    // Before the first message there is nothing: an empty page, none older.
    const auto before_first = store().conversation_page(conversation, 2, whole->messages.front().message_id);
    ASSERT_TRUE(before_first) << before_first.error();
    EXPECT_TRUE(before_first->view.messages.empty());
    EXPECT_TRUE(before_first->view.runs.empty());
    EXPECT_EQ(before_first->older_messages, 0);

    // A cursor this conversation does not hold is refused with a sentence:
    // an unknown id, and a message of another conversation.
    const types::RuvekRun elsewhere = queued("req-9", "elsewhere");
    for (const std::string& cursor : {std::string("ruvek.message.none"), elsewhere.requester_message_id}) {
        SCOPED_TRACE(cursor);
        const auto refused = store().conversation_page(conversation, 2, cursor);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "This Ruvek conversation has no such message to read before; open the conversation again");
    }
}

// Every statement the page reads and the whole read run, as SQLite keeps
// its text (parameters unbound).
int collect_statement(unsigned kind, void* context, void* statement, void*) {
    if (kind == SQLITE_TRACE_STMT) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql) static_cast<std::set<std::string>*>(context)->insert(sql);
    }
    return 0;
}

// A read of a long conversation must cost what its page holds: each
// statement it runs finds its rows through an index (the fault this guards
// against: the versions of each shown message were looked up through the
// conversation's order index, a walk of the whole conversation per message).
TEST_F(RuvekConversationViewTest, EveryStatementOfAConversationReadSearchesAnIndex) {
    const std::string conversation = four_turns();
    const auto whole = store().conversation(conversation);
    ASSERT_TRUE(whole) << whole.error();
    for (const types::RuvekRun& r : whole->runs)
        if (r.status == "queued") ASSERT_TRUE(store().cancel_run(r.run_id));
    const auto third = std::find_if(whole->messages.begin(), whole->messages.end(),
                                    [](const types::RuvekMessage& m) { return m.content == "third"; });
    ASSERT_NE(third, whole->messages.end());
    const auto edited = store().prepare_edit(conversation, third->message_id, "third, asked again", "req-edit");
    ASSERT_TRUE(edited) << edited.error();

    std::set<std::string> statements;
    ASSERT_EQ(sqlite3_trace_v2(store().connection().handle(), SQLITE_TRACE_STMT, collect_statement, &statements),
              SQLITE_OK);
    const auto page = store().conversation_page(conversation, 2);
    ASSERT_TRUE(page) << page.error();
    const auto earlier = store().conversation_page(conversation, 1, page->view.messages.front().message_id);
    ASSERT_TRUE(earlier) << earlier.error();
    const auto read = store().conversation(conversation);
    ASSERT_TRUE(read) << read.error();
    sqlite3_trace_v2(store().connection().handle(), 0, nullptr, nullptr);
    ASSERT_FALSE(page->view.versions.empty());  // the edited question has two versions
    ASSERT_GT(statements.size(), 10u);

    const auto plan_of = [&](const std::string& sql) {
        std::string out;
        auto rows = store().connection().query_all("EXPLAIN QUERY PLAN " + sql,
                                                   [](const storage::Statement& s) { return s.column_text(3); });
        EXPECT_TRUE(rows) << sql << ": " << rows.error();
        for (const auto& row : rows.value_or(std::vector<std::string>{})) out += row + "\n";
        return out;
    };
    // The statements that must name their index, by a piece of their text.
    const struct {
        const char* statement;
        const char* index;
    } named[] = {
        {"parent_message_id = ?3", "ruvek_messages_by_parent_v14"},
        {"parent_message_id IS NULL", "ruvek_messages_by_parent_v14"},
        {"SELECT COUNT(*) FROM ruvek_messages", "ruvek_messages_on_path_v20"},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.statement);
        const auto found = std::find_if(statements.begin(), statements.end(),
                                        [&](const std::string& s) { return s.find(n.statement) != std::string::npos; });
        ASSERT_NE(found, statements.end());
        EXPECT_NE(plan_of(*found).find(n.index), std::string::npos) << *found << "\n" << plan_of(*found);
    }
    for (const std::string& sql : statements) {
        SCOPED_TRACE(sql);
        const std::string plan = plan_of(sql);
        // A SCAN walks a whole table or index; only a constant row may be.
        std::size_t at = 0;
        while ((at = plan.find("SCAN ", at)) != std::string::npos) {
            EXPECT_EQ(plan.compare(at, 17, "SCAN CONSTANT ROW"), 0) << plan;
            at += 5;
        }
    }
}

TEST_F(RuvekConversationViewTest, TheSnapshotGathersThePersonasWholeState) {
    const types::RuvekRun run = running("req-1");
    const std::vector<CallPlan> plans = {{"call-1", "fs.write", R"({"path":"a"})", true}};
    ASSERT_TRUE(store().record_tool_batch(run.run_id, testing_support::tool_reply(plans),
                                          testing_support::exchange_records(plans), 1, "requires_action",
                                          std::string("tool_approval_required"), std::nullopt));
    const auto snapshot = store().snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->identity, store().identity().value());
    EXPECT_EQ(snapshot->settings, store().settings().value());
    EXPECT_EQ(snapshot->provider, store().provider_state().value());
    ASSERT_EQ(snapshot->conversations.size(), 1u);
    EXPECT_EQ(snapshot->conversations[0].conversation_id, run.conversation_id);
    ASSERT_EQ(snapshot->recent_runs.size(), 1u);
    EXPECT_EQ(snapshot->recent_runs[0].status, "requires_action");
    EXPECT_EQ(snapshot->tool_registry, store().tool_specs().value());
    EXPECT_EQ(snapshot->tool_permissions, store().tool_permissions().value());
    ASSERT_EQ(snapshot->pending_approvals.size(), 1u);
    EXPECT_EQ(snapshot->pending_approvals[0].tool_call_id, store().tool_calls_for_run(run.run_id).value()[0].tool_call_id);
    EXPECT_TRUE(snapshot->mcp_servers.empty());
    EXPECT_TRUE(snapshot->skills.empty());
    EXPECT_EQ(snapshot->receipts, store().recent_receipts().value());
    EXPECT_EQ(snapshot->updated_at.size(), std::string("2025-01-31T09:05:07.123Z").size());

    // The provider state is read first: its failure is the snapshot's.
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_runtime_settings"));
    auto failed = store().snapshot();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), store().provider_state().error());
}

}  // namespace conversation_view_test
}  // namespace talix::ruvek::store
