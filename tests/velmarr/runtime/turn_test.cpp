#include "velmarr/turn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/build_tree.h"
#include "support/credential_samples.h"
#include "support/scoped_env.h"
#include "teams/dispatch_consent.h"
#include "velmarr/backends/cli_runtime.h"
#include "velmarr/governor.h"
#include "velmarr/jobs.h"
#include "velmarr/owned_process.h"
#include "velmarr/pressure.h"
#include "velmarr/routing.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/journal.h"

namespace talix::velmarr {
namespace turn_test {

using namespace std::chrono_literals;

class TurnTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_standin = m_dir->path() / "standin";
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_standin);
        std::filesystem::create_directories(m_project);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
    }

    void mode(std::string_view name) { write_file(m_standin / "mode", name); }

    // A store with one idle session of acct-1 holding one queued turn.
    std::shared_ptr<VelmarrRuntime> start_with_queued(std::string text = "say hello", RuntimeOptions options = {}) {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = m_project.string();
        auto queued = turn("r-1");
        queued.text = std::move(text);
        record.pending_turns = {queued};
        record.session.queued_count = 1;
        store.sessions = {{"s-1", record}};
        write_store(store);
        return start(std::move(options));
    }

    // Waits (bounded) until the slow stand-in has streamed its first line;
    // gives the pid of the grandchild it left in its group.
    pid_t wait_for_slow_agent(VelmarrRuntime& runtime) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (kinds(snapshot(runtime)).size() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(kinds(snapshot(runtime)).size(), 3u);
        return std::stoi(read_file(m_standin / "grandchild").value_or("-1"));
    }

    // Starts the queued turn of s-1 with the slow stand-in, until it has
    // streamed its first line; `grandchild` is the process it left in its
    // group.
    void start_slow_turn(std::shared_ptr<VelmarrRuntime>& runtime, pid_t& grandchild) {
        mode("slow");
        runtime = start_with_queued();
        ASSERT_TRUE(runtime);
        ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
        grandchild = wait_for_slow_agent(*runtime);
        ASSERT_GT(grandchild, 0);
    }

    // Waits (bounded, for a hung worker) until the session leaves "working"
    // and its run control is gone.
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

    std::vector<std::string> kinds(const SessionRecord& record) {
        std::vector<std::string> out;
        for (const auto& event : record.events) out.push_back(event.value("kind", std::string()));
        return out;
    }

    std::filesystem::path m_standin;
    std::filesystem::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(TurnTest, QueuedTurnStreamsIntoTheSessionAndCompletes) {
    mode("reply");
    auto runtime = start_with_queued();
    ASSERT_TRUE(runtime);
    auto started = start_queued_batch(*runtime, "acct-1", "s-1");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, std::vector<std::string>{"r-1"});

    const auto record = settled(*runtime);
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Turn complete");
    EXPECT_EQ(kinds(record), (std::vector<std::string>{"user_message", "thinking", "assistant_text", "turn_done"}));
    EXPECT_EQ(record.events[2]["text"], "Hello from the stand-in");
    EXPECT_EQ(record.events[3]["outcome"], "ok");
    EXPECT_TRUE(record.pending_turns.empty());
    EXPECT_TRUE(record.inflight_queued_batch.empty());
    EXPECT_EQ(record.native_sessions.at("claude-code"), "6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f");
    EXPECT_EQ(stored().sessions.at("s-1"), record);
    EXPECT_FALSE(std::filesystem::exists(stream_journal_path(m_paths.runtime_dir, "s-1")));

    // The prompt went through standard input, never the command line.
    const std::string prompt = read_file(m_standin / "stdin").value_or("");
    EXPECT_EQ(prompt,
              "[Queued work safety] Reconcile the current workspace before changing state so work already completed "
              "during an interrupted handoff is not repeated.\n\nsay hello");
    EXPECT_EQ(read_file(m_standin / "argv").value_or("").find("say hello"), std::string::npos);
    const std::string env = read_file(m_standin / "env").value_or("");
    EXPECT_NE(env.find("TALIX_SESSION_ID=s-1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("TALIX_JOB_DIR=" + (m_paths.runtime_dir / "jobs" / "s-1").string()), std::string::npos)
        << env;
    EXPECT_EQ(runtime->governor().reserved_bytes(), 0u);
}

// Regression: of 22 credential shapes typed into a prompt, 17 stayed raw in
// state.json (the shown user message and the session's last line).
TEST_F(TurnTest, TypedCredentialsNeverReachTheStateFile) {
    mode("reply");
    const auto samples = talix::test::typed_credentials();
    std::string first_line;
    std::string rest;
    for (const auto& sample : samples) {
        if (sample.text.find('\n') == std::string::npos) first_line += sample.text + " ; ";
        rest += "\n" + sample.text;
    }
    // The line a run start shows is the prompt's first line, screened.
    const std::string line = run_start_last_line(1, first_line + rest);
    EXPECT_TRUE(line.starts_with("use [REDACTED] for the upload ; ")) << line;
    for (const auto& sample : samples) EXPECT_EQ(line.find(sample.secret_line()), std::string::npos) << line;

    auto runtime = start_with_queued(first_line + rest);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
    const auto record = settled(*runtime);
    EXPECT_EQ(record.events.at(0).value("kind", std::string()), "user_message");

    const std::string file = read_file(m_paths.state_file).value_or("");
    ASSERT_FALSE(file.empty());
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.label);
        EXPECT_EQ(file.find(sample.secret_line()), std::string::npos);
    }
    // The agent itself was given the prompt as typed.
    EXPECT_NE(read_file(m_standin / "stdin").value_or("").find(samples.front().secret()), std::string::npos);
}

