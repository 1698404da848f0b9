#include "velmarr/phone_turns.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "velmarr/fences.h"
#include "velmarr/runtime/runtime_fixture.h"

namespace talix::velmarr {
namespace phone_turns_test {

using namespace std::chrono_literals;

class PhoneTurnsTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_standin = m_dir->path() / "standin";
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_standin);
        std::filesystem::create_directories(m_project);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
        // Grok CLI installed but not signed in.
        const auto grok = m_dir->path() / "grok";
        write_file(grok, "#!/bin/sh\nexit 1\n");
        ::chmod(grok.c_str(), 0700);
        m_env.set("TALIX_GROK_BIN", grok.string());
    }

    // Sessions of acct-1: s-1 (Claude, `status`), s-arch (archived), and
    // s-other of acct-2.
    std::shared_ptr<VelmarrRuntime> start_sessions(std::string status, std::string model = "claude-fable-5") {
        VelmarrStore store = VelmarrStore::fresh();
        auto local = [&](std::string id, std::string owner) {
            auto record = session(std::move(id), std::move(owner), "idle");
            record.session.runtime = "claude-code";
            record.session.model_id = model;
            record.session.project_path = m_project.string();
            return record;
        };
        auto archived = local("s-arch", "acct-1");
        archived.session.archived_at = 9;
        store.sessions = {{"s-1", local("s-1", "acct-1")}, {"s-arch", archived}, {"s-other", local("s-other", "acct-2")}};
        write_store(store);
        auto runtime = start();
        if (runtime) {
            (void)runtime->state().with_locked([&](VelmarrStore& s) { s.sessions.at("s-1").session.status = status; });
        }
        return runtime;
    }

    std::filesystem::path m_standin;
    std::filesystem::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST(ContinuityIdentifiers, ContractRuleAndConversationNamespace) {
    struct Case {
        std::string text;
        bool contract;
    };
    const Case ids[] = {
        {"ab", false},
        {"abc", true},
        {"Req-1", false},
        {"req-1", true},
        {"1req", false},
        {"a.b-c:d_e9", true},
        {"req 1", false},
        {" req-1", false},
        {"r" + std::string(127, 'a'), true},
        {"r" + std::string(128, 'a'), false},
        {"", false},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(is_contract_identifier(c.text), c.contract);
        auto checked = require_contract_identifier("requestId", c.text);
        EXPECT_EQ(checked.has_value(), c.contract);
        if (!checked) {
            EXPECT_EQ(checked.error(), "Continuity requestId is not a contract identifier");
        }
    }
    struct Conversation {
        std::string id;
        std::optional<std::string> error;
    };
    const Conversation conversations[] = {
        {"conversation.abc", std::nullopt},
        {"conv.abc", "Velmarr continuity conversationId must use the conversation namespace"},
        {"Conversation.abc", "Continuity conversationId is not a contract identifier"},
        {" conversation.abc", "Continuity conversationId is not a contract identifier"},
        {"conversation.abc ", "Continuity conversationId is not a contract identifier"},
    };
    for (const auto& c : conversations) {
        SCOPED_TRACE("'" + c.id + "'");
        auto checked = check_continuity_conversation_id(c.id);
        ASSERT_EQ(checked.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(checked.error(), *c.error);
        }
    }
}

TEST_F(PhoneTurnsTest, BlockReasonAndPlanWriteNothing) {
    auto runtime = start_sessions("resting");
    ASSERT_TRUE(runtime);
    const auto before = stored();
    EXPECT_EQ(continuity_session_block_reason(*runtime, "acct-1", "s-1").value(), std::nullopt);
    EXPECT_EQ(continuity_session_block_reason(*runtime, "acct-1", "s-other").value(),
              "Velmarr local session is missing or was deleted; provider was not called");
    EXPECT_EQ(continuity_session_block_reason(*runtime, "acct-1", "s-none").value(),
              "Velmarr local session is missing or was deleted; provider was not called");
    EXPECT_EQ(continuity_session_block_reason(*runtime, "acct-1", "s-arch").value(),
              "Velmarr local session is archived; provider was not called");

    auto seat = plan_continuity_turn(*runtime, "acct-1", "s-1", "hello");
    ASSERT_TRUE(seat) << seat.error();
    EXPECT_EQ(*seat, (VelmarrContinuitySeat{"runtime.velmarr.claude-code", "claude-fable-5"}));
    auto foreign = plan_continuity_turn(*runtime, "acct-1", "s-other", "hello");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "Velmarr session was not found.");
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());
}

