// The commands that send, submit, steer and stop turns, cancel jobs, report
// status and switch delegation, through the real dispatcher over a real
// runtime (its state store, the memory account lease of a real memory
// command state) with a stand-in Claude Code that replays real output
// shapes: JSON in, the answered JSON text or error sentence out, and the
// session as stored.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.h"
#include "velmarr/runtime.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/commands/command_table.h"
#include "velmarr/state/commands/attachments.h"
#include "velmarr/checkpoints.h"
#include "memory/commands/wiki_commands.h"
#include "memory/wiki/types.h"
#include "support/build_tree.h"

namespace talix::velmarr::test {
namespace turn_commands_test {

using namespace std::chrono_literals;

const std::string REQUEST = "5a0e4c1d-2b3f-4a6e-9c8d-7e6f5a4b3c2d";
const std::string QUEUED_A = "0b7c1b9e-2f4e-4c6a-9d3e-5a1f2b3c4d5e";
const std::string QUEUED_B = "2d9e3b1a-4f60-4e8c-9f5a-7c3b4d5e6f70";

class TurnCommands : public memory::commands::test::LocalMemoryState {
protected:
    void SetUp() override {
        LocalMemoryState::SetUp();
        if (HasFatalFailure()) return;
        m_standin = m_dir->path() / "standin";
        std::filesystem::create_directories(m_standin);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        // No Codex or Grok CLI on this computer.
        m_env.set("TALIX_VELMARR_CODEX_BIN", (m_dir->path() / "no-codex").string());
        m_env.set("TALIX_GROK_BIN", (m_dir->path() / "no-grok").string());
        m_env.set("PATH", "/usr/bin:/bin");
        m_env.set("HOME", m_dir->path().string());
        m_env.set("STANDIN_DIR", m_standin.string());
        RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        auto runtime = VelmarrRuntime::create(m_root, m_state, std::move(options));
        ASSERT_TRUE(runtime) << runtime.error();
        m_runtime = *runtime;
        m_states->manage(m_runtime);
        std::shared_ptr<StateStore> store(m_runtime, &m_runtime->state());
        m_states->manage(commands::VelmarrStateAccess::over({m_state, store, m_runtime->paths()}));
        auto created = dispatcher::Dispatcher::create({commands::command_table()},
                                                      m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
        activate(7);
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_project);
        const auto made = ok_json("velmarr_create_session",
                                  R"({"projectPath":)" + json::Value(m_project.string()).dump() + "}");
        ASSERT_TRUE(made.is_object());
        m_id = made["id"].get<std::string>();
    }
    void TearDown() override {
        if (m_runtime) m_runtime->prepare_for_shutdown();
        m_executor->shutdown();
    }

    Answer call(const std::string& command, const std::string& arguments) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command,
                                                                json::Value::parse(arguments), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        const bool ok = answers[0].status == dispatcher::ReplyStatus::resolved;
        return {ok, ok || !answers[0].value.is_string() ? answers[0].value.dump() : answers[0].value.get<std::string>()};
    }
    json::Value ok_json(const std::string& command, const std::string& arguments) {
        const Answer answer = call(command, arguments);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? json::Value::parse(answer.text) : json::Value();
    }
    std::string session_args(const std::string& rest = "") const {
        return R"({"sessionId":")" + m_id + "\"" + rest + "}";
    }

    void mode(const std::string& name) { std::ofstream(m_standin / "mode") << name; }