// An agent that fills its error pipe before it reads its instruction, with
// an instruction larger than a pipe holds: neither side may wait for the
// other.
TEST_F(TurnTest, AnAgentWritingErrorsBeforeReadingItsPromptStillRuns) {
    mode("stderr-first");
    const std::string instruction(300 * 1024, 'p');
    auto runtime = start_with_queued(instruction);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
    const auto record = settled(*runtime);
    EXPECT_EQ(record.session.last_line, "Turn complete");
    const std::string prompt = read_file(m_standin / "stdin").value_or("");
    EXPECT_TRUE(prompt.ends_with(instruction)) << prompt.size();
}

TEST_F(TurnTest, FailedAgentAndUndeliveredPromptKeepTheBatchQueued) {
    struct Case {
        const char* mode;
        std::string text;
        std::string last_line;
    };
    const Case cases[] = {
        {"fail", "say hello", "claude-code exited with 3: the agent gave up"},
        // A prompt larger than the pipe buffer meets the closed input.
        {"early-close", std::string(300000, 'p'), "Velmarr could not send the instruction to claude-code: Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        auto runtime = start_with_queued(c.text);
        ASSERT_TRUE(runtime);
        ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
        const auto record = settled(*runtime);
        EXPECT_EQ(record.session.status, "failed");
        EXPECT_EQ(record.session.last_line, c.last_line);
        EXPECT_EQ(record.events.back()["outcome"], "error");
        ASSERT_EQ(record.pending_turns.size(), 1u);
        EXPECT_EQ(record.pending_turns[0].request_id, "r-1");
        EXPECT_TRUE(record.inflight_queued_batch.empty());
        EXPECT_EQ(stored().sessions.at("s-1"), record);
    }
}

TEST_F(TurnTest, GrokAtItsTurnCeilingContinuesTheSameSession) {
    const std::string continuation =
        "Continue the same unfinished task from the exact current workspace state. Reconcile completed work before "
        "changing anything, do not repeat finished steps, and complete the original user instruction. The previous "
        "Grok process reached its agent-turn ceiling; this is an automatic continuation of the same provider "
        "session.";
    ASSERT_EQ(continuation.size(), 320u);
    const std::string thinking = "Grok reached 240 turns; Velmarr is continuing automatically";
    struct Case {
        std::string name;
        int ceilings;
        std::string marker_to;
        int marker_exit;
        int launches;
    };
    const Case cases[] = {
        {"marker on standard error, twice", 2, "stderr", 1, 3},
        {"upper-case marker in the final text of a failed launch", 1, "stdout", 1, 2},
        // A launch that exits 0 is complete, whatever its final text says.
        {"marker in the final text of a launch that exited 0", 1, "stdout", 0, 1},
        {"no marker", 0, "stderr", 1, 1},
    };
    m_env.set("TALIX_GROK_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_GROK));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_standin);
        std::filesystem::create_directories(m_standin);
        write_file(m_standin / "grok-ceilings", std::to_string(c.ceilings));
        write_file(m_standin / "grok-marker-to", c.marker_to);
        write_file(m_standin / "grok-marker-exit", std::to_string(c.marker_exit));

        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "grok-cli";
        record.session.model_id = "grok-4.6";
        record.session.project_path = m_project.string();
        auto queued = turn("r-1");
        queued.text = "tidy the build";
        record.pending_turns = {queued};
        record.session.queued_count = 1;
        store.sessions = {{"s-1", record}};
        write_store(store);
        auto runtime = start();
        ASSERT_TRUE(runtime);
        auto started = start_queued_batch(*runtime, "acct-1", "s-1");
        ASSERT_TRUE(started) << started.error();
        const auto done = settled(*runtime);

        ASSERT_EQ(read_file(m_standin / "grok-launches").value_or(""), std::to_string(c.launches) + "\n");
        // One Grok session for the whole run: created by the first launch,
        // resumed by every continuation, which gets the fixed instruction.
        const std::string first = read_file(m_standin / "grok-session-1").value_or("");
        ASSERT_TRUE(first.starts_with("--session-id ")) << first;
        const std::string grok_session = first.substr(13);
        EXPECT_EQ(grok_session.size(), 36u);
        EXPECT_NE(read_file(m_standin / "grok-prompt-1").value_or("").find("tidy the build"), std::string::npos);
        for (int n = 2; n <= c.launches; ++n) {
            const std::string suffix = std::to_string(n);
            EXPECT_EQ(read_file(m_standin / ("grok-session-" + suffix)).value_or(""), "--resume " + grok_session);
            EXPECT_EQ(read_file(m_standin / ("grok-prompt-" + suffix)).value_or(""), continuation);
        }
        int notes = 0;
        for (const auto& event : done.events)
            if (event.value("kind", std::string()) == "thinking" && event.value("label", std::string()) == thinking)
                ++notes;
        EXPECT_EQ(notes, c.launches - 1);

        EXPECT_EQ(done.session.status, "idle");
        EXPECT_EQ(done.events.back()["outcome"], "ok");
        EXPECT_TRUE(done.pending_turns.empty());
        EXPECT_TRUE(done.inflight_queued_batch.empty());
        EXPECT_EQ(runtime->governor().reserved_bytes(), 0u);
        runtime->prepare_for_shutdown();
    }
}

TEST_F(TurnTest, AStartOnAPlannedSeatRunsOnlyOnThatSeat) {
    mode("reply");
    struct Case {
        std::string runtime;
        std::string model;
        bool starts;
    };
    const Case cases[] = {
        {"runtime.velmarr.codex", "claude-fable-5", false},
        {"runtime.velmarr.claude-code", "claude-sonnet-5", false},
        {"claude-code", "claude-fable-5", false},
        {"runtime.velmarr.claude-code", "claude-fable-5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime + " " + c.model);
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = m_project.string();
        store.sessions = {{"s-1", record}};
        write_store(store);
        auto runtime = start();
        ASSERT_TRUE(runtime);
        const SessionRecord before = snapshot(*runtime);
        auto direct = turn("r-direct");
        direct.text = "say hello";
        const auto started =
            start_turn(*runtime, "acct-1", "s-1", direct, VelmarrExecutionSelection{c.runtime, c.model});
        if (!c.starts) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), POLICY_CHANGED_BEFORE_LAUNCH);
            EXPECT_EQ(snapshot(*runtime), before);
            EXPECT_EQ(stored().sessions.at("s-1"), before);
            EXPECT_TRUE(runtime->active_run_sessions().value().empty());
            continue;
        }
        ASSERT_TRUE(started) << started.error();
        const auto done = settled(*runtime);
        EXPECT_EQ(done.session.status, "idle");
        EXPECT_EQ(done.session.last_line, "Turn complete");
    }
}

