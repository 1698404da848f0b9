#include "velmarr/work_order_submission.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "velmarr/governor.h"
#include "velmarr/runtime/runtime_fixture.h"

namespace talix::velmarr {
namespace work_order_test {

using namespace std::chrono_literals;

constexpr const char* ORDER_ID = "0b6f3c2a-9d4e-4f1a-8b7c-6d5e4f3a2b1c";

class WorkOrderTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_standin = m_dir->path() / "standin";
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_standin);
        std::filesystem::create_directories(m_project);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
        codex_ready(true);
    }

    // The Codex tool: the stand-in (signed in), or a tool whose sign-in
    // probe fails.
    void codex_ready(bool ready) {
        if (ready) {
            m_env.set("TALIX_VELMARR_CODEX_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
            return;
        }
        const auto signed_out = m_dir->path() / "codex-signed-out";
        write_file(signed_out, "#!/bin/sh\nexit 1\n");
        ::chmod(signed_out.c_str(), 0700);
        m_env.set("TALIX_VELMARR_CODEX_BIN", signed_out.string());
    }

    // One Claude session of acct-1 in `status` with `pending` plain turns.
    std::shared_ptr<VelmarrRuntime> start_session(std::string status, std::size_t pending, bool delegate = true,
                                                  RuntimeOptions options = {}) {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = m_project.string();
        for (std::size_t i = 0; i < pending; ++i) record.pending_turns.push_back(turn("q-" + std::to_string(i)));
        record.session.queued_count = pending;
        store.sessions = {{"s-1", record}};
        store.account_skills["acct-1"].delegate_enabled = delegate;
        write_store(store);
        auto runtime = start(std::move(options));
        if (runtime) {
            (void)runtime->state().with_locked([&](VelmarrStore& s) { s.sessions.at("s-1").session.status = status; });
        }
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
    std::filesystem::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(WorkOrderTest, BadInputIsRefusedWithItsSentenceAndStoresNothing) {
    struct Case {
        const char* name;
        std::string status;
        bool delegate;
        std::string mode;
        std::string instruction;
        std::vector<VelmarrAttachment> attachments;
        std::string request_id;
        std::string sentence;
    };
    const VelmarrAttachment file{"a-1", "notes.txt", "/p/notes.txt", "file"};
    const Case cases[] = {
        {"request id not a UUID", "idle", true, "delegate", "x", {}, "wake-0b6f3c2a", std::string(WORK_ORDER_ID_INVALID)},
        {"mode as its label", "idle", true, "Vantra", "x", {}, ORDER_ID, std::string(WORK_ORDER_MODE_INVALID)},
        {"mode in capitals", "idle", true, "DELEGATE", "x", {}, ORDER_ID, std::string(WORK_ORDER_MODE_INVALID)},
        {"mode padded", "idle", true, " vantra", "x", {}, ORDER_ID, std::string(WORK_ORDER_MODE_INVALID)},
        {"stored older mode name", "idle", true, "tandem", "x", {}, ORDER_ID, std::string(WORK_ORDER_MODE_INVALID)},
        {"blank without attachments", "idle", true, "delegate", " \n", {}, ORDER_ID, std::string(WORK_ORDER_EMPTY)},
        {"delegate off, delegate mode", "idle", false, "delegate", "x", {}, ORDER_ID, std::string(DELEGATE_DISABLED)},
        {"delegate off, vantra mode", "idle", false, "vantra", "", {file}, ORDER_ID, std::string(DELEGATE_DISABLED)},
        {"switching session", "switching", true, "vantra", "x", {}, ORDER_ID,
         std::string(WORK_ORDER_WHILE_SWITCHING)},
        {"unknown session", "idle", true, "delegate", "x", {}, ORDER_ID, "Velmarr session was not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = start_session(c.status, 1, c.delegate);
        ASSERT_TRUE(runtime);
        const auto before = snapshot(*runtime);
        const std::string session_id = std::string(c.name) == "unknown session" ? "s-2" : "s-1";
        auto result =
            submit_work_order(*runtime, "acct-1", session_id, c.mode, c.instruction, c.attachments, c.request_id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
        EXPECT_EQ(snapshot(*runtime), before);
        EXPECT_TRUE(runtime->active_run_sessions().value().empty());
    }
}

TEST_F(WorkOrderTest, DelegateOrderOnAnIdleSessionRunsAloneToCompletion) {
    auto runtime = start_session("idle", 0);
    ASSERT_TRUE(runtime);
    auto result = submit_work_order(*runtime, "acct-1", "s-1", "delegate", "  audit the parser  ", {},
                                    std::string(" ") + ORDER_ID);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (VelmarrSubmissionResult{ORDER_ID, "started", 0}));

    const auto record = settled(*runtime);
    ASSERT_EQ(record.work_orders.size(), 1u);
    const auto& order = record.work_orders[0];
    EXPECT_EQ(order.id, ORDER_ID);
    EXPECT_EQ(order.mode, "delegate");
    EXPECT_EQ(order.instruction, "audit the parser");
    EXPECT_EQ(order.model_id, "claude-fable-5");
    EXPECT_EQ(order.peer_model_id, std::nullopt);
    EXPECT_EQ(order.status, "completed");
    EXPECT_EQ(record.session.work_order_count, 0u);
    EXPECT_TRUE(record.pending_turns.empty());
    // The agent received the execution instruction, not the bare text.
    const std::string prompt = read_file(m_standin / "stdin").value_or("");
    EXPECT_NE(prompt.find("[TALIX Delegate one-shot work order — product control, not typed by the user]\n"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("\n\naudit the parser"), std::string::npos) << prompt;
    EXPECT_EQ(stored().sessions.at("s-1").work_orders, record.work_orders);
}

TEST_F(WorkOrderTest, VantraOrderNeedsThePeerFamilyAndNamesBothSeats) {
    {
        SCOPED_TRACE("peer tool not ready");
        codex_ready(false);
        auto runtime = start_session("working", 0);
        ASSERT_TRUE(runtime);
        const auto before = snapshot(*runtime);
        auto result = submit_work_order(*runtime, "acct-1", "s-1", "vantra", "compare", {}, ORDER_ID);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Vantra needs both runtime families ready. Codex is not ready.");
        EXPECT_EQ(snapshot(*runtime), before);
    }
    codex_ready(true);
    auto runtime = start_session("working", 2);
    ASSERT_TRUE(runtime);
    auto result = submit_work_order(*runtime, "acct-1", "s-1", "vantra", "compare", {}, ORDER_ID);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (VelmarrSubmissionResult{ORDER_ID, "queued", 3}));
    const auto record = snapshot(*runtime);
    ASSERT_EQ(record.work_orders.size(), 1u);
    EXPECT_EQ(record.work_orders[0].peer_model_id, "gpt-5.6-ziz");
    EXPECT_EQ(record.session.last_line, "Vantra work order queued");
    EXPECT_EQ(record.session.work_order_count, 1u);
    const QueuedTurn& queued = record.pending_turns.back();
    EXPECT_EQ(queued.work_order_id, ORDER_ID);
    EXPECT_EQ(queued.work_order_mode, "vantra");
    EXPECT_EQ(queued.text, "compare");
    ASSERT_TRUE(queued.execution_instruction);
    EXPECT_TRUE(queued.execution_instruction->starts_with(
        "[TALIX Vantra one-shot work order — product control, not typed by the user]\nThis is one durable work "
        "order. You are the orchestrating V.E.L.M.A.R.R. seat on " +
        model_label("claude-fable-5") + ". Obtain one real, bounded independent deliberation receipt from " +
        model_label("gpt-5.6-ziz") + " on the other"))
        << *queued.execution_instruction;
    EXPECT_TRUE(queued.execution_instruction->ends_with("this work order.\n\ncompare"));
    EXPECT_EQ(stored().sessions.at("s-1"), record);

    // The same request again is a duplicate and changes nothing.
    auto again = submit_work_order(*runtime, "acct-1", "s-1", "delegate", "other", {}, ORDER_ID);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (VelmarrSubmissionResult{ORDER_ID, "duplicate", 3}));
    EXPECT_EQ(snapshot(*runtime), record);
}

TEST_F(WorkOrderTest, IdleSessionWithWaitingTurnsStartsThemAndKeepsTheOrderQueued) {
    auto runtime = start_session("idle", 2);
    ASSERT_TRUE(runtime);
    auto result = submit_work_order(*runtime, "acct-1", "s-1", "delegate", "", {{"a-1", "n.txt", "/p/n.txt", "file"}},
                                    ORDER_ID);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (VelmarrSubmissionResult{ORDER_ID, "started", 0}));
    // The plain turns ran first as one batch; the order then ran alone.
    // Between the two runs the session is briefly idle: wait for the order.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = snapshot(*runtime);
        if (!now.work_orders.empty() && now.work_orders[0].status == "completed") break;
        std::this_thread::sleep_for(10ms);
    }
    const auto record = settled(*runtime);
    ASSERT_EQ(record.work_orders.size(), 1u);
    EXPECT_EQ(record.work_orders[0].instruction, "Review the attached item(s).");
    EXPECT_EQ(record.work_orders[0].status, "completed");
    std::vector<std::string> delivered;
    for (const auto& event : record.events) {
        if (event.value("kind", std::string()) == "user_message") delivered.push_back(event.value("text", ""));
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"do q-0", "do q-1", "Review the attached item(s)."}));
}

