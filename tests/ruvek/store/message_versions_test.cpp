// Versions of messages on a real database file: an edit and a regenerate
// keep what the line held as an earlier version, the history a run sends
// is exactly the line shown, moving between versions brings a branch back
// as it was left, and each is refused while a run of the conversation goes.
#include <gtest/gtest.h>

#include <functional>

#include "open_store_fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace message_versions_test {

types::ProviderChatResponse answer(const std::string& content) {
    return {.provider = "openai", .model = "gpt-test", .content = content, .tool_calls = {},
            .response_id = std::nullopt, .reported_model = std::nullopt, .usage = json::Value::object()};
}

class RuvekMessageVersionsTest : public testing_support::OpenRuvekStoreTest {
protected:
    std::string m_conversation;

    void SetUp() override {
        OpenRuvekStoreTest::SetUp();
        m_conversation = store().create_conversation(std::string("Versions")).value().conversation_id;
    }

    static types::RuvekRun queued_of(Result<types::RuvekTurnPreparation> prepared) {
        EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
        if (!prepared || !std::holds_alternative<types::QueuedRun>(*prepared)) return {};
        return std::get<types::QueuedRun>(*prepared).run;
    }

    void finish(const types::RuvekRun& run, const std::string& reply) {
        ASSERT_TRUE(store().claim_run(run.run_id));
        auto done = store().complete_assistant_run(run.run_id, answer(reply), reply);
        ASSERT_TRUE(done) << done.error();
    }

    types::RuvekRun turn(const std::string& request, const std::string& content, const std::string& reply) {
        const types::RuvekRun run = queued(request, content, m_conversation);
        finish(run, reply);
        return run;
    }

    // What a run sends its provider, as role:content.
    std::vector<std::string> history(const types::RuvekRun& run) {
        std::vector<std::string> out;
        const auto whole = store().messages_for_run_history(run);
        EXPECT_TRUE(whole) << whole.error();
        for (const auto& m : whole.value_or(std::vector<types::RuvekMessage>{})) out.push_back(m.role + ":" + m.content);
        const auto windowed = store().run_history(run, 100).value();
        std::vector<std::string> recent;
        for (const auto& m : windowed.recent) recent.push_back(m.role + ":" + m.content);
        EXPECT_EQ(recent, out) << "the windowed history differs from the whole one";
        return out;
    }

    // The line the conversation shows, as content, with "[i/n]" after a
    // message that has versions.
    std::vector<std::string> shown() {
        const auto page = store().conversation_page(m_conversation, 50).value();
        const auto whole = store().conversation(m_conversation).value();
        std::vector<std::string> out;
        for (const auto& m : page.view.messages) {
            std::string line = m.content;
            for (const auto& v : page.view.versions) {
                if (v.message_id == m.message_id) {
                    line += " [" + std::to_string(v.index) + "/" + std::to_string(v.count) + "]";
                }
            }
            out.push_back(line);
        }
        EXPECT_EQ(whole.messages.size(), page.view.messages.size());
        EXPECT_EQ(whole.versions.size(), page.view.versions.size());
        return out;
    }
};

TEST_F(RuvekMessageVersionsTest, AnEditKeepsTheEarlierLineAndEachRunSendsOnlyTheLineShown) {
    const types::RuvekRun first = turn("q1", "first question", "answer one");
    turn("q2", "second question", "answer two");

    const types::RuvekRun edited =
        queued_of(store().prepare_edit(m_conversation, first.requester_message_id, "  edited question ", "e1"));
    EXPECT_EQ(history(edited), (std::vector<std::string>{"user:edited question"}));
    finish(edited, "edited answer");
    EXPECT_EQ(shown(), (std::vector<std::string>{"edited question [2/2]", "edited answer"}));
    const types::RuvekRun third = turn("q3", "third", "answer three");
    EXPECT_EQ(history(third), (std::vector<std::string>{"user:edited question", "assistant:edited answer",
                                                        "user:third", "assistant:answer three"}));
    // Nothing of the earlier version was deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE conversation_id = '" + m_conversation + "'"), 8);

    // Back to the first version: the next turn continues from it.
    ASSERT_TRUE(store().show_message_version(m_conversation, first.requester_message_id));
    EXPECT_EQ(shown(), (std::vector<std::string>{"first question [1/2]", "answer one", "second question",
                                                 "answer two"}));
    const types::RuvekRun after = queued("q4", "after moving back", m_conversation);
    EXPECT_EQ(history(after), (std::vector<std::string>{"user:first question", "assistant:answer one",
                                                        "user:second question", "assistant:answer two",
                                                        "user:after moving back"}));
    finish(after, "answer four");
    EXPECT_EQ(store().conversation_summary(m_conversation).value().last_message_preview, "answer four");

    // And forward again: the edited branch comes back as it was left.
    ASSERT_TRUE(store().show_message_version(m_conversation, edited.requester_message_id));
    EXPECT_EQ(shown(), (std::vector<std::string>{"edited question [2/2]", "edited answer", "third",
                                                 "answer three"}));
}