TEST_F(TurnTest, RetirementAndShutdownStopASlowTurnWithItsGrandchild) {
    for (const bool retire : {true, false}) {
        SCOPED_TRACE(retire ? "retirement" : "shutdown");
        mode("slow");
        std::filesystem::remove(m_standin / "grandchild");
        // Each round starts from a fresh document, without the last round's journal.
        std::filesystem::remove(stream_journal_path(m_paths.runtime_dir, "s-1"));
        auto runtime = start_with_queued();
        ASSERT_TRUE(runtime);
        ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
        // Wait until the agent has streamed its first line.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (kinds(snapshot(*runtime)).size() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(kinds(snapshot(*runtime)).size(), 3u) << snapshot(*runtime).events.back().dump();
        const pid_t grandchild = std::stoi(read_file(m_standin / "grandchild").value_or("-1"));
        ASSERT_GT(grandchild, 0);

        if (retire) {
            auto retired = runtime->retire_account("acct-1");
            ASSERT_TRUE(retired) << retired.error();
            EXPECT_EQ(*retired, 1u);
            const auto record = settled(*runtime);
            EXPECT_EQ(record.session.status, "idle");
            EXPECT_EQ(record.session.last_line, "Stopped when account authority changed");
            ASSERT_EQ(record.pending_turns.size(), 1u);
        } else {
            // The queue stays saved: the worker restores the batch once its
            // child is stopped.
            runtime->prepare_for_shutdown();
            EXPECT_TRUE(runtime->is_shutting_down());
            const auto deadline2 = std::chrono::steady_clock::now() + 30s;
            while (stored().sessions.at("s-1").pending_turns.empty() &&
                   std::chrono::steady_clock::now() < deadline2) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(stored().sessions.at("s-1").pending_turns.size(), 1u);
        }
        EXPECT_TRUE(test::wait_until_gone(grandchild));
    }
}

