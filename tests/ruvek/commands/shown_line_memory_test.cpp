// The memory follows the line a conversation shows, through the real
// dispatcher, the account's production memory state and real runs: an edit
// retires the facts taken from the replaced words, choosing that version
// again brings them back, a fact another shown message states stays, and a
// stop between the line's change and the memory's is finished at the next
// start, also where the program was killed (SIGKILL) at a step of the change
// and started again in a new process. What memory holds is read back from
// the account's ledger file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/commands/command_table.h"
#include "ruvek/commands/run_fixture.h"
#include "ruvek/commands/run_memory.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/scoped_env.h"

namespace talix::ruvek::commands::test {
namespace shown_line_memory_test {

constexpr const char* FENCE = "My task is to repair the garden fence.";
constexpr const char* SHED = "My task is to paint the garden shed.";

class ShownLineMemory : public RunCommands {
protected:
    std::shared_ptr<memory::commands::MemoryCommandState> make_memory() override { return production_memory(); }
    std::vector<dispatcher::CommandTable> tables() override {
        return {command_table(), memory::commands::command_table()};
    }

    void SetUp() override {
        RunCommands::SetUp();
        if (HasFatalFailure()) return;
        verified_provider_setup();
        auto made = call("create_ruvek_conversation", {{"input", {{"title", "Chores"}}}});
        ASSERT_TRUE(made.ok) << made.error();
        m_conversation = made.value["conversationId"].get<std::string>();
    }

    std::string next_request() { return "req-" + std::to_string(++m_requests); }
    // The user message a run answered.
    std::string asked(const json::Value& outcome) {
        return text("SELECT requester_message_id FROM ruvek_runs WHERE run_id = '" +
                    outcome["run"]["runId"].get<std::string>() + "'")
            .value_or("");
    }
    std::string turn(const std::string& content) {
        return asked(ran("execute_ruvek_turn",
                         {{"conversationId", m_conversation}, {"content", content}, {"requestId", next_request()}},
                         "Noted."));
    }
    std::string edit(const std::string& message_id, const std::string& content) {
        return asked(ran("edit_ruvek_message",
                         {{"conversationId", m_conversation}, {"messageId", message_id}, {"content", content},
                          {"requestId", next_request()}},
                         "Noted."));
    }
    void show(const std::string& message_id) {
        auto shown = call("show_ruvek_message_version",
                          {{"input", {{"conversationId", m_conversation}, {"messageId", message_id}}}});
        ASSERT_TRUE(shown.ok) << shown.error();
    }

    std::vector<std::string> ledger_rows(const std::string& sql) {
        const auto path = m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
        auto opened = storage::Connection::open(path.string());
        EXPECT_TRUE(opened) << opened.error();
        if (!opened) return {};
        auto rows = opened->query_all(sql, [](const storage::Statement& r) -> Result<std::string> {
            return r.column_text(0);
        });
        EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error());
        return rows.value_or(std::vector<std::string>{});
    }
    // Each fact as "value: state", by value.
    std::vector<std::string> facts() {
        return ledger_rows(
            "SELECT json_extract(data_json, '$.value') || ': ' || assertion_state FROM memory_records"
            " WHERE memory_id LIKE 'profile_fact:%' AND tombstone = 0 ORDER BY json_extract(data_json, '$.value')");
    }
    // What the memory's own commands list of the fact (the view and the
    // phone read the same records).
    std::string listed_state(const std::string& value) {
        auto listed = call("read_memory_records", json::Value::object());
        EXPECT_TRUE(listed.ok) << listed.error();
        if (!listed.ok) return {};
        for (const auto& record : listed.value)
            if (record["data"].value("value", "") == value) return record["assertionState"].get<std::string>();
        return "(not listed)";
    }

