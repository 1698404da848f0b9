#include "velmarr/submission.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "support/thread_limit.h"
#include "velmarr/restart.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/turn.h"

namespace talix::velmarr {
namespace submission_test {

using namespace std::chrono_literals;

constexpr const char* ID = "5a0e4c1d-2b3f-4a6e-9c8d-7e6f5a4b3c2d";

class SubmissionTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_standin = m_dir->path() / "standin";
        std::filesystem::create_directories(m_standin);
        std::filesystem::create_directories(m_dir->path() / "project");
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
    }

    std::shared_ptr<VelmarrRuntime> start_session(std::string status, std::size_t pending) {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = (m_dir->path() / "project").string();
        for (std::size_t i = 0; i < pending; ++i) record.pending_turns.push_back(turn("q-" + std::to_string(i)));
        record.session.queued_count = pending;
        store.sessions = {{"s-1", record}};
        write_store(store);
        auto runtime = start();
        // Start-up settles a stored "working" status; put the live one back.
        (void)runtime->state().with_locked([&](VelmarrStore& s) { s.sessions.at("s-1").session.status = status; });
        return runtime;
    }

    SessionRecord settled(VelmarrRuntime& runtime) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto record = snapshot(runtime);
            if (record.session.status != "working" && runtime.active_run_sessions().value().empty()) return record;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the turn did not settle";
        return snapshot(runtime);
    }

    std::filesystem::path m_standin;
    talix::test::ScopedEnv m_env;
};

TEST_F(SubmissionTest, BadInputIsRefusedWithItsSentenceAndStoresNothing) {
    auto runtime = start_session("working", 64);
    ASSERT_TRUE(runtime);
    const auto before = snapshot(*runtime);
    VelmarrAttachment file{"a-1", "notes.txt", "/p/notes.txt", "file"};
    struct Case {
        const char* name;
        std::string session_id;
        std::string text;
        std::vector<VelmarrAttachment> attachments;
        std::string disposition;
        std::string request_id;
        std::string sentence;
    };
    const Case cases[] = {
        {"not a UUID", "s-1", "hi", {}, "queue", "req-1", "Velmarr submission request identifier is invalid."},
        {"wake prefix", "s-1", "hi", {}, "queue", std::string("wake-") + ID,
         "Velmarr submission request identifier is invalid."},
        {"disposition case", "s-1", "hi", {}, "Queue", ID, "Choose queue or steer for this Velmarr submission."},
        {"disposition space", "s-1", "hi", {}, "queue ", ID, "Choose queue or steer for this Velmarr submission."},
        {"empty text", "s-1", "  \n ", {}, "queue", ID, "Velmarr needs an instruction or attachment."},
        {"unknown session", "s-2", "hi", {}, "queue", ID, "Velmarr session was not found."},
        {"the 65th queued turn", "s-1", "hi", {}, "queue", ID,
         "Velmarr already has 64 queued turns. Wait for one to start before adding another."},
        {"the 65th with attachments only", "s-1", "", {file}, "queue", std::string(" ") + ID + " ",
         "Velmarr already has 64 queued turns. Wait for one to start before adding another."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = submit_turn(*runtime, "acct-1", c.session_id, c.text, c.attachments, c.disposition,
                                  c.request_id);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(snapshot(*runtime), before);
    }
    EXPECT_EQ(submit_turn(*runtime, "acct-2", "s-1", "hi", {}, "queue", ID).error(), "Velmarr session was not found.");
    ASSERT_TRUE(runtime->state().with_locked([](VelmarrStore& s) { s.sessions.at("s-1").session.status = "switching"; }));
    EXPECT_EQ(submit_turn(*runtime, "acct-1", "s-1", "hi", {}, "queue", ID).error(),
              "Velmarr is switching models; submit again when the switch finishes.");
}

TEST_F(SubmissionTest, QueueingAWorkingSessionUpToTheLimit) {
    auto runtime = start_session("working", 63);
    ASSERT_TRUE(runtime);
    VelmarrAttachment file{"a-1", "notes.txt", "/p/notes.txt", "file"};
    // Every standard UUID form is accepted; the answer carries the trimmed text.
    auto answer = submit_turn(*runtime, "acct-1", "s-1", "", {file}, "queue", std::string(" ") + ID + "\t");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (VelmarrSubmissionResult{ID, "queued", 64}));
    const auto record = snapshot(*runtime);
    EXPECT_EQ(record.pending_turns.back().text, "Review the attached item(s).");
    EXPECT_EQ(record.session.queued_count, 64u);
    EXPECT_EQ(stored().sessions.at("s-1").pending_turns.size(), 64u);
    auto again = submit_turn(*runtime, "acct-1", "s-1", "hi", {}, "queue", ID);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (VelmarrSubmissionResult{ID, "duplicate", 64}));
}