// A quit while a turn runs settles that turn as the next start would (the
// turn interrupted, its tool's session id dropped, its journal deleted), so
// that start finds nothing to repair and does not write the state again
// (regression: every first start after such a quit rewrote and flushed the
// state, deleted the journal and announced the interrupted turn).
TEST_F(TurnTest, AQuitSettlesTheTurnItStopsSoTheNextStartWritesNothing) {
    std::shared_ptr<VelmarrRuntime> runtime;
    pid_t grandchild = -1;
    ASSERT_NO_FATAL_FAILURE(start_slow_turn(runtime, grandchild));
    (void)runtime->inner().state->with_locked(
        [](VelmarrStore& store) { store.sessions.at("s-1").native_sessions["claude-code"] = "native-1"; });
    runtime->prepare_for_shutdown();
    EXPECT_TRUE(test::wait_until_gone(grandchild));

    const SessionRecord quit = stored().sessions.at("s-1");
    EXPECT_EQ(quit.session.status, "idle");
    EXPECT_EQ(quit.session.last_line, "Interrupted when TALIX OS restarted");
    ASSERT_FALSE(quit.events.empty());
    EXPECT_EQ(quit.events.back()["outcome"], "interrupted");
    EXPECT_TRUE(quit.native_sessions.empty());
    EXPECT_EQ(quit.pending_turns.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stream_journal_path(m_paths.runtime_dir, "s-1")));

    struct stat before {};
    ASSERT_EQ(::stat(m_paths.state_file.c_str(), &before), 0);
    runtime.reset();
    auto again = start();
    ASSERT_TRUE(again);
    struct stat after {};
    ASSERT_EQ(::stat(m_paths.state_file.c_str(), &after), 0);
    // A write replaces the file (a new one renamed over it).
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(stored().sessions.at("s-1"), quit);
    again->prepare_for_shutdown();
}

TEST_F(TurnTest, RunRefusedByTheGovernorWaitsInTheQueue) {
    mode("reply");
    auto tight = std::make_shared<ResourceGovernor>(
        [] { return SystemCapacity{1000 * GIB, GIB, 1000 * GIB, 1000 * GIB}; });
    auto runtime = start_with_queued("say hello", RuntimeOptions{tight});
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
    const auto record = settled(*runtime);
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Queued — waiting for safe system resources");
    ASSERT_EQ(record.pending_turns.size(), 1u);
    EXPECT_TRUE(record.inflight_queued_batch.empty());
    EXPECT_EQ(record.events.back()["kind"], "resource_pressure");
    EXPECT_EQ(record.events.back()["status"], "deferred");
    EXPECT_EQ(record.events.back()["reason"],
              "Velmarr will not start this work because only 1.0 GiB of commit is available. Free at least 1.0 GiB "
              "before trying again.");
    EXPECT_FALSE(std::filesystem::exists(m_standin / "argv"));
}