    std::string m_conversation;
};

TEST_F(ShownLineMemory, AnEditRetiresTheReplacedTextsFactsAndItsVersionShownAgainBringsThemBack) {
    const std::string fence = turn(FENCE);
    ASSERT_EQ(facts(), (std::vector<std::string>{"to repair the garden fence: active"}));
    const std::string shed = edit(fence, SHED);

    const struct {
        const char* step;
        std::string shown;
        std::vector<std::string> facts;
    } steps[] = {
        {"the edit", "", {"to paint the garden shed: active", "to repair the garden fence: contradicted"}},
        {"the first version chosen again", fence,
         {"to paint the garden shed: contradicted", "to repair the garden fence: active"}},
        {"the edit chosen again", shed, {"to paint the garden shed: active", "to repair the garden fence: contradicted"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        if (!step.shown.empty()) show(step.shown);
        EXPECT_EQ(facts(), step.facts);
    }
    EXPECT_EQ(listed_state("to repair the garden fence"), "contradicted");
    EXPECT_EQ(listed_state("to paint the garden shed"), "active");

    // Retired, never deleted: each step is a revision of the fact with its
    // reason beside it.
    EXPECT_EQ(ledger_rows("SELECT revision FROM memory_records WHERE json_extract(data_json, '$.value') ="
                          " 'to repair the garden fence'"),
              (std::vector<std::string>{"4"}));
    EXPECT_EQ(ledger_rows("SELECT event_type || ' ' || json_extract(payload_json, '$.reason') || ' '"
                          " || json_extract(payload_json, '$.revision') FROM memory_node_events"
                          " WHERE event_type LIKE 'profile.fact.re%' AND json_extract(payload_json, '$.key') ="
                          " (SELECT json_extract(data_json, '$.key') FROM memory_records"
                          " WHERE json_extract(data_json, '$.value') = 'to repair the garden fence') ORDER BY sequence"),
              (std::vector<std::string>{"profile.fact.retired source_message_not_shown 2",
                                        "profile.fact.restored source_message_shown 3",
                                        "profile.fact.retired source_message_not_shown 4"}));
}

TEST_F(ShownLineMemory, AFactAnotherShownMessageStatesStaysAndANewAnswerRetiresWhatFollowedTheOldOne) {
    const std::string first = turn("Call me Sam");
    turn(FENCE);
    ASSERT_EQ(facts(), (std::vector<std::string>{"Sam: active", "to repair the garden fence: active"}));

    // The message the name was taken from is replaced by one saying it too.
    edit(first, "call me Sam");
    EXPECT_EQ(facts(), (std::vector<std::string>{"Sam: active", "to repair the garden fence: contradicted"}));
    // Shown again, the first version brings back what was said after it.
    show(first);
    EXPECT_EQ(facts(), (std::vector<std::string>{"Sam: active", "to repair the garden fence: active"}));

    // A new answer to the first question leaves the questions after it.
    const std::string first_answer =
        text("SELECT m.message_id FROM ruvek_messages m JOIN ruvek_runs r ON r.run_id = m.run_id"
             " WHERE m.role = 'assistant' AND r.requester_message_id = '" + first + "'")
            .value_or("");
    ran("regenerate_ruvek_answer",
        {{"conversationId", m_conversation}, {"messageId", first_answer}, {"requestId", next_request()}}, "Hello, Sam.");
    EXPECT_EQ(facts(), (std::vector<std::string>{"Sam: active", "to repair the garden fence: contradicted"}));
}

// A stop after the line's commit, before the memory followed it (what a
// kill -9 between the two leaves): the line's commit marked its
// conversation, and the next start follows the marked conversations alone
// and clears their marks. A conversation nothing marks is not looked at,
// even where its line and its facts disagree; a deleted conversation's
// facts stay, as its delete says.
TEST_F(ShownLineMemory, TheStartFinishesTheMarkedLineChangesAndLooksAtNothingElse) {
    const std::string fence = turn(FENCE);
    const auto conversation_with = [&](const char* title, const char* words) {
        auto made = call("create_ruvek_conversation", {{"input", {{"title", title}}}});
        EXPECT_TRUE(made.ok) << made.error();
        const std::string id = made.ok ? made.value["conversationId"].get<std::string>() : "";
        const json::Value outcome =
            ran("execute_ruvek_turn", {{"conversationId", id}, {"content", words}, {"requestId", next_request()}},
                "Noted.");
        return std::pair(id, asked(outcome));
    };
    const std::string gone = conversation_with("Gone", "My task is to sweep the porch.").first;
    ASSERT_TRUE(call("delete_ruvek_conversation", {{"input", {{"conversationId", gone}}}}).ok);
    const auto [unmarked, pond] = conversation_with("Unmarked", "My task is to clean the pond.");

    // The edit of the chores made by a process that ends after the line's
    // commit, before any memory followed it; the pond's edit made by the
    // store alone, its mark then lost as if it had never been written.
    {
        talix::test::SpawnOptions options;
        options.argv = {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), m_state->database_path().string(),
                        "edit", "account.7", m_conversation + " " + fence};
        auto child = talix::test::ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error();
        auto status = child->wait_exit(std::chrono::seconds(120));
        ASSERT_TRUE(status) << status.error();
        ASSERT_EQ(*status, 0) << talix::test::describe_wait_status(*status);
    }
    auto edited = m_state->with_active_store([&](store::RuvekStore& store, const ActiveAccountAuthority&) {
        return store.prepare_edit(unmarked, pond, "Thanks for the help.", next_request());
    });
    ASSERT_TRUE(edited) << edited.error();
    const std::string thanks =
        text("SELECT message_id FROM ruvek_messages WHERE request_id = 'req-edit'").value_or("");
    ASSERT_FALSE(thanks.empty());
    for (const std::string& question : {thanks, std::get<types::QueuedRun>(*edited).run.requester_message_id}) {
        const std::string run_id =
            text("SELECT run_id FROM ruvek_runs WHERE requester_message_id = '" + question + "'").value_or("");
        auto ended = m_state->with_active_store([&](store::RuvekStore& store, const ActiveAccountAuthority&) {
            return store.cancel_run(run_id);
        });
        ASSERT_TRUE(ended) << ended.error();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_memory_to_follow WHERE mark = 1 AND conversation_id IN ('" +
                    m_conversation + "', '" + unmarked + "')"),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_memory_to_follow"), 2);
    exec("DELETE FROM ruvek_memory_to_follow WHERE conversation_id = '" + unmarked + "'");
    const std::vector<std::string> before = {"to clean the pond: active", "to repair the garden fence: active",
                                             "to sweep the porch: active"};
    EXPECT_EQ(facts(), before);

    // The start's look, as the account's binding runs it.
    const std::vector<std::string> after = {"to clean the pond: active", "to repair the garden fence: contradicted",
                                            "to sweep the porch: active"};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "a second start changes nothing more");
        auto followed = m_state->with_active_store([&](store::RuvekStore& store, const ActiveAccountAuthority& a) {
            return follow_shown_line(m_memory, store, a.owner_account_ref, std::nullopt);
        });
        ASSERT_TRUE(followed) << followed.error();
        EXPECT_EQ(*followed, start == 0 ? 1 : 0);
        EXPECT_EQ(facts(), after);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_memory_to_follow"), 0);
    }

    // The edit command follows its own conversation at once, marked or not,
    // and leaves no mark behind.
    edit(thanks, "My task is to mend the garden gate.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_memory_to_follow"), 0);
}

