#include "velmarr/model_switch.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "velmarr/pressure.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"

namespace talix::velmarr {
namespace model_switch_test {

using namespace std::chrono_literals;

constexpr const char* FROM = "claude-fable-5";
constexpr const char* TO = "gpt-5.6-ziz";
constexpr const char* INSTRUCTION = "[switch] say you are seated";

class ModelSwitchTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_standin = m_dir->path() / "standin";
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_standin);
        std::filesystem::create_directories(m_project);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("TALIX_VELMARR_CODEX_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
    }

    void mode(std::string_view name) { write_file(m_standin / "mode", name); }

    // One Claude session of acct-1 in `status`, with a remembered Codex
    // thread.
    std::shared_ptr<VelmarrRuntime> start_session(std::string status) {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = FROM;
        record.session.project_path = m_project.string();
        store.sessions = {{"s-1", record}};
        write_store(store);
        auto runtime = start();
        // Start-up forgets native threads and settles statuses; put the live
        // ones in place.
        if (runtime) {
            (void)runtime->state().with_locked([&](VelmarrStore& s) {
                auto& live = s.sessions.at("s-1");
                live.session.status = status;
                live.native_sessions["codex"] = "old-codex-thread";
                live.native_sessions["claude-code"] = "claude-thread";
            });
        }
        return runtime;
    }

    static ModelSwitchStart request() { return ModelSwitchStart{"acct-1", "s-1", FROM, TO, INSTRUCTION}; }

    // Waits (bounded) until the switch has no run control and the session
    // no longer switches.
    SessionRecord settled(VelmarrRuntime& runtime) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto record = snapshot(runtime);
            if (record.session.status != "switching" && runtime.active_run_sessions().value().empty()) return record;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the switch did not settle";
        return snapshot(runtime);
    }

    // Waits (bounded) until the slow stand-in runs; gives its grandchild.
    pid_t wait_for_slow_agent() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!read_file(m_standin / "grandchild").value_or("").ends_with("\n") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return std::stoi(read_file(m_standin / "grandchild").value_or("-1"));
    }

    std::filesystem::path m_standin;
    std::filesystem::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(ModelSwitchTest, ActivationOutcomesSeatTheModelOrRollBack) {
    const std::string from_label = model_label(FROM);
    struct Case {
        const char* mode;
        bool seated;
        std::string last_line;
    };
    const Case cases[] = {
        {"codex-reply", true, "Ziz has the seat now."},
        {"exit2", false, "The switch did not take. I remain on " + from_label + ". Codex activation exited with 2: quota"},
        {"quiet", false,
         "The switch did not take. I remain on " + from_label + ". The target runtime did not acknowledge the handoff."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        auto runtime = start_session("idle");
        ASSERT_TRUE(runtime);
        auto started = start_model_switch(*runtime, request());
        ASSERT_TRUE(started) << started.error();

        const auto record = settled(*runtime);
        EXPECT_EQ(record.session.status, "idle");
        EXPECT_EQ(record.session.pending_model_id, std::nullopt);
        EXPECT_EQ(record.session.last_line, c.last_line);
        EXPECT_EQ(record.session.model_id, c.seated ? TO : FROM);
        EXPECT_EQ(record.session.runtime, c.seated ? "codex" : "claude-code");
        // The new tool opens a fresh thread; the other tool's is kept.
        EXPECT_EQ(record.native_sessions.contains("codex"), !c.seated);
        EXPECT_EQ(record.native_sessions.at("claude-code"), "claude-thread");
        if (c.seated) {
            ASSERT_EQ(record.events.size(), 2u);
            EXPECT_EQ(record.events[0]["kind"], "model_switch");
            EXPECT_EQ(record.events[0]["fromModelId"], FROM);
            EXPECT_EQ(record.events[0]["toModelId"], TO);
            EXPECT_EQ(record.events[0]["reason"], "Velmarr re-seated");
            EXPECT_EQ(record.events[1]["kind"], "assistant_text");
            EXPECT_EQ(record.events[1]["text"], c.last_line);
            EXPECT_TRUE(record.events[1]["messageId"].get<std::string>().starts_with("switch-"));
            EXPECT_FALSE(record.events[1]["messageId"].get<std::string>().starts_with("switch-rollback-"));
        } else {
            ASSERT_EQ(record.events.size(), 1u);
            EXPECT_EQ(record.events[0]["kind"], "assistant_text");
            EXPECT_EQ(record.events[0]["text"], c.last_line);
            EXPECT_EQ(record.events[0]["streaming"], false);
            EXPECT_TRUE(record.events[0]["messageId"].get<std::string>().starts_with("switch-rollback-"));
        }
        EXPECT_EQ(stored().sessions.at("s-1"), record);
        // The activation was handed the instruction on standard input and
        // ran the new model.
        EXPECT_EQ(read_file(m_standin / "stdin").value_or(""), INSTRUCTION);
        EXPECT_NE(read_file(m_standin / "argv").value_or("").find(TO), std::string::npos);
    }
}

TEST_F(ModelSwitchTest, StartMarksTheSessionAndRefusalsChangeNothing) {
    mode("slow");
    {
        SCOPED_TRACE("switching while the tool runs");
        auto runtime = start_session("resting");
        ASSERT_TRUE(runtime);
        ASSERT_TRUE(start_model_switch(*runtime, request()));
        const auto record = snapshot(*runtime);
        EXPECT_EQ(record.session.status, "switching");
        EXPECT_EQ(record.session.last_line, "Switching models");
        EXPECT_EQ(record.session.pending_model_id, TO);
        EXPECT_EQ(stored().sessions.at("s-1").session.status, "switching");
        EXPECT_EQ(runtime->active_run_sessions().value(), std::vector<std::string>{"s-1"});
        // A second switch finds one in flight.
        auto second = start_model_switch(*runtime, ModelSwitchStart{"acct-1", "s-1", FROM, "claude-opus-5", "x"});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "velmarr_authority_changed: active account no longer owns this Velmarr operation");
        const pid_t grandchild = wait_for_slow_agent();
        ASSERT_TRUE(interrupt_session(*runtime, "acct-1", "s-1", "Stopped at your request"));
        const auto stopped = settled(*runtime);
        EXPECT_EQ(stopped.session.status, "idle");
        EXPECT_EQ(stopped.session.last_line, "Model switch stopped");
        EXPECT_EQ(stopped.session.model_id, FROM);
        EXPECT_EQ(stopped.session.pending_model_id, std::nullopt);
        EXPECT_TRUE(stopped.events.empty());
        EXPECT_TRUE(test::wait_until_gone(grandchild));
    }
    struct Case {
        const char* name;
        std::string status;
        ModelSwitchStart start;
        std::string sentence;
    };
    const Case cases[] = {
        {"working session", "working", request(), "Velmarr session is no longer idle."},
        {"failed session", "failed", request(), "Velmarr session is no longer idle."},
        {"model changed since the check", "idle", ModelSwitchStart{"acct-1", "s-1", "claude-opus-5", TO, "x"},
         "velmarr_authority_changed: active account no longer owns this Velmarr operation"},
        {"another owner", "idle", ModelSwitchStart{"acct-2", "s-1", FROM, TO, "x"}, "Velmarr session was not found."},
        {"unknown model", "idle", ModelSwitchStart{"acct-1", "s-1", FROM, "gpt-unknown", "x"},
         "Velmarr model is not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = start_session(c.status);
        ASSERT_TRUE(runtime);
        const auto before = snapshot(*runtime);
        auto started = start_model_switch(*runtime, c.start);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.sentence);
        EXPECT_EQ(snapshot(*runtime), before);
        EXPECT_TRUE(runtime->active_run_sessions().value().empty());
    }
}