TEST_F(TurnTest, StopEndsASlowTurnAndKeepsItsBatch) {
    std::shared_ptr<VelmarrRuntime> runtime;
    pid_t grandchild = -1;
    ASSERT_NO_FATAL_FAILURE(start_slow_turn(runtime, grandchild));
    ASSERT_TRUE(interrupt_session(*runtime, "acct-1", "s-1", "Stopped at your request"));
    EXPECT_TRUE(test::wait_until_gone(grandchild));
    const auto record = settled(*runtime);
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Stopped at your request");
    const auto done = std::find_if(record.events.rbegin(), record.events.rend(),
                                   [](const json::Value& e) { return e["kind"] == "turn_done"; });
    ASSERT_NE(done, record.events.rend());
    EXPECT_EQ((*done)["outcome"], "interrupted");
    EXPECT_EQ((*done)["resting"], false);
    // The worker puts the stopped batch back at the head of the queue.
    for (int i = 0; i < 1000 && snapshot(*runtime).pending_turns.empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(snapshot(*runtime).pending_turns.size(), 1u);

    // An idle session: nothing changes.
    const auto before = snapshot(*runtime);
    ASSERT_TRUE(interrupt_session(*runtime, "acct-1", "s-1", "Stopped at your request"));
    EXPECT_EQ(snapshot(*runtime), before);
    EXPECT_EQ(interrupt_session(*runtime, "acct-2", "s-1", "x").error(), "Velmarr session was not found.");
}

TEST_F(TurnTest, StopOfARestingSessionCancelsItsJobs) {
    auto runtime = start_with_queued();
    ASSERT_TRUE(runtime);
    write_file(m_paths.runtime_dir / "jobs" / "s-1" / "requests" / "0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6.json",
               R"({"command":"sleep 600"})");
    auto started = scan_job_requests(*runtime, "acct-1", "s-1");
    ASSERT_TRUE(started && started->size() == 1u);
    ASSERT_TRUE(runtime->state().with_locked([](VelmarrStore& s) { s.sessions.at("s-1").session.status = "resting"; }));
    ASSERT_TRUE(interrupt_session(*runtime, "acct-1", "s-1", "ignored on this path"));
    const auto record = snapshot(*runtime);
    EXPECT_EQ(record.background_jobs[0].status, "cancelled");
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Stopped at your request");
    EXPECT_NE(kinds(record).back(), "turn_done");
}

TEST(ResourcePressureTest, SamePressureIsShownOnce) {
    SessionRecord record;
    record.session.id = "s-1";
    record_resource_pressure(record, "only 3.5 GiB of commit", true);
    record_resource_pressure(record, "only 12.0 GiB of commit", true);
    ASSERT_EQ(record.events.size(), 1u);
    EXPECT_EQ(record.session.last_line, "Queued — waiting for safe system resources");
    record_resource_pressure(record, "only 12.0 GiB of commit", false);
    ASSERT_EQ(record.events.size(), 2u);
    EXPECT_EQ(record.events.back()["status"], "warned");
    record_resource_pressure(record, "another reason", false);
    EXPECT_EQ(record.events.size(), 3u);
}

TEST_F(TurnTest, AdaptiveSessionRunsOnTheModelItsRoutingChooses) {
    mode("reply");
    // Codex installed but signed out: routing sees Claude Code alone.
    const auto signed_out = m_dir->path() / "codex-signed-out";
    write_file(signed_out, "#!/bin/sh\nexit 1\n");
    ::chmod(signed_out.c_str(), 0700);
    m_env.set("TALIX_VELMARR_CODEX_BIN", signed_out.string());
    auto runtime = start_with_queued("refactor the lexer");
    ASSERT_TRUE(runtime);
    CodingSession view;
    (void)runtime->state().with_locked([&](VelmarrStore& s) {
        auto& record = s.sessions.at("s-1");
        record.session.model_policy = "adaptive";
        view = record.session;
    });
    const std::string expected = select_model(view, "refactor the lexer", true, false, {}).value();
    ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
    EXPECT_EQ(settled(*runtime).session.status, "idle");
    // Routing moves this turn off the session's own model.
    EXPECT_NE(expected, "claude-fable-5");
    const std::string argv = read_file(m_standin / "argv").value_or("");
    EXPECT_NE(argv.find("--model\n" + cli_model(expected) + "\n"), std::string::npos) << argv;

    // With no tool ready the start is refused and the turn stays queued.
    m_env.set("TALIX_VELMARR_CLAUDE_BIN", signed_out.string());
    forget_runtime_probe(*runtime, RuntimeKind::ClaudeCode);
    forget_runtime_probe(*runtime, RuntimeKind::Codex);
    (void)runtime->state().with_locked([&](VelmarrStore& s) {
        s.sessions.at("s-1").pending_turns = {turn("r-2")};
    });
    const auto before = snapshot(*runtime);
    auto refused = start_queued_batch(*runtime, "acct-1", "s-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NO_ADAPTIVE_RUNTIME);
    EXPECT_EQ(snapshot(*runtime), before);
}

}  // namespace turn_test
}  // namespace talix::velmarr