// The program killed (SIGKILL) at a step of a line's change, then started
// again in a new process. Each change is made in a conversation of its own
// by the program (the crash helper: the production start-up steps, then the
// command through the dispatcher), with the memory state and stores the
// start builds; the kill comes while the command is at that step.
class ShownLineKill : public ShownLineMemory {
protected:
    enum class Change { edit, regenerate, version_move };
    struct Sent {
        std::string command;
        json::Value args;
    };
    struct Case {
        const char* name;
        Change change;
        std::vector<std::string> facts_before;
        std::vector<std::string> events_before;
        std::vector<std::string> facts_after;
        std::vector<std::string> events_after;
    };
    // What the memory holds before each change and once it followed it:
    // "value: state revision" and "event reason revision value". Each
    // change has facts of its own: the memory keeps one fact for the same
    // words, wherever they were said.
    static std::vector<Case> cases() {
        const std::string retired = "profile.fact.retired source_message_not_shown 2 ";
        return {
            {"an edit", Change::edit, {"to repair the garden fence: active 1"}, {},
             {"to repair the garden fence: contradicted 2"}, {retired + "to repair the garden fence"}},
            {"a new answer to an earlier question", Change::regenerate,
             {"Sam: active 1", "to clean the pond: active 1"}, {},
             {"Sam: active 1", "to clean the pond: contradicted 2"}, {retired + "to clean the pond"}},
            {"a move back to the first version", Change::version_move,
             {"to sweep the porch: contradicted 2", "to wash the car: active 1"}, {retired + "to sweep the porch"},
             {"to sweep the porch: active 3", "to wash the car: contradicted 2"},
             {"profile.fact.restored source_message_shown 3 to sweep the porch", retired + "to sweep the porch",
              retired + "to wash the car"}},
        };
    }