TEST_F(ModelSwitchTest, WorkerThatCannotStartPutsTheSessionBack) {
    mode("codex-reply");
    auto runtime = start_session("idle");
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->persist());
    const auto before = snapshot(*runtime);
    fail_next_switch_worker_start_for_test();
    auto started = start_model_switch(*runtime, request());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Velmarr could not start its model-switch worker: ")) << started.error();
    EXPECT_EQ(snapshot(*runtime), before);
    EXPECT_EQ(stored().sessions.at("s-1"), before);
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());
    // The session can switch again at once.
    ASSERT_TRUE(start_model_switch(*runtime, request()));
    EXPECT_EQ(settled(*runtime).session.model_id, TO);
}

TEST_F(ModelSwitchTest, SignOutDuringActivationWritesNothing) {
    mode("slow");
    auto runtime = start_session("idle");
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_model_switch(*runtime, request()));
    const pid_t grandchild = wait_for_slow_agent();
    const auto switching = snapshot(*runtime);
    auto retired = runtime->retire_account("acct-1");
    ASSERT_TRUE(retired) << retired.error();
    EXPECT_TRUE(test::wait_until_gone(grandchild));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!runtime->active_run_sessions().value().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());
    // Retirement closed the session; the switch's own closing writes never
    // ran: no reply or rollback message, no model change.
    const auto after = snapshot(*runtime);
    for (const auto& event : after.events) EXPECT_NE(event["kind"], "assistant_text") << event.dump();
    for (const auto& event : after.events) EXPECT_NE(event["kind"], "model_switch") << event.dump();
    EXPECT_EQ(after.session.model_id, FROM);
    EXPECT_EQ(after.session.runtime, "claude-code");
    EXPECT_EQ(switching.session.status, "switching");
    EXPECT_FALSE(after.session.last_line.value_or("").starts_with("The switch did not take"));
}

TEST(ModelSwitchRollbackLine, FailureTextsAreCutAndUnprefixed) {
    const std::string head = "The switch did not take. I remain on " + model_label(FROM) + ".";
    struct Case {
        std::string failure;
        std::string line;
    };
    const Case cases[] = {
        {"", head},
        {"resource_pressure: memory is low", head + " memory is low"},
        {"Codex activation exited with no code", head + " Codex activation exited with no code"},
        {std::string(500, 'e'), head + " " + std::string(400, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.substr(0, 40));
        EXPECT_EQ(model_switch_rollback_line(FROM, c.failure), c.line);
    }
}

}  // namespace model_switch_test
}  // namespace talix::velmarr