TEST_F(RuvekMessageVersionsTest, ARegenerateIsANewRunForTheSameQuestionAndAskingAgainStartsNoOther) {
    const types::RuvekRun first = turn("q1", "question", "answer one");
    const auto outcome = store().outcome(first.run_id).value();
    ASSERT_TRUE(outcome.assistant_message);

    const types::RuvekRun again = queued_of(
        store().prepare_regenerate(m_conversation, outcome.assistant_message->message_id, "g1", std::nullopt));
    EXPECT_EQ(again.requester_message_id, first.requester_message_id);
    EXPECT_EQ(again.model, first.model);
    EXPECT_EQ(again.attempt, 2);
    EXPECT_EQ(history(again), (std::vector<std::string>{"user:question"}));
    // Asked again with the same request id, the same run answers.
    const auto repeated =
        store().prepare_regenerate(m_conversation, outcome.assistant_message->message_id, "g1", std::nullopt);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(queued_of(std::move(repeated)).run_id, again.run_id);
    finish(again, "answer again");
    EXPECT_EQ(shown(), (std::vector<std::string>{"question", "answer again [2/2]"}));
    const auto page = store().conversation_page(m_conversation, 10).value();
    ASSERT_EQ(page.view.runs.size(), 1u);
    EXPECT_EQ(page.view.runs[0].run_id, again.run_id);

    ASSERT_TRUE(store().show_message_version(m_conversation, outcome.assistant_message->message_id));
    EXPECT_EQ(shown(), (std::vector<std::string>{"question", "answer one [1/2]"}));
    const types::RuvekRun next = queued("q2", "next", m_conversation);
    EXPECT_EQ(history(next), (std::vector<std::string>{"user:question", "assistant:answer one", "user:next"}));
}

TEST_F(RuvekMessageVersionsTest, EditsRegeneratesAndMovesAreRefusedWithASentence) {
    const types::RuvekRun first = turn("q1", "question", "answer one");
    const std::string question = first.requester_message_id;
    const std::string reply = store().outcome(first.run_id).value().assistant_message->message_id;
    ASSERT_TRUE(store().prepare_regenerate(m_conversation, reply, "g1", std::nullopt));
    // The regenerated run is still going.
    struct Case {
        const char* name;
        std::function<Result<void>()> call;
        std::string_view error;
    };
    const auto as_void = [](auto result) -> Result<void> {
        if (!result) return fail(result.error());
        return {};
    };
    const std::vector<Case> going = {
        {"edit while a run goes", [&] { return as_void(store().prepare_edit(m_conversation, question, "x", "e1")); },
         RUN_STILL_GOING},
        {"regenerate while a run goes",
         [&] { return as_void(store().prepare_regenerate(m_conversation, question, "g2", std::nullopt)); },
         RUN_STILL_GOING},
        {"move while a run goes", [&] { return store().show_message_version(m_conversation, reply); },
         RUN_STILL_GOING},
    };
    const std::string before = footprint();
    for (const Case& c : going) {
        SCOPED_TRACE(c.name);
        auto refused = c.call();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(footprint(), before);
    }
    const types::RuvekRun again = std::get<types::QueuedRun>(
        store().prepare_regenerate(m_conversation, reply, "g1", std::nullopt).value()).run;
    finish(again, "answer again");

    const std::string other = store().create_conversation(std::string("Other")).value().conversation_id;
    const std::vector<Case> wrong = {
        {"edit of an answer", [&] { return as_void(store().prepare_edit(m_conversation, reply, "x", "e2")); },
         EDIT_NEEDS_USER_MESSAGE},
        {"edit in another conversation",
         [&] { return as_void(store().prepare_edit(other, question, "x", "e4")); }, MESSAGE_NOT_IN_CONVERSATION},
        {"blank edit", [&] { return as_void(store().prepare_edit(m_conversation, question, " \n ", "e5")); },
         "Ruvek turn content is required"},
        {"edit without a request id", [&] { return as_void(store().prepare_edit(m_conversation, question, "x", " ")); },
         "Ruvek request id is required for crash-safe execution"},
        {"regenerate of an answer not shown",
         [&] { return as_void(store().prepare_regenerate(m_conversation, reply, "g3", std::nullopt)); },
         MESSAGE_NOT_SHOWN},
        {"regenerate with a model the provider does not list",
         [&] { return as_void(store().prepare_regenerate(m_conversation, question, "g4", "made/up")); },
         MODEL_NOT_LISTED},
        {"a request id of another conversation's edit reused",
         [&] { return as_void(store().prepare_regenerate(other, question, "g1", std::nullopt)); },
         "Ruvek request id was reused with different turn input"},
    };
    const std::string settled = footprint();
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.name);
        auto refused = c.call();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(footprint(), settled);
    }
}