    // A conversation of its own holding what the change needs, made in this
    // process (the memory followed each step here); the command the
    // program then sends.
    Sent prepare(Change change, const std::string& title) {
        auto made = call("create_ruvek_conversation", {{"input", {{"title", title}}}});
        EXPECT_TRUE(made.ok) << made.error();
        if (!made.ok) return {};
        m_conversation = made.value["conversationId"].get<std::string>();
        switch (change) {
        case Change::edit: {
            const std::string fence = turn(FENCE);
            return {"edit_ruvek_message",
                    {{"input", {{"conversationId", m_conversation}, {"messageId", fence}, {"content", SHED},
                                {"requestId", next_request()}}}}};
        }
        case Change::regenerate: {
            const std::string first = turn("Call me Sam");
            turn("My task is to clean the pond.");
            const std::string answer =
                text("SELECT m.message_id FROM ruvek_messages m JOIN ruvek_runs r ON r.run_id = m.run_id"
                     " WHERE m.role = 'assistant' AND r.requester_message_id = '" + first + "'")
                    .value_or("");
            return {"regenerate_ruvek_answer",
                    {{"input", {{"conversationId", m_conversation}, {"messageId", answer},
                                {"requestId", next_request()}}}}};
        }
        case Change::version_move: {
            const std::string porch = turn("My task is to sweep the porch.");
            edit(porch, "My task is to wash the car.");
            return {"show_ruvek_message_version",
                    {{"input", {{"conversationId", m_conversation}, {"messageId", porch}}}}};
        }
        }
        return {};
    }

    std::vector<std::string> facts_here() {
        return ledger_rows(
            "SELECT json_extract(data_json, '$.value') || ': ' || assertion_state || ' ' || revision"
            " FROM memory_records WHERE memory_id LIKE 'profile_fact:%' AND tombstone = 0"
            " AND json_extract(data_json, '$.sourceConversationId') = '" + m_conversation + "' ORDER BY 1");
    }
    std::vector<std::string> events_here() {
        return ledger_rows(
            "SELECT e.event_type || ' ' || json_extract(e.payload_json, '$.reason') || ' '"
            " || json_extract(e.payload_json, '$.revision') || ' ' || json_extract(r.data_json, '$.value')"
            " FROM memory_node_events e JOIN memory_records r ON r.memory_id = json_extract(e.payload_json, '$.memoryId')"
            " WHERE e.conversation_id = '" + m_conversation + "' AND e.event_type LIKE 'profile.fact.re%' ORDER BY 1");
    }
    std::int64_t marks_here() {
        return count("SELECT COUNT(*) FROM ruvek_memory_to_follow WHERE conversation_id = '" + m_conversation + "'");
    }
    // The user messages the conversation shows.
    std::string line_here() {
        return text("SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM ruvek_messages"
                    " WHERE conversation_id = '" + m_conversation + "' AND on_path = 1 AND role = 'user'"
                    " ORDER BY message_id)")
            .value_or("");
    }