TEST_F(WorkOrderTest, DeferredOrderWaitsInTheQueueWithItsNote) {
    RuntimeOptions options;
    options.governor = std::make_shared<ResourceGovernor>([] {
        SystemCapacity full;
        full.commit_available = 0;
        return full;
    });
    auto runtime = start_session("idle", 0, true, std::move(options));
    ASSERT_TRUE(runtime);
    ASSERT_EQ(runtime->governor().admission(ResourceDemand::Run).verdict, ResourceAdmission::Verdict::Defer);
    auto result = submit_work_order(*runtime, "acct-1", "s-1", "vantra", "compare", {}, ORDER_ID);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (VelmarrSubmissionResult{ORDER_ID, "queued", 1}));
    const auto record = snapshot(*runtime);
    ASSERT_EQ(record.work_orders.size(), 1u);
    EXPECT_EQ(record.work_orders[0].summary, "Waiting for safe system resources");
    EXPECT_EQ(record.work_orders[0].model_id, "claude-fable-5");
    EXPECT_EQ(record.work_orders[0].peer_model_id, "gpt-5.6-ziz");
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());
    EXPECT_EQ(stored().sessions.at("s-1"), record);
}

TEST(WorkOrderRules, PeerModelsAndModeLabels) {
    auto usage = [](std::optional<std::uint8_t> fable_remaining) {
        std::vector<ModelUsage> rows;
        if (fable_remaining) {
            ModelUsage row;
            row.runtime = "claude-code";
            row.model_id = "claude-fable-5";
            row.remaining_percent = *fable_remaining;
            row.used_percent = static_cast<std::uint8_t>(100 - *fable_remaining);
            rows.push_back(row);
        }
        return rows;
    };
    struct Case {
        const char* seat;
        std::optional<std::uint8_t> fable_remaining;
        std::optional<std::string> peer;
    };
    const Case cases[] = {
        {"claude-fable-5", std::nullopt, "gpt-5.6-ziz"},
        {"claude-fable-5", 1, "gpt-5.6-ziz"},
        {"gpt-5.6-ziz", std::nullopt, "claude-fable-5"},
        {"gpt-5.6-ziz", 6, "claude-fable-5"},
        {"gpt-5.6-ziz", 5, "claude-opus-5"},
        {"gpt-5.6-ziz", 0, "claude-opus-5"},
        {"grok-4.6", std::nullopt, std::nullopt},
        {"no-such-model", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.seat) + " " + std::to_string(c.fable_remaining.value_or(255)));
        EXPECT_EQ(peer_model_for(c.seat, usage(c.fable_remaining)), c.peer);
    }
    EXPECT_EQ(work_order_mode_label("vantra"), "Vantra");
    EXPECT_EQ(work_order_mode_label("tandem"), "Vantra");
    EXPECT_EQ(work_order_mode_label("emerge"), "Vantra");
    EXPECT_EQ(work_order_mode_label("delegate"), "Delegate");
    // A stored order of the older name still builds its paired text.
    auto text = work_order_instruction("emerge", "go", "gpt-5.6-ziz", std::string("claude-fable-5"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with("[TALIX Vantra one-shot work order"));
    auto no_peer = work_order_instruction("vantra", "go", "grok-4.6", std::nullopt);
    ASSERT_FALSE(no_peer);
    EXPECT_EQ(no_peer.error(), "Vantra requires a ready model from the other runtime family.");
}

}  // namespace work_order_test
}  // namespace talix::velmarr