// Versions are the account's own: the messages of a conversation another
// account holds on the same file can be neither edited, regenerated nor shown.
TEST_F(RuvekMessageVersionsTest, AnotherAccountsMessagesAreNotThere) {
    const types::RuvekRun first = turn("q1", "question", "answer one");
    const std::string question = first.requester_message_id;
    const std::string reply = store().outcome(first.run_id).value().assistant_message->message_id;
    finish(queued_of(store().prepare_edit(m_conversation, question, "edited", "e1")), "two");
    ASSERT_TRUE(db().exec("PRAGMA foreign_keys = OFF"));
    for (const char* table : {"ruvek_conversations", "ruvek_messages", "ruvek_runs"})
        ASSERT_TRUE(db().execute(std::string("UPDATE ") + table +
                                     " SET owner_account_ref = 'account.4' WHERE conversation_id = ?1",
                                 m_conversation));
    ASSERT_TRUE(db().exec("PRAGMA foreign_keys = ON"));
    const std::string before = footprint();
    const struct {
        const char* name;
        std::function<Result<void>()> call;
    } cases[] = {
        {"edit", [&]() -> Result<void> {
             auto r = store().prepare_edit(m_conversation, question, "mine now", "e2");
             if (!r) return fail(r.error());
             return {};
         }},
        {"regenerate", [&]() -> Result<void> {
             auto r = store().prepare_regenerate(m_conversation, reply, "g1", std::nullopt);
             if (!r) return fail(r.error());
             return {};
         }},
        {"show", [&] { return store().show_message_version(m_conversation, question); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = c.call();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), MESSAGE_NOT_IN_CONVERSATION);
    }
    EXPECT_EQ(footprint(), before);
}

// Every change of the line marks its conversation for the memory in the
// same commit, counting the changes (a send changes no line); a follow that
// read an older count leaves the mark, the current count clears it, and the
// conversation's delete takes it.
TEST_F(RuvekMessageVersionsTest, EveryLineChangeMarksItsConversationForTheMemory) {
    const types::RuvekRun first = turn("q1", "question", "answer one");
    const std::string question = first.requester_message_id;
    const std::string reply = store().outcome(first.run_id).value().assistant_message->message_id;
    const auto mark = [&] {
        auto read = store().memory_follow_mark(m_conversation);
        EXPECT_TRUE(read) << read.error();
        return read.value_or(std::nullopt);
    };
    EXPECT_EQ(mark(), std::nullopt);
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"edit", [&] { finish(queued_of(store().prepare_edit(m_conversation, question, "edited", "e1")), "two"); }},
        {"show", [&] { ASSERT_TRUE(store().show_message_version(m_conversation, question)); }},
        {"regenerate",
         [&] { finish(queued_of(store().prepare_regenerate(m_conversation, reply, "g1", std::nullopt)), "three"); }},
    };
    std::int64_t before = 0;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        c.change();
        const std::optional<std::int64_t> now = mark();
        ASSERT_TRUE(now);
        EXPECT_GT(*now, before);
        const auto listed = store().memory_follow_marks();
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().conversation_id, m_conversation);
        EXPECT_EQ(listed->front().mark, *now);
        // A follow that read the count before this change leaves it.
        if (before > 0) {
            ASSERT_TRUE(store().memory_followed({.conversation_id = m_conversation, .mark = before}));
            EXPECT_EQ(mark(), now);
        }
        before = *now;
    }
    ASSERT_TRUE(store().memory_followed({.conversation_id = m_conversation, .mark = before}));
    EXPECT_EQ(mark(), std::nullopt);
    EXPECT_TRUE(store().memory_follow_marks().value().empty());

    // A refused change marks nothing.
    EXPECT_FALSE(store().show_message_version(m_conversation, "no-such-message"));
    EXPECT_EQ(mark(), std::nullopt);
    finish(queued_of(store().prepare_regenerate(m_conversation, question, "g2", std::nullopt)), "four");
    ASSERT_TRUE(mark());
    ASSERT_TRUE(store().delete_conversation(m_conversation));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_memory_to_follow"), 0);
}