    SessionRecord record() {
        SessionRecord out;
        (void)m_runtime->state().with_locked([&](VelmarrStore& store) { out = store.sessions.at(m_id); });
        return out;
    }
    VelmarrStore on_disk() const {
        std::ifstream in(m_runtime->paths().state_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return read_store_text(text.str()).value();
    }
    template <class F>
    void seed(F&& change) {
        auto done = m_runtime->state().with_locked([&](VelmarrStore& store) -> Result<void> {
            change(store.sessions.at(m_id));
            return persist_store(m_runtime->paths().state_file, store);
        });
        ASSERT_TRUE(done) << done.error();
    }

    // Waits until `done` holds for the stored session (the stand-in's turn
    // runs on its own thread).
    template <class F>
    SessionRecord wait_for(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = record();
            if (done(r)) return r;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the session never reached the awaited state";
        return record();
    }
    SessionRecord settled() {
        return wait_for([&](const SessionRecord& r) {
            const auto runs = m_runtime->active_run_sessions();
            return r.session.status != "working" && runs && runs->empty();
        });
    }
    // The stand-in's `sleep 600` grandchild, once it is running.
    pid_t grandchild() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(m_standin / "grandchild");
            pid_t pid = 0;
            if (in >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the slow stand-in never started its grandchild";
        return 0;
    }
    static std::vector<std::string> kinds(const SessionRecord& r) {
        std::vector<std::string> out;
        for (const auto& e : r.events) out.push_back(e.value("kind", std::string()));
        return out;
    }

    std::filesystem::path m_standin;
    std::filesystem::path m_project;
    std::string m_id;
    std::shared_ptr<VelmarrRuntime> m_runtime;
    talix::test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(TurnCommands, SendRunsTheAgentAndTheReplyIsStoredWithTheTurnsEnd) {
    EXPECT_EQ(call("velmarr_send_turn", session_args(R"(,"text":"  say hello  ")")).text, "null");
    const auto done = settled();
    EXPECT_EQ(done.session.status, "idle");
    EXPECT_EQ(done.session.last_line, "Turn complete");
    const auto seen = kinds(done);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "user_message"), seen.end());
    EXPECT_EQ(seen.back(), "turn_done");
    EXPECT_EQ(done.events.back()["outcome"], "ok");
    bool replied = false;
    for (const auto& e : done.events) replied = replied || e.dump().find("Hello from the stand-in") != std::string::npos;
    EXPECT_TRUE(replied);
    // The prompt went through standard input, never the command line.
    std::ifstream stdin_file(m_standin / "stdin");
    std::ostringstream prompt;
    prompt << stdin_file.rdbuf();
    // It is the canonical prompt, read under the account's lease, with the
    // instruction last.
    EXPECT_TRUE(prompt.str().starts_with("[TALIX OS application context 1 of 5: Velmarr identity document"))
        << prompt.str().substr(0, 200);
    EXPECT_NE(prompt.str().find("[TALIX background jobs doctrine]"), std::string::npos);
    EXPECT_TRUE(prompt.str().ends_with(
        "\n\n[Current user instruction, highest priority: the only section typed by the user this turn]\nsay hello"));
    std::ifstream argv_file(m_standin / "argv");
    std::ostringstream argv;
    argv << argv_file.rdbuf();
    EXPECT_EQ(argv.str().find("say hello"), std::string::npos);
    // Each send is its own turn under its own identifier.
    EXPECT_EQ(on_disk().sessions.at(m_id).accepted_request_ids.size(), 1u);
}

TEST_F(TurnCommands, SubmitAnswersItsResultAndADuplicateStartsNothing) {
    const auto first = call("velmarr_submit_turn", session_args(R"(,"text":"go","disposition":"queue","requestId":")" +
                                                                  REQUEST + "\""));
    EXPECT_EQ(first.text, R"({"requestId":")" + REQUEST + R"(","status":"started","queuedCount":0})");
    settled();
    const auto again = call("velmarr_submit_turn", session_args(R"(,"text":"go","disposition":"queue","requestId":" )" +
                                                                  REQUEST + " \""));
    EXPECT_EQ(again.text, R"({"requestId":")" + REQUEST + R"(","status":"duplicate","queuedCount":0})");

    struct Case {
        const char* name;
        std::string arguments;
        std::string sentence;
    };
    const std::string other = "6b1f5d2e-3c40-4b7f-8d9e-8f7a6b5c4d3e";
    const Case cases[] = {
        {"request id", R"(,"text":"go","disposition":"queue","requestId":"not-a-uuid")",
         "Velmarr submission request identifier is invalid."},
        {"disposition", R"(,"text":"go","disposition":"later","requestId":")" + other + "\"",
         "Choose queue or steer for this Velmarr submission."},
        {"blank text", R"(,"text":"  ","attachments":null,"disposition":"queue","requestId":")" + other + "\"",
         "Velmarr needs an instruction or attachment."},
    };
    const auto before = on_disk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call("velmarr_submit_turn", session_args(c.arguments));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.sentence);
    }
    EXPECT_EQ(on_disk(), before);
    EXPECT_EQ(call("velmarr_send_turn", R"({"sessionId":"nope","text":"go"})").text, "Velmarr session was not found.");
}