    std::vector<std::string> program(std::vector<std::string> args) const {
        args.insert(args.begin(), {talix::test::in_build_tree(TALIX_RUVEK_SHOWN_LINE_CRASH_HELPER), m_root.string()});
        return args;
    }
    void kill_program_at(const char* point, const Sent& sent) {
        auto killed = talix::test::kill_at_failpoint(program({"command", sent.command, sent.args.dump()}), point,
                                                     s_keyring->child_environment());
        ASSERT_TRUE(killed) << killed.error();
    }
    void start_program(const char* binding = "start") {
        auto started = talix::test::run_checked(program({binding}), std::chrono::seconds(120),
                                                talix::test::environment_with(s_keyring->child_environment()));
        ASSERT_TRUE(started) << started.error();
    }

    // The change killed at `point`, then two bindings of the account (a
    // start each, or a sign-in then a start). `line_committed`: the kill came
    // after the line's commit; `memory_committed`: also after the memory's.
    void kill_then_start(const char* point, bool line_committed, bool memory_committed,
                         const char* first_binding = "start") {
        int serial = 0;
        for (const Case& c : cases()) {
            SCOPED_TRACE(c.name);
            const Sent sent = prepare(c.change, std::string("Chores ") + std::to_string(++serial));
            if (HasFatalFailure() || sent.command.empty()) return;
            ASSERT_EQ(facts_here(), c.facts_before);
            ASSERT_EQ(events_here(), c.events_before);
            ASSERT_EQ(marks_here(), 0);
            const std::string line = line_here();

            kill_program_at(point, sent);
            if (HasFatalFailure()) return;
            // What the killed program left.
            EXPECT_EQ(line_here() != line, line_committed);
            EXPECT_EQ(marks_here(), line_committed ? 1 : 0);
            EXPECT_EQ(facts_here(), memory_committed ? c.facts_after : c.facts_before);
            EXPECT_EQ(events_here(), memory_committed ? c.events_after : c.events_before);

            for (const char* binding : {first_binding, "start"}) {
                SCOPED_TRACE(std::string("binding after the kill: ") + binding);
                start_program(binding);
                if (HasFatalFailure()) return;
                EXPECT_EQ(facts_here(), line_committed ? c.facts_after : c.facts_before);
                EXPECT_EQ(events_here(), line_committed ? c.events_after : c.events_before);
                EXPECT_EQ(marks_here(), 0);
                EXPECT_EQ(line_here() != line, line_committed);
            }
        }
    }
};

TEST_F(ShownLineKill, KilledBeforeTheLinesCommitNothingChangedAndTheStartFindsNothingMarked) {
    kill_then_start("ruvek_store.line_marked", false, false);
}

// Before the memory began, and inside its transaction with the fact's new
// revision and its event written: either way the memory holds nothing of
// the change, and the start retires the fact once.
TEST_F(ShownLineKill, KilledBeforeTheMemoryFollowedTheStartRetiresTheFactOnce) {
    kill_then_start("ruvek_commands.line_committed", true, false);
}

TEST_F(ShownLineKill, KilledInsideTheMemorysTransactionTheStartRetiresTheFactOnce) {
    kill_then_start("node.line_change_written", true, false);
}

// The memory followed, its mark still there: the start clears the mark and
// writes no second revision or event.
TEST_F(ShownLineKill, KilledAfterTheMemorysCommitTheStartOnlyClearsTheMark) {
    kill_then_start("ruvek_commands.memory_followed", true, true);
}

// A user who signs in again (or switches back) before restarting: the
// sign-in binds the account and finishes the cut-off change as a start does.
TEST_F(ShownLineKill, KilledBeforeTheMemoryFollowedTheNextSignInRetiresTheFactOnce) {
    kill_then_start("ruvek_commands.line_committed", true, false, "sign-in");
}

}  // namespace shown_line_memory_test
}  // namespace talix::ruvek::commands::test