TEST_F(RuvekMessageVersionsTest, DeletingAConversationRemovesEveryVersion) {
    const types::RuvekRun first = turn("q1", "question", "answer one");
    finish(queued_of(store().prepare_edit(m_conversation, first.requester_message_id, "edited", "e1")), "two");
    const auto removed = store().delete_conversation(m_conversation);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->messages, 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages"), 0);
}

// An edit, and a turn that carries a file, stopped at each step before their
// commit leave the conversation as it was (the edited message still shown,
// no new version, no run, no attachment row), and what was left can still
// be edited or sent; stopped after the commit, everything is there.
TEST_F(RuvekMessageVersionsTest, AnEditOrATurnWithAFileStoppedAtAnyStepLeavesAllOrNothing) {
    const types::RuvekRun first = turn("req-1", "the question", "the answer");
    const std::string question = store().run(first.run_id).value().requester_message_id;
    const std::vector<std::string> before = shown();
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER);
    for (const char* failpoint : {"ruvek_store.edit_branch_left", "ruvek_store.edit_run_queued"}) {
        SCOPED_TRACE(failpoint);
        auto stopped = talix::test::run_to_failpoint({helper, db_path(), "edit", "account.3", m_conversation + " " + question},
                                                     failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        auto reopened = open_store();
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(shown(), before);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE request_id = 'req-edit'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE on_path = 0"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_memory_to_follow"), 0);
    }
    const types::RuvekRun edited = queued_of(store().prepare_edit(m_conversation, question, "edited words", "req-edit"));
    EXPECT_EQ(history(edited), (std::vector<std::string>{"user:edited words"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_memory_to_follow"), 1);

    const struct {
        const char* failpoint;
        bool kept;
    } steps[] = {{"ruvek_store.turn_attachments_stored", false}, {"", true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.failpoint);
        const std::string request = std::string("req-file-") + (step.kept ? "kept" : "stopped");
        const std::vector<std::string> args = {helper, db_path(), "attached-turn", "account.3", request};
        if (step.kept) {
            talix::test::SpawnOptions options;
            options.argv = args;
            auto child = talix::test::ChildProcess::spawn(options);
            ASSERT_TRUE(child) << child.error();
            auto status = child->wait_exit(std::chrono::seconds(120));
            ASSERT_TRUE(status) << status.error();
            ASSERT_EQ(*status, 0) << talix::test::describe_wait_status(*status);
        } else {
            auto stopped = talix::test::run_to_failpoint(args, step.failpoint, failpoint::Action::exit);
            ASSERT_TRUE(stopped) << stopped.error();
        }
        auto reopened = open_store();
        ASSERT_TRUE(reopened) << reopened.error();
        const std::int64_t messages =
            count("SELECT COUNT(*) FROM ruvek_messages WHERE request_id = '" + request + "'");
        const std::int64_t files = count(
            "SELECT COUNT(*) FROM ruvek_message_attachments a JOIN ruvek_messages m ON m.owner_account_ref ="
            " a.owner_account_ref AND m.message_id = a.message_id WHERE m.request_id = '" + request + "'");
        const std::int64_t runs = count(
            "SELECT COUNT(*) FROM ruvek_runs r JOIN ruvek_messages m ON m.owner_account_ref = r.owner_account_ref"
            " AND m.message_id = r.requester_message_id WHERE m.request_id = '" + request + "'");
        EXPECT_EQ(messages, step.kept ? 1 : 0);
        EXPECT_EQ(files, step.kept ? 1 : 0);
        EXPECT_EQ(runs, step.kept ? 1 : 0);
        if (step.kept) {
            const std::string message_id =
                text("SELECT message_id FROM ruvek_messages WHERE request_id = '" + request + "'");
            const std::string attachment_id =
                text("SELECT attachment_id FROM ruvek_message_attachments WHERE message_id = '" + message_id + "'");
            auto opened = reopened->attachment(attachment_id);
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(opened->text, "a note that must stay whole");
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_message_attachments a WHERE NOT EXISTS (SELECT 1 FROM ruvek_messages m"
                    " WHERE m.owner_account_ref = a.owner_account_ref AND m.message_id = a.message_id)"),
              0);
}

}  // namespace message_versions_test
}  // namespace talix::ruvek::store