TEST_F(TurnCommands, InterruptStopsASlowTurnAndEveryProcessOfIt) {
    mode("slow");
    ASSERT_EQ(call("velmarr_send_turn", session_args(R"(,"text":"take your time")")).text, "null");
    const pid_t leftover = grandchild();
    ASSERT_GT(leftover, 0);
    EXPECT_EQ(call("velmarr_interrupt", session_args()).text, "null");
    const auto stopped = settled();
    EXPECT_EQ(stopped.session.status, "idle");
    EXPECT_EQ(stopped.session.last_line, "Stopped at your request");
    EXPECT_EQ(stopped.events.back()["outcome"], "interrupted");
    EXPECT_EQ(stopped.events.back()["summary"], "Stopped at your request");
    // The grandchild that ignored nothing and the agent that trapped SIGTERM
    // are both gone.
    EXPECT_TRUE(wait_until_gone(leftover));
    // Interrupting an idle session writes nothing and succeeds; the session
    // id is used as given.
    const auto before = on_disk();
    EXPECT_EQ(call("velmarr_interrupt", session_args()).text, "null");
    EXPECT_EQ(on_disk(), before);
    EXPECT_EQ(call("velmarr_interrupt", R"({"sessionId":" )" + m_id + R"( "})").text, "Velmarr session was not found.");
}

TEST_F(TurnCommands, SteerStartsOneWaitingTurnOrSupersedesTheRunningOne) {
    seed([&](SessionRecord& r) {
        r.pending_turns = {QueuedTurn{.request_id = QUEUED_A, .text = "first", .queued_at = 1},
                           QueuedTurn{.request_id = "wake-" + QUEUED_B, .text = "second", .queued_at = 2}};
        r.session.queued_count = 2;
    });
    struct Refusal {
        const char* name;
        std::string request_id;
        std::string sentence;
    };
    const Refusal refusals[] = {
        {"not a uuid", "wake-nope", "Velmarr queued-turn request identifier is invalid."},
        {"prefix must match", QUEUED_B, "The queued Velmarr turn is no longer pending."},
        {"unknown", REQUEST, "The queued Velmarr turn is no longer pending."},
    };
    const auto before = on_disk();
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(call("velmarr_steer_queued_turn", session_args(R"(,"requestId":")" + r.request_id + "\"")).text,
                  r.sentence);
    }
    EXPECT_EQ(on_disk(), before);

    // Idle: the second turn starts out of order, the first keeps waiting.
    mode("slow");
    EXPECT_EQ(call("velmarr_steer_queued_turn", session_args(R"(,"requestId":"  wake-)" + QUEUED_B + "  \"")).text,
              R"({"requestId":"wake-)" + QUEUED_B + R"(","status":"started","queuedCount":1})");
    auto working = record();
    EXPECT_EQ(working.session.status, "working");
    ASSERT_EQ(working.inflight_queued_batch.size(), 1u);
    EXPECT_EQ(working.inflight_queued_batch[0].text, "second");
    const pid_t first_run = grandchild();
    std::filesystem::remove(m_standin / "grandchild");

    // Working: the run is superseded and the steered turn runs instead; the
    // superseded turn goes back to the queue once, and runs after it.
    mode("reply");
    EXPECT_EQ(call("velmarr_steer_queued_turn", session_args(R"(,"requestId":")" + QUEUED_A + "\"")).text,
              R"({"requestId":")" + QUEUED_A + R"(","status":"steered","queuedCount":1})");
    EXPECT_TRUE(wait_until_gone(first_run));
    const auto done = wait_for([&](const SessionRecord& r) {
        const auto runs = m_runtime->active_run_sessions();
        return r.session.status == "idle" && r.pending_turns.empty() && runs && runs->empty();
    });
    EXPECT_EQ(done.session.last_line, "Turn complete");
    EXPECT_TRUE(done.inflight_queued_batch.empty());
    std::vector<std::string> asked;
    for (const auto& e : done.events) {
        if (e.value("kind", std::string()) == "user_message") asked.push_back(e.value("text", std::string()));
    }
    // Each turn was shown once: the superseded one is not repeated, the
    // steered one is not run twice.
    EXPECT_EQ(asked, (std::vector<std::string>{"second", "first"}));
    bool superseded = false;
    for (const auto& e : done.events) {
        superseded = superseded || (e.value("outcome", std::string()) == "interrupted" &&
                                    e.value("summary", std::string()) == "Superseded by your queued steer");
    }
    EXPECT_TRUE(superseded);

    // A switching session refuses before anything else.
    seed([&](SessionRecord& r) {
        r.session.status = "switching";
        r.pending_turns = {QueuedTurn{.request_id = QUEUED_A, .text = "again", .queued_at = 3}};
    });
    EXPECT_EQ(call("velmarr_steer_queued_turn", session_args(R"(,"requestId":")" + QUEUED_A + "\"")).text,
              "Velmarr is switching models; steer again when the switch finishes.");
}