TEST_F(PhoneTurnsTest, PlanRefusesBusySessionsAndToolsThatAreNotReady) {
    struct Case {
        const char* name;
        std::string status;
        std::string model;
        std::string sentence;
    };
    const Case cases[] = {
        {"working", "working", "claude-fable-5", "Velmarr session is not idle for a remote continuity turn."},
        {"switching", "switching", "claude-fable-5", "Velmarr session is not idle for a remote continuity turn."},
        {"failed", "failed", "claude-fable-5", "Velmarr session is not idle for a remote continuity turn."},
        {"unknown model", "idle", "no-such-model", "The selected Velmarr model is not supported."},
        {"Grok signed out", "idle", "grok-4.6", "Grok CLI is offline or not ready on this computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = start_sessions(c.status, c.model);
        ASSERT_TRUE(runtime);
        auto planned = plan_continuity_turn(*runtime, "acct-1", "s-1", "hello");
        ASSERT_FALSE(planned);
        EXPECT_EQ(planned.error(), c.sentence);
    }
}

TEST_F(PhoneTurnsTest, SubmissionWithTheSeatChecksRequestSeatAndFence) {
    write_file(m_standin / "mode", "reply");
    auto runtime = start_sessions("idle");
    ASSERT_TRUE(runtime);
    const VelmarrContinuitySeat seat{"runtime.velmarr.claude-code", "claude-fable-5"};
    const auto before = snapshot(*runtime);
    struct Case {
        const char* name;
        std::string request_id;
        VelmarrContinuitySeat seat;
        std::string sentence;
    };
    const Case cases[] = {
        {"short request id", "ab", seat, "Continuity requestId is not a contract identifier"},
        {"capital in request id", "Req-1", seat, "Continuity requestId is not a contract identifier"},
        {"129 characters", "r" + std::string(128, 'a'), seat, "Continuity requestId is not a contract identifier"},
        {"another model", "phone.req-1", {"runtime.velmarr.claude-code", "claude-opus-5"},
         "Velmarr local model policy changed before remote submission."},
        {"another runtime id", "phone.req-1", {"runtime.velmarr.codex", "claude-fable-5"},
         "Velmarr local model policy changed before remote submission."},
        {"runtime key alone", "phone.req-1", {"claude-code", "claude-fable-5"},
         "Velmarr local model policy changed before remote submission."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = submit_continuity_turn_with_seat(*runtime, "acct-1", "s-1", "hello", {}, "queue", c.request_id,
                                                        c.seat);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(snapshot(*runtime), before);
    }
    ASSERT_TRUE(register_continuity_cancellation_fence(*runtime, {"acct-1", "s-1", "phone.fenced"}));
    auto fenced = submit_continuity_turn_with_seat(*runtime, "acct-1", "s-1", "hello", {}, "queue", "phone.fenced", seat);
    ASSERT_FALSE(fenced);
    EXPECT_EQ(fenced.error(), "Velmarr continuity request was cancelled before provider launch");
    EXPECT_EQ(snapshot(*runtime), before);

    // A padded 128-character id is accepted and stored trimmed.
    const std::string long_id = "r" + std::string(127, 'a');
    auto started = submit_continuity_turn_with_seat(*runtime, "acct-1", "s-1", "hello", {}, "queue",
                                                    "  " + long_id + "\t", seat);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (VelmarrSubmissionResult{long_id, "started", 0}));
    auto again = submit_continuity_turn_with_seat(*runtime, "acct-1", "s-1", "hello", {}, "queue", long_id, seat);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "duplicate");
    // The turn's end is recorded after its run control is gone: wait for it.
    std::optional<VelmarrTerminalResult> result;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
        result = terminal_result_for_request(*runtime, {"acct-1", "s-1", long_id}, RuntimeKind::ClaudeCode,
                                             "claude-fable-5");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, "ok");
    EXPECT_EQ(result->final_text, "Hello from the stand-in");
}

}  // namespace phone_turns_test
}  // namespace talix::velmarr
