// The shell's own commands through the real dispatcher, JSON in and JSON or
// an error sentence out.
#include "startup/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_reset/start_fresh.h"
#include "dispatcher/dispatcher.h"
#include "startup/repair_status.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "test_app.h"

namespace talix::startup {
namespace commands_test {

using dispatcher::ReplyStatus;

// Both commands run on the main thread, so nothing is ever handed here.
class UnusedExecutor final : public dispatcher::Executor {
public:
    void run_blocking(dispatcher::Task) override { ADD_FAILURE() << "main-thread command sent to the pool"; }
    void run_async(dispatcher::Task) override { ADD_FAILURE() << "main-thread command sent to the runtime"; }
    void run_in_lane(std::string_view, dispatcher::Task) override { ADD_FAILURE() << "main-thread command sent to a lane"; }
    void post_to_main(dispatcher::Task) override { ADD_FAILURE() << "main-thread command posted back"; }
};

struct Answer {
    ReplyStatus status;
    std::string json;  // compact text of the answered value
};

class ShellCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { reset_registry(); }

    // A new registry (a new process's managed states) and a dispatcher over it.
    void reset_registry() {
        m_states = std::make_shared<dispatcher::StateRegistry>();
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, std::make_shared<UnusedExecutor>());
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    Answer call(const std::string& command, const std::string& arguments) {
        std::vector<Answer> answers;
        dispatcher::Reply reply(command, [&](ReplyStatus status, json::Ordered value) {
            answers.push_back({status, value.dump()});
        });
        m_dispatcher->handle(
            dispatcher::Invocation{command, json::Value::parse(arguments), std::move(reply), m_app});
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Answer{ReplyStatus::rejected, "<no answer>"} : answers.front();
    }

    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<testing::TestApp> m_app = std::make_shared<testing::TestApp>();
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

std::string quoted(const std::string& sentence) { return json::Value(sentence).dump(); }

TEST_F(ShellCommandsTest, ApplyWindowChromeAcceptsAnyTextsAndRejectsMissingOrNonText) {
    const std::string missing_caption = quoted(
        "invalid args `captionColor` for command `apply_window_chrome`: command apply_window_chrome missing "
        "required key captionColor");
    const std::string missing_text = quoted(
        "invalid args `textColor` for command `apply_window_chrome`: command apply_window_chrome missing required "
        "key textColor");
    struct Case {
        std::string arguments;
        ReplyStatus status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {R"({"captionColor":"#1e1e2e","textColor":"#cdd6f4"})", ReplyStatus::resolved, "null"},
        {R"({"captionColor":"","textColor":"not a colour"})", ReplyStatus::resolved, "null"},
        {R"j({"captionColor":"rebeccapurple","textColor":"rgb(1,2,3)","extra":5})j", ReplyStatus::resolved, "null"},
        {R"({"textColor":"#ffffff"})", ReplyStatus::rejected, missing_caption},
        {R"({})", ReplyStatus::rejected, missing_caption},
        {R"({"captionColor":"#000000"})", ReplyStatus::rejected, missing_text},
        {R"({"captionColor":null,"textColor":"#ffffff"})", ReplyStatus::rejected,
         quoted("invalid args `captionColor` for command `apply_window_chrome`: invalid type: null, expected a "
                "string")},
        {R"({"captionColor":"#000000","textColor":12})", ReplyStatus::rejected,
         quoted("invalid args `textColor` for command `apply_window_chrome`: invalid type: an integer, expected a "
                "string")},
        {R"({"captionColor":{"r":0},"textColor":"#ffffff"})", ReplyStatus::rejected,
         quoted("invalid args `captionColor` for command `apply_window_chrome`: invalid type: an object, expected "
                "a string")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Answer answer = call("apply_window_chrome", c.arguments);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.json, c.answer);
    }
    EXPECT_TRUE(m_app->events().empty()) << "window chrome must not send events";
}

TEST_F(ShellCommandsTest, ReadWorkspaceRepairStatusAnswersThePublishedStatus) {
    struct Case {
        const char* name;
        WorkspaceRepairStatus status;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"ready", finished_status({}), R"({"required":false,"message":"TALIX OS workspace is ready.","details":[]})"},
        {"started safely", finished_status({"first note", "second note"}),
         R"({"required":true,"message":"TALIX OS started safely. Some preserved account or legacy repair work )"
         R"(remains pending.","details":["first note","second note"]})"},
        {"stopped", stopped_status("TALIX OS could not acquire its local single-instance guard."),
         R"({"required":true,"message":"TALIX OS could not finish starting. Your workspace has been preserved.",)"
         R"("details":["TALIX OS could not acquire its local single-instance guard."]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_registry();
        ASSERT_TRUE(publish_workspace_repair_status(*m_states, c.status));
        // Arguments are not read.
        const Answer answer = call("read_workspace_repair_status", R"({"ignored":true})");
        EXPECT_EQ(answer.status, ReplyStatus::resolved);
        EXPECT_EQ(answer.json, c.json);
    }
}

TEST_F(ShellCommandsTest, ReadWorkspaceRepairStatusBeforeStartUpPublishedOne) {
    const Answer answer = call("read_workspace_repair_status", "{}");
    EXPECT_EQ(answer.status, ReplyStatus::rejected);
    EXPECT_EQ(answer.json, quoted("state not managed for field `state` on command `read_workspace_repair_status`. "
                                  "Register this state with the state registry before using this command."));
}

// A Start fresh that began waiting after start-up, or finished since its
// note was published, is told as it stands: the workspace's journal says
// whether one waits.
TEST_F(ShellCommandsTest, ReadWorkspaceRepairStatusTellsAStartFreshAsItStands) {
    auto dir = talix::test::TempDir::create("talix-repair-status");
    ASSERT_TRUE(dir) << dir.error();
    talix::test::ScopedEnv env;
    env.set("TALIX_OS_WORKSPACE_ROOT", dir->path().string());
    const std::filesystem::path journal = dir->path() / "system" / "start-fresh-journal.json";
    std::filesystem::create_directories(journal.parent_path());

    // A journal of a run that holds the account's memory database.
    const nlohmann::json receipt = {{"receiptId", "receipt.start-fresh.1"}, {"status", "completed"},
                                    {"backupPath", "/b"}, {"backupSha256", std::string(64, 'a')},
                                    {"backupByteLength", 1}, {"sqliteIntegrity", "ok"},
                                    {"cleared", nlohmann::json::array()}, {"preserved", nlohmann::json::array()},
                                    {"clearRuvek", false}, {"clearMemory", true},
                                    {"resetAt", "2026-01-01T00:00:00Z"}};
    auto journal_of = [&](const nlohmann::json& memory) {
        return nlohmann::json{{"schemaVersion", 1},  {"status", "committing"},
                              {"folder", (dir->path() / "backups").string()},
                              {"accountRef", "account.7"}, {"accountMemoryDatabase", memory}, {"receipt", receipt}}
            .dump();
    };
    const std::optional<std::string> holds_memory = journal_of((dir->path() / "memory.db").string());
    // A run without a memory step is finished by the next start and holds
    // nothing meanwhile.
    const std::optional<std::string> no_memory_step = journal_of(nullptr);
    const std::string could_not = std::string(app_reset::START_FRESH_RESUMING) +
                                  ", but it could not: Unable to commit Start fresh reset: disk full.";
    const std::string waiting(app_reset::START_FRESH_WAITING);
    const std::string since(app_reset::START_FRESH_FINISHED_SINCE);
    const std::string other = "Skills catalog import needs attention: unreadable";
    struct Case {
        const char* name;
        WorkspaceRepairStatus published;
        std::optional<std::string> journal;
        WorkspaceRepairStatus answered;
    };
    const std::vector<Case> cases = {
        {"began waiting after a clean start", finished_status({}), holds_memory,
         {true, std::string(STARTED_SAFELY_MESSAGE), {waiting}}},
        {"waiting, as the start-up said", finished_status({could_not}), holds_memory, finished_status({could_not})},
        {"a run without a memory step", finished_status({}), no_memory_step, finished_status({})},
        {"finished since, the note was the only line", finished_status({could_not}), std::nullopt,
         {true, std::string(FINISHED_LEFTOVER_MESSAGE), {since}}},
        {"finished since, beside other work", finished_status({could_not, other}), std::nullopt,
         finished_status({since, other})},
        {"nothing waits, nothing said", finished_status({other}), std::nullopt, finished_status({other})},
        {"a stopped start stays stopped", stopped_status("locked"), holds_memory, stopped_status("locked")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_registry();
        std::filesystem::remove(journal);
        if (c.journal) std::ofstream(journal) << *c.journal;
        ASSERT_TRUE(publish_workspace_repair_status(*m_states, c.published));
        const Answer answer = call("read_workspace_repair_status", "{}");
        EXPECT_EQ(answer.status, ReplyStatus::resolved);
        nlohmann::ordered_json expected;
        to_json(expected, c.answered);
        EXPECT_EQ(answer.json, expected.dump());
    }
}

// Regression: a damaged phone value that a removal or a Start fresh deleted
// kept its start-up note, and the headline naming pending work, until the
// next start. The note follows the lock as it stands.
TEST(RepairStatusTest, TheContinuityNoteFollowsTheLockAsItStands) {
    const std::string damaged = "continuity_crypto.authentication_failed: ciphertext authentication failed; the "
                                "protected value was not returned";
    const std::string key_missing = "continuity_crypto.key_missing: the referenced data key is missing; restore "
                                    "the matching OS keyring entry before repair";
    const std::string note = continuity_locked_line(damaged);
    const std::string other = "Skills catalog import needs attention: unreadable";
    const std::string finished = std::string(app_reset::START_FRESH_RESUMING) + ". It is complete now: receipt r.";
    struct Case {
        const char* name;
        WorkspaceRepairStatus published;
        std::optional<std::string> locked;
        WorkspaceRepairStatus answered;
    };
    const std::vector<Case> cases = {
        {"still locked", finished_status({note, other}), damaged, finished_status({note, other})},
        {"gone, the only note", finished_status({note}), std::nullopt, finished_status({})},
        {"gone, beside other work", finished_status({other, note}), std::nullopt, finished_status({other})},
        {"gone, beside finished work", finished_status({finished, note}), std::nullopt,
         {true, std::string(FINISHED_LEFTOVER_MESSAGE), {finished}}},
        {"locked now by another cause", finished_status({note}), key_missing,
         finished_status({continuity_locked_line(key_missing)})},
        {"no note to follow", finished_status({other}), std::nullopt, finished_status({other})},
        {"a stopped start stays stopped", stopped_status(note), std::nullopt, stopped_status(note)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_continuity_lock_now(c.published, c.locked), c.answered);
    }
    // The damaged value's note says the phone link works and what each repair
    // keeps or loses, not that the link is locked.
    EXPECT_EQ(note.find("are locked"), std::string::npos) << note;
    EXPECT_NE(note.find("the phone link included, works as usual"), std::string::npos) << note;
    EXPECT_NE(note.find("keeps your memory, notes, Ruvek conversations and artifacts"), std::string::npos) << note;
    EXPECT_NE(note.find("everything saved since that backup is lost"), std::string::npos) << note;
}

TEST(RepairStatusTest, PublishedStatusIsNeverReplaced) {
    dispatcher::StateRegistry states;
    EXPECT_TRUE(publish_workspace_repair_status(states, stopped_status("first")));
    EXPECT_FALSE(publish_workspace_repair_status(states, finished_status({})));
    ASSERT_NE(states.get<WorkspaceRepairStatus>(), nullptr);
    EXPECT_EQ(*states.get<WorkspaceRepairStatus>(), stopped_status("first"));
}

}  // namespace commands_test
}  // namespace talix::startup