TEST_F(TurnCommands, SteerRefusesWhileTheModelsToolIsSignedOut) {
    seed([&](SessionRecord& r) {
        r.pending_turns = {QueuedTurn{.request_id = QUEUED_A, .text = "first", .queued_at = 1}};
        r.session.queued_count = 1;
    });
    std::ofstream(m_standin / "signed-out") << "";
    const auto before = on_disk();
    EXPECT_EQ(call("velmarr_steer_queued_turn", session_args(R"(,"requestId":")" + QUEUED_A + "\"")).text,
              "Claude Code is offline or not ready on this computer. The queued turn and current run were left "
              "untouched.");
    EXPECT_EQ(on_disk(), before);
}

TEST_F(TurnCommands, CancelTrimsItsArgumentsAndRecordsAJobWithoutAProcess) {
    seed([&](SessionRecord& r) {
        r.session.status = "resting";
        r.background_jobs = {BackgroundJob{.id = "job-1", .label = "build", .command = "make", .cwd = "/p",
                                           .status = "running", .started_at = 5, .timeout_minutes = 10,
                                           .log_path = (m_dir->path() / "no-log").string()},
                             BackgroundJob{.id = "job-2", .label = "old", .command = "make", .cwd = "/p",
                                           .status = "done", .started_at = 1, .timeout_minutes = 10,
                                           .log_path = "/p/log"}};
        r.session.background_job_count = 1;
    });
    EXPECT_EQ(call("velmarr_cancel_background_job", R"({"sessionId":")" + m_id + R"(","jobId":"job-2"})").text,
              "The background job is not running.");
    EXPECT_EQ(call("velmarr_cancel_background_job", R"({"sessionId":"  )" + m_id + R"( ","jobId":" job-1 "})").text,
              "null");
    const auto stored = on_disk().sessions.at(m_id);
    EXPECT_EQ(stored.background_jobs[0].status, "cancelled");
    EXPECT_EQ(stored.session.status, "idle");
    EXPECT_EQ(stored.session.last_line, "Stopped at your request");
    EXPECT_EQ(stored.events.back()["kind"], "job");
    EXPECT_EQ(stored.events.back()["status"], "cancelled");
}

TEST_F(TurnCommands, StatusReportsTheSeatTheToolsAndDelegation) {
    const auto status = ok_json("velmarr_status", "{}");
    EXPECT_EQ(status["online"], true);
    EXPECT_EQ(status["hud"], "listening");
    EXPECT_EQ(status["activeModelId"], "claude-fable-5");
    EXPECT_FALSE(status.contains("pendingModelId"));
    ASSERT_EQ(status["connections"].size(), 3u);
    EXPECT_EQ(status["connections"][0]["runtime"], "claude-code");
    EXPECT_EQ(status["connections"][1]["installed"], false);
    EXPECT_EQ(status["connections"][2]["runtime"], "grok-cli");
    EXPECT_EQ(status["delegate"].dump(),
              R"({"enabled":true,"readyRuntimeCount":1,"routingSummary":"Claude Code only: keep orchestration, )"
              R"(bounded worker lanes, and review distinct inside the available Claude harness."})");

    // Two more sessions: the named one reports; without a name the newest,
    // and among equal times the id that sorts last.
    (void)m_runtime->state().with_locked([&](VelmarrStore& store) {
        auto a = store.sessions.at(m_id);
        a.session.id = "zz-last";
        a.session.updated_at = 9'000'000'000'000;
        a.session.pending_model_id = "gpt-5.6-ziz";
        a.session.status = "working";
        auto b = a;
        b.session.id = "aa-first";
        b.session.model_id = "no-such-model";
        b.session.pending_model_id.reset();
        store.sessions["zz-last"] = a;
        store.sessions["aa-first"] = b;
    });
    struct Case {
        const char* name;
        std::string arguments;
        std::string hud;
        std::string model;
    };
    const Case cases[] = {
        {"newest, last id: pending model wins over working", "{}", "switching", "claude-fable-5"},
        {"named", R"({"sessionId":"aa-first"})", "offline", "no-such-model"},
        {"named as given", R"({"sessionId":" aa-first"})", "switching", "claude-fable-5"},
        {"the first session", session_args(), "listening", "claude-fable-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = ok_json("velmarr_status", c.arguments);
        EXPECT_EQ(report["hud"], c.hud);
        EXPECT_EQ(report["activeModelId"], c.model);
    }

    // Nobody signed in: the defaults, not an error.
    ASSERT_TRUE(m_state->clear_account());
    const auto signed_out = ok_json("velmarr_status", "{}");
    EXPECT_EQ(signed_out["activeModelId"], "claude-fable-5");
    EXPECT_FALSE(signed_out.contains("pendingModelId"));
    EXPECT_EQ(signed_out["delegate"]["enabled"], true);
}