namespace talix::velmarr {
namespace turn_test {

TEST_F(TurnTest, UnacknowledgedComputerRefusesTheTurnAndTheJob) {
    mode("reply");
    struct Case {
        const char* name;
        ConsentProbe probe;
        std::string sentence;
    };
    const Case cases[] = {
        {"not acknowledged", []() -> Result<bool> { return false; }, std::string(CONSENT_REFUSAL)},
        {"probe error", []() -> Result<bool> { return fail("Teams state is unreadable."); },
         "Teams state is unreadable."},
    };
    EXPECT_EQ(CONSENT_REFUSAL.size(), 310u);
    // The production probe is the Teams document's acknowledgement of this
    // computer (its answers are the Teams store's tests).
    const ConsentProbe production = default_local_dispatch_consent();
    const auto* teams_check = production.target<Result<bool> (*)()>();
    ASSERT_NE(teams_check, nullptr);
    EXPECT_EQ(*teams_check, &teams::local_dispatch_acknowledged);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeOptions options;
        options.consent = c.probe;
        auto runtime = start_with_queued("say hello", options);
        ASSERT_TRUE(runtime);
        auto refused = start_queued_batch(*runtime, "acct-1", "s-1");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        ParsedJobRequest request;
        request.request_id = "0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
        request.command = "true";
        request.cwd = m_project;
        EXPECT_EQ(spawn_background_job(*runtime, "acct-1", "s-1", request).error(), c.sentence);
        // Nothing stored, nothing started.
        const auto record = snapshot(*runtime);
        EXPECT_EQ(record.session.status, "idle");
        EXPECT_EQ(record.pending_turns.size(), 1u);
        EXPECT_TRUE(record.events.empty());
        EXPECT_FALSE(std::filesystem::exists(m_standin / "argv"));
    }
}

}  // namespace turn_test
}  // namespace talix::velmarr