TEST_F(SubmissionTest, IdleSessionStartsTheTurnOnceAndKeepsDuplicatesOut) {
    std::ofstream(m_standin / "mode") << "reply";
    auto runtime = start_session("idle", 0);
    ASSERT_TRUE(runtime);
    auto answer = submit_turn(*runtime, "acct-1", "s-1", "  say hello  ", {}, "queue",
                              "{5A0E4C1D-2B3F-4A6E-9C8D-7E6F5A4B3C2D}");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, "started");
    const auto record = settled(*runtime);
    EXPECT_EQ(record.session.last_line, "Turn complete");
    EXPECT_EQ(read_file(m_standin / "stdin"), "say hello");
    auto again = submit_turn(*runtime, "acct-1", "s-1", "say hello", {}, "queue",
                             "{5A0E4C1D-2B3F-4A6E-9C8D-7E6F5A4B3C2D}");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, "duplicate");
    EXPECT_EQ(snapshot(*runtime).events.size(), record.events.size());
}

TEST_F(SubmissionTest, SteerReplacesTheRunningTurn) {
    std::ofstream(m_standin / "mode") << "slow";
    auto runtime = start_session("idle", 0);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(submit_turn(*runtime, "acct-1", "s-1", "first", {}, "queue", ID));
    for (int i = 0; i < 3000 && !std::filesystem::exists(m_standin / "grandchild"); ++i) std::this_thread::sleep_for(10ms);
    std::ofstream(m_standin / "mode", std::ios::trunc) << "reply";
    auto steered = submit_turn(*runtime, "acct-1", "s-1", "second", {}, "steer",
                               "6b1f5d2e-3c4a-4b7f-8d9e-0f1a2b3c4d5e");
    ASSERT_TRUE(steered) << steered.error();
    EXPECT_EQ(steered->status, "steered");
    const auto record = settled(*runtime);
    EXPECT_EQ(record.session.last_line, "Turn complete");
    bool superseded = false;
    for (const auto& event : record.events) superseded = superseded || event.value("summary", "") == "Superseded by your steer";
    EXPECT_TRUE(superseded);
}

// A turn that no thread can take leaves the session as it was: a direct
// submission (made under the submission gate, which the undo must not take
// again) and a queued batch alike. Each case runs in a child that cannot
// start threads and ends through _Exit; a deadlock ends it by its alarm.
TEST_F(SubmissionTest, ATurnNoWorkerCanTakeLeavesTheSessionAsItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot live with an address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::size_t pending;
        std::function<Result<void>(VelmarrRuntime&)> start;
    };
    const Case cases[] = {
        {"a direct submission", 0,
         [](VelmarrRuntime& runtime) -> Result<void> {
             TRY(submit_turn(runtime, "acct-1", "s-1", "hi", {}, "queue", ID));
             return {};
         }},
        {"a queued batch", 1,
         [](VelmarrRuntime& runtime) -> Result<void> {
             TRY(start_queued_batch(runtime, "acct-1", "s-1"));
             return {};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::alarm(30);
                int code = 3;
                auto runtime = start_session("idle", c.pending);
                const SessionRecord before = snapshot(*runtime);
                const auto file_before = read_file(m_paths.state_file);
                if (talix::test::forbid_new_threads()) {
                    auto started = c.start(*runtime);
                    code = 0;
                    if (started || !started.error().starts_with("Velmarr could not start its turn worker: ")) {
                        std::fprintf(stderr, "answered: %s\n", started ? "started" : started.error().c_str());
                        code = 1;
                    }
                    if (!(snapshot(*runtime) == before) || read_file(m_paths.state_file) != file_before) code = 2;
                    if (!runtime->active_run_sessions().value().empty()) code = 4;
                }
                m_dir->remove();
                std::_Exit(code);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(QueuedTurnRequestIdTest, UuidsWithTheWakePrefixes) {
    const std::pair<std::string, bool> cases[] = {
        {ID, true},
        {"5A0E4C1D-2B3F-4A6E-9C8D-7E6F5A4B3C2D", true},
        {"5a0e4c1d2b3f4a6e9c8d7e6f5a4b3c2d", true},
        {std::string("{") + ID + "}", true},
        {std::string("urn:uuid:") + ID, true},
        {std::string("wake-") + ID, true},
        {std::string("wake-restart-") + ID, true},
        {std::string("Wake-") + ID, false},
        {std::string("wake-wake-") + ID, false},
        {"wake-", false},
        {"", false},
    };
    for (const auto& [id, valid] : cases) {
        SCOPED_TRACE(id);
        auto checked = validate_queued_turn_request_id(id);
        EXPECT_EQ(checked.has_value(), valid);
        if (!valid) {
            EXPECT_EQ(checked.error(), "Velmarr queued-turn request identifier is invalid.");
        }
    }
}

}  // namespace submission_test
}  // namespace talix::velmarr