TEST_F(TurnCommands, DelegationSwitchIsStoredForTheAccountAndAnswered) {
    const auto off = ok_json("velmarr_set_delegate_enabled", R"({"enabled":false})");
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["readyRuntimeCount"], 1);
    const auto skills = on_disk().account_skills;
    ASSERT_EQ(skills.size(), 1u);
    const auto& state = skills.begin()->second;
    EXPECT_FALSE(state.delegate_enabled);
    ASSERT_TRUE(state.enabled_skills.contains("delegate"));
    EXPECT_FALSE(state.enabled_skills.at("delegate"));
    EXPECT_EQ(ok_json("velmarr_status", "{}")["delegate"]["enabled"], false);
    EXPECT_EQ(ok_json("velmarr_set_delegate_enabled", R"({"enabled":true})")["enabled"], true);

    ASSERT_TRUE(m_state->clear_account());
    const auto refused = call("velmarr_set_delegate_enabled", R"({"enabled":false})");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(on_disk().account_skills.begin()->second.delegate_enabled);
}

TEST_F(TurnCommands, WorkOrderCommandChecksItsArgumentsThenRunsTheOrder) {
    mode("reply");
    const std::string id = "3f2e1d0c-9b8a-4c7d-8e6f-5a4b3c2d1e0f";
    auto order = [&](const std::string& mode_name, const std::string& request, const std::string& attachments) {
        return call("velmarr_submit_work_order",
                    session_args(R"(,"instruction":"audit the lexer","mode":")" + mode_name + R"(","requestId":")" +
                                 request + R"(","attachments":)" + attachments));
    };
    const std::string missing = (m_dir->path() / "missing.txt").string();
    const std::string missing_attachment =
        R"([{"id":"a-1","name":"missing.txt","path":)" + json::Value(missing).dump() + R"(,"kind":"file"}])";
    const auto normalised = commands::normalize_attachments({VelmarrAttachment{"a-1", "missing.txt", missing, "file"}});
    ASSERT_FALSE(normalised);
    const VelmarrStore before = on_disk();
    struct Case {
        const char* name;
        Answer answer;
        std::string sentence;
    };
    const Case cases[] = {
        {"request id", order("delegate", "not-a-uuid", "[]"), "Velmarr work-order request identifier is invalid."},
        {"mode label", order("Delegate", id, "[]"), "Choose Vantra or Delegate for this work order."},
        {"attachment", order("delegate", id, missing_attachment), normalised.error()},
        {"peer family missing", order("vantra", id, "[]"),
         "Vantra needs both runtime families ready. Codex is not ready."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.answer.ok);
        EXPECT_EQ(c.answer.text, c.sentence);
    }
    EXPECT_EQ(on_disk(), before);
    EXPECT_EQ(call("velmarr_submit_work_order", R"({"sessionId":"x"})").ok, false);

    const auto started = order("delegate", id, "[]");
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.text, R"({"requestId":")" + id + R"(","status":"started","queuedCount":0})");
    const auto done = wait_for([&](const SessionRecord& r) {
        return !r.work_orders.empty() && r.work_orders[0].status == "completed";
    });
    EXPECT_EQ(done.session.work_order_count, 0u);
    const auto listed = ok_json("velmarr_list_work_orders", session_args());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["mode"], "delegate");
    EXPECT_EQ(listed[0]["status"], "completed");
    EXPECT_EQ(order("delegate", id, "[]").text, R"({"requestId":")" + id + R"(","status":"duplicate","queuedCount":0})");
}