namespace talix::velmarr {
namespace turn_test {

TEST_F(TurnTest, FinishedJobWakesItsSession) {
    mode("reply");
    auto consent = std::make_shared<std::atomic<bool>>(true);
    struct Case {
        const char* name;
        std::optional<std::string> signed_in;
        bool consent_at_wake;
        bool started;
    };
    const Case cases[] = {
        {"owner signed in: the notice starts a turn", "acct-1", true, true},
        {"another account signed in: queued", "acct-2", true, false},
        {"nobody signed in: queued", std::nullopt, true, false},
        {"consent withdrawn: refusal recorded, queued", "acct-1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(m_standin / "stdin");
        consent->store(true);
        RuntimeOptions options;
        options.consent = [consent]() -> Result<bool> { return consent->load(); };
        options.signed_in_owner = [owner = c.signed_in] { return owner; };
        auto runtime = start_with_queued("say hello", options);
        ASSERT_TRUE(runtime);
        // An empty queue, so that only the wake can start a turn.
        ASSERT_TRUE(runtime->state().with_locked([](VelmarrStore& s) { s.sessions.at("s-1").pending_turns.clear(); }));
        ParsedJobRequest request;
        request.request_id = "0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
        request.label = "tests";
        request.command = "exit 3";
        request.cwd = m_project;
        request.timeout_minutes = 1;
        auto job = spawn_background_job(*runtime, "acct-1", "s-1", request);
        ASSERT_TRUE(job) << job.error();
        consent->store(c.consent_at_wake);
        // The job ends at once; wait (bounded) for its wake to settle.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        auto woken = [&] {
            const auto r = snapshot(*runtime);
            return r.background_jobs[0].status != "running" && r.session.status != "working" &&
                   (!r.pending_turns.empty() || r.session.last_line == "Turn complete");
        };
        while (!woken() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        const auto record = settled(*runtime);
        EXPECT_EQ(record.background_jobs[0].status, "error");
        if (c.started) {
            EXPECT_EQ(record.session.last_line, "Turn complete");
            EXPECT_TRUE(record.pending_turns.empty());
            const std::string prompt = read_file(m_standin / "stdin").value_or("");
            EXPECT_TRUE(prompt.starts_with("[TALIX background job event — not typed by the user] Background job "
                                           "\"tests\"\n(exit 3) finished with exit code 3 after "))
                << prompt;
            const auto user = std::find_if(record.events.begin(), record.events.end(),
                                           [](const json::Value& e) { return e["kind"] == "user_message"; });
            ASSERT_NE(user, record.events.end());
            EXPECT_TRUE((*user)["requestId"].get<std::string>().starts_with("wake-"));
        } else {
            ASSERT_EQ(record.pending_turns.size(), 1u);
            EXPECT_TRUE(record.pending_turns[0].request_id.starts_with("wake-"));
            EXPECT_EQ(record.session.last_line, "Background job finished — wake pending");
            EXPECT_FALSE(std::filesystem::exists(m_standin / "stdin"));
            const bool refusal_recorded =
                std::any_of(record.events.begin(), record.events.end(),
                            [](const json::Value& e) { return e.value("summary", "") == CONSENT_REFUSAL; });
            EXPECT_EQ(refusal_recorded, !c.consent_at_wake);
        }
    }
}

// The drop-box end to end: a job the agent asks for during its turn starts
// at the turn's last scan, the turn rests while it runs, and its end wakes
// the session with a turn that reports it.
TEST_F(TurnTest, AJobTheAgentAsksForRunsAfterItsTurnAndWakesIt) {
    mode("job");
    const std::string request_id = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
    m_env.set("STANDIN_JOB_ID", request_id);
    // The job runs until the test has seen the turn rest: a job of a fixed
    // length could end before a loaded machine recorded the rest at all.
    const auto go = m_dir->path() / "go";
    const std::string command = "until [ -e '" + go.string() + "' ]; do sleep 0.05; done; echo built";
    json::Value job_request = json::Value::object();
    job_request["label"] = "build";
    job_request["command"] = command;
    job_request["timeoutMinutes"] = 5;
    write_file(m_standin / "job-request", json::write_compact(job_request).value());
    RuntimeOptions options;
    options.signed_in_owner = [] { return std::optional<std::string>("acct-1"); };
    auto runtime = start_with_queued("build it", options);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));

    const std::string job_id = "job-" + request_id;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool rested = false;
    SessionRecord record;
    while (std::chrono::steady_clock::now() < deadline) {
        record = snapshot(*runtime);
        if (!rested && record.session.status == "resting") {
            rested = true;
            EXPECT_EQ(record.background_jobs.size(), 1u);
            if (!record.background_jobs.empty()) EXPECT_EQ(record.background_jobs[0].status, "running");
            write_file(go, "");
        }
        if (rested && !record.background_jobs.empty() && record.background_jobs[0].status != "running" &&
            record.session.last_line == "Turn complete" && runtime->active_run_sessions().value().empty()) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(rested) << "the turn did not rest while its job ran";
    ASSERT_EQ(record.background_jobs.size(), 1u);
    EXPECT_EQ(record.background_jobs[0].id, job_id);
    EXPECT_EQ(record.background_jobs[0].status, "done");
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(read_file(m_paths.runtime_dir / "jobs" / "s-1" / "acks" / (request_id + ".json")),
              "{\n  \"accepted\": true,\n  \"jobId\": \"" + job_id + "\"\n}");
    // The wake turn's prompt reports the job and its log.
    const std::string prompt = read_file(m_standin / "stdin").value_or("");
    EXPECT_NE(prompt.find("[TALIX background job event — not typed by the user] Background job \"build\"\n(" + command +
                          ") finished with exit code 0 after "),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find(":\nbuilt\nReport the outcome"), std::string::npos) << prompt;
    std::size_t turns_done = 0;
    for (const auto& kind : kinds(record)) turns_done += kind == "turn_done";
    EXPECT_EQ(turns_done, 2u);
}

}  // namespace turn_test
}  // namespace talix::velmarr