TEST_F(TurnCommands, InterviewAnswerIsSavedToTheWikiBeforeTheAgentRuns) {
    mode("reply");
    const std::string id = "8a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d";
    const auto answer = call("velmarr_submit_turn", session_args(R"(,"text":"grill me","disposition":"queue","requestId":")" +
                                                                 id + "\""));
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto done = settled();
    EXPECT_EQ(done.session.status, "idle");

    auto wiki = memory::commands::read_default_wiki(*m_state);
    ASSERT_TRUE(wiki) << wiki.error();
    const std::string page_id = checkpoint_series_id("grill-me", m_id);
    const auto page = std::find_if(wiki->items.begin(), wiki->items.end(),
                                   [&](const memory::wiki::WikiItem& item) { return item.id == page_id; });
    ASSERT_NE(page, wiki->items.end());
    EXPECT_NE(page->body.find("grill me"), std::string::npos) << page->body;

    // The agent was told where the answer was saved.
    std::ifstream stdin_file(m_standin / "stdin");
    std::ostringstream prompt;
    prompt << stdin_file.rdbuf();
    EXPECT_NE(prompt.str().find("[TALIX interview checkpoint]\nSaved before provider execution in account-owned Default "
                                "Wiki item " +
                                page_id + ", revision " + std::to_string(page->revision) + "."),
              std::string::npos);

    EXPECT_EQ(done.active_skill_id, std::optional<std::string>("grill-me"));
}

TEST_F(TurnCommands, TheSessionsActiveSkillCarriesTheInterviewUntilStop) {
    mode("reply");
    const std::string selected = "[Selected TALIX native skill \u2014 Grill Me]";
    const std::string page_id = checkpoint_series_id("grill-me", m_id);
    struct Step {
        std::string text;
        std::optional<std::string> active_after;
        bool selected_in_prompt;
        bool saved;
    };
    // The second message asks for no skill: the session's active interview
    // is the one in effect, so the answer is saved and the skill's doctrine
    // goes with it. A stop request still runs under the interview's doctrine
    // but ends it; what follows is a plain message.
    const std::vector<Step> steps = {
        {"grill me", "grill-me", true, true},
        {"tell me more about pricing", "grill-me", true, true},
        {" STOP ", std::nullopt, true, false},
        {"thanks", std::nullopt, false, false},
    };
    const char* ids[] = {"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e",
                         "3c4d5e6f-7a8b-4c9d-8e1f-2a3b4c5d6e7f", "4d5e6f7a-8b9c-4d0e-9f2a-3b4c5d6e7f80"};
    std::int64_t revision = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.text);
        const auto answer =
            call("velmarr_submit_turn", session_args(",\"text\":" + json::Value(step.text).dump() +
                                                     R"(,"disposition":"queue","requestId":")" + ids[i] + "\""));
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto done = settled();
        EXPECT_EQ(done.session.status, "idle");
        EXPECT_EQ(done.active_skill_id, step.active_after);
        EXPECT_EQ(on_disk().sessions.at(m_id).active_skill_id, step.active_after);

        std::ifstream stdin_file(m_standin / "stdin");
        std::ostringstream prompt;
        prompt << stdin_file.rdbuf();
        EXPECT_EQ(prompt.str().find(selected) != std::string::npos, step.selected_in_prompt) << prompt.str();

        auto wiki = memory::commands::read_default_wiki(*m_state);
        ASSERT_TRUE(wiki) << wiki.error();
        const auto page = std::find_if(wiki->items.begin(), wiki->items.end(),
                                       [&](const memory::wiki::WikiItem& item) { return item.id == page_id; });
        ASSERT_NE(page, wiki->items.end());
        EXPECT_EQ(page->revision > revision, step.saved) << page->revision;
        if (step.saved) {
            EXPECT_NE(page->body.find(step.text), std::string::npos) << page->body;
        }
        revision = page->revision;
    }
}

}  // namespace turn_commands_test
}  // namespace talix::velmarr::test
