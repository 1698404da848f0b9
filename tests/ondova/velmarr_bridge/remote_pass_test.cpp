// The coordinator's pass on the workspace's own database, the real keyring
// and a real Velmarr runtime whose Claude Code is the stand-in agent: a
// queued phone turn is claimed, runs in its session, and its answer reaches
// the phone's outbox through the runtime's end-of-run hook; turns that may
// not run are settled without calling the provider, and one that cannot be
// read no longer holds back the turns after it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

#include "base/poisonable_mutex.h"
#include "bridge_fixture.h"
#include "keyring/credential_store.h"
#include "ondova/crypto/field_cipher.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/messages/outbox.h"
#include "ondova/velmarr_bridge/projection.h"
#include "ondova/velmarr_bridge/remote_pass.h"
#include "ondova/velmarr_bridge/remote_turns.h"
#include "ondova/velmarr_bridge/startup_repair.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velmarr/runtime.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/store.h"
#include "velmarr_runtime_fixture.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "common/ids.h"
#include "ondova/velmarr_bridge.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {
namespace remote_pass_test {

using namespace std::chrono_literals;
using bridge_testing::CONVERSATION;
using bridge_testing::SESSION;

constexpr std::string_view MODEL = "claude-fable-5";

class RemotePass : public bridge_testing::VelmarrBridgeTest, protected velmarr_testing::StandinVelmarrWorkspace {
protected:
    void SetUp() override {
        make_workspace_folder("talix-velmarr-pass");
        if (HasFatalFailure()) return;
        require_keyring();
        initialize_workspace();
        if (HasFatalFailure()) return;
        VelmarrBridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_project = m_root_dir->path() / "project";
        std::filesystem::create_directories(m_project);
        point_at_standin();
        m_receipt = connect_and_activate();
        ASSERT_FALSE(m_receipt.empty());
    }

    void TearDown() override {
        shut_down_runtime();
        VelmarrBridgeTest::TearDown();
    }

    std::filesystem::path db_path() const override { return m_root / "system" / "talix.db"; }

    // The desk session of account 42 (idle, Claude Code on MODEL), with
    // `queued` already waiting in its queue, then the runtime over it.
    void start_runtime(std::vector<velmarr::QueuedTurn> queued = {}) {
        write_state(std::move(queued));
        if (HasFatalFailure()) return;
        open_runtime();
    }
    // The session's state file alone.
    void write_state(std::vector<velmarr::QueuedTurn> queued = {}) {
        const auto paths = velmarr::StatePaths::under_workspace(m_root);
        std::filesystem::create_directories(paths.state_dir);
        velmarr::VelmarrStore store = velmarr::VelmarrStore::fresh();
        auto& model = velmarr::account_model_mut(store, "account.42");
        model.active_model_id = std::string(MODEL);
        model.native_selection = velmarr::VelmarrExecutionSelection{"claude-code", std::string(MODEL)};
        velmarr::SessionRecord record;
        record.owner_account_ref = "account.42";
        record.session.id = SESSION;
        record.session.title = "Desk";
        record.session.project_path = m_project.string();
        record.session.runtime = "claude-code";
        record.session.model_id = std::string(MODEL);
        record.session.status = "idle";
        record.session.created_at = 1;
        record.session.updated_at = 2;
        record.pending_turns = std::move(queued);
        store.sessions.emplace(SESSION, std::move(record));
        ASSERT_TRUE(velmarr::persist_store(paths.state_file, store));
    }
    // The runtime over the state file, as the program opens it at start-up.
    void open_runtime() { open_velmarr_runtime(db_path()); }

    void queue(const std::string& request_id, const std::string& content = "Plan the kitchen") {
        const auto queued = push({turn(request_id, m_receipt, content)});
        ASSERT_TRUE(queued) << queued.error();
    }

    std::string row(const std::string& request_id, const std::string& columns) {
        return text("SELECT " + columns + " FROM velmarr_remote_turns WHERE request_id = '" + request_id + "'")
            .value_or("<none>");
    }

    // The session's user messages that carry the request (the provider
    // was called for it).
    std::size_t asked(const std::string& request_id) {
        std::size_t n = 0;
        (void)m_runtime->state().with_locked([&](velmarr::VelmarrStore& store) {
            for (const auto& event : store.sessions.at(SESSION).events)
                if (event.value("kind", "") == "user_message" && event.value("requestId", "") == request_id) ++n;
        });
        return n;
    }

    std::string wait_past(const std::string& request_id, std::string_view state) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string now = row(request_id, "state");
        while (now == state && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            now = row(request_id, "state");
        }
        return now;
    }

    // Gone, or a zombie nobody reaped yet. A process sent SIGKILL still
    // reads as running until it is next scheduled, so this looks for a
    // few seconds.
    static bool process_gone(pid_t pid) {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            if (::kill(pid, 0) != 0) return true;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
            if (std::chrono::steady_clock::now() >= give_up) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    bool has_event(const std::string& event_id) {
        return count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE event_id = '" + event_id + "'") == 1;
    }

    std::filesystem::path m_project;
    std::string m_receipt;
};

TEST_F(RemotePass, AQueuedTurnRunsInItsSessionAndItsAnswerReachesThePhone) {
    start_runtime();
    queue("request.one");
    const auto pass = run_one_velmarr_remote_turn(m_runtime);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_FALSE(*pass);  // handed off: the turn's end schedules the next pass
    EXPECT_TRUE(has_event(velmarr_status_event_id("account.42", "request.one", "running")));
    EXPECT_EQ(row("request.one", "attempt_count || '|' || runtime_id || '|' || model_id"),
              "1|runtime.velmarr.claude-code|" + std::string(MODEL));

    EXPECT_EQ(wait_past("request.one", "running"), "completed");
    EXPECT_EQ(asked("request.one"), 1u);
    EXPECT_TRUE(has_event(velmarr_status_event_id("account.42", "request.one", "completed")));
    auto items = messages::load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), std::nullopt);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 1u);
    const json::Value& message = (*items)[0].event.payload.data;
    EXPECT_FALSE(message.value("text", "").empty());
    EXPECT_EQ(message.value("format", ""), "markdown");
    EXPECT_EQ(message.value("senderAgentId", ""), "velmarr");

    // Nothing is left: the next pass has no work.
    const auto next = run_one_velmarr_remote_turn(m_runtime);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(*next);
}

// Regression: one turn whose row could not be used (its request no longer
// opened, or half of its seat was stored) failed every pass at the same
// step, so no later turn of the account ever ran.
TEST_F(RemotePass, TurnsThatMayNotRunAreSettledWithoutTheProviderAndThePassGoesOn) {
    start_runtime();
    queue("request.a.attachment");
    queue("request.b.unreadable");
    queue("request.c.partial");
    queue("request.d.good");
    exec("UPDATE velmarr_remote_turns SET queued_at = '2026-01-01T00:00:0' || "
         "CASE request_id WHEN 'request.a.attachment' THEN '1' WHEN 'request.b.unreadable' THEN '2' "
         "WHEN 'request.c.partial' THEN '3' ELSE '4' END || 'Z'");
    exec("UPDATE velmarr_remote_turns SET protected_request_json = 'not sealed' WHERE request_id = 'request.b.unreadable'");
    exec("UPDATE velmarr_remote_turns SET runtime_id = 'runtime.velmarr.claude-code' WHERE request_id = 'request.c.partial'");
    // The attachment turn's request is sealed again with a reference.
    {
        crypto::TalixSensitiveFieldCipher cipher(*m_keys);
        crypto::ContinuityFieldBinding binding;
        binding.revision = 1;
        binding.entity_type = "velmarr.remote_turn";
        binding.entity_id = "request.a.attachment";
        binding.field = "request";
        binding.account_ref = "account.42";
        binding.source_device_id = "device.phone";
        const auto sealed = cipher.protect_json(
            db(), binding, json::Value{{"content", "See the photo"}, {"attachmentRefs", json::Value::array({"att.1"})}});
        ASSERT_TRUE(sealed) << sealed.error();
        ASSERT_TRUE(db().execute(
            "UPDATE velmarr_remote_turns SET protected_request_json = ?1 WHERE request_id = 'request.a.attachment'",
            *sealed));
    }

    const auto pass = run_one_velmarr_remote_turn(m_runtime);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_FALSE(*pass);
    EXPECT_EQ(row("request.a.attachment", "state || '|' || error_summary"),
              "blocked|Velmarr remote attachment materialization is not yet available; provider was not called");
    EXPECT_EQ(row("request.b.unreadable", "state"), "blocked");
    EXPECT_EQ(row("request.c.partial", "state || '|' || error_summary"),
              "blocked|Velmarr remote turn has a partially persisted local execution seat");
    EXPECT_EQ(row("request.d.good", "state"), "running");
    for (const char* request : {"request.a.attachment", "request.b.unreadable", "request.c.partial"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(asked(request), 0u);
        EXPECT_TRUE(has_event(velmarr_status_event_id("account.42", request, "blocked")));
    }
    EXPECT_EQ(wait_past("request.d.good", "running"), "completed");
}

// Regression: a session that answered "queued" kept the phone's turn in its
// queue while the phone was told "blocked", and the provider ran it later.
TEST_F(RemotePass, ARefusedHandOffIsCancelledExactlyBeforeTheTurnIsBlocked) {
    velmarr::QueuedTurn waiting;
    waiting.request_id = "desk.waiting";
    waiting.text = "an earlier desk turn";
    waiting.queued_at = 1;
    start_runtime({waiting});
    queue("request.one");
    const auto pass = run_one_velmarr_remote_turn(m_runtime);
    ASSERT_TRUE(pass) << pass.error();
    const auto ended = row("request.one", "state || '|' || error_summary");
    EXPECT_EQ(ended, "blocked|Velmarr returned unexpected submission state queued");
    bool still_queued = false;
    (void)m_runtime->state().with_locked([&](velmarr::VelmarrStore& store) {
        for (const auto& t : store.sessions.at(SESSION).pending_turns)
            if (t.request_id == "request.one") still_queued = true;
    });
    EXPECT_FALSE(still_queued);
    EXPECT_EQ(asked("request.one"), 0u);
}

// The revocation's own transaction, as the pairing revocation runs it: the
// trust and its sessions revoked, then the bridge's two steps inside, and
// the completion after the commit.
class RemoteRevocation : public RemotePass {
protected:
    Result<void> revoke(const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
        const auto captured = authority();
        const std::string now = now_rfc3339();
        VelmarrTrustRevocationPlan plan;
        {
            auto transaction = storage::Transaction::begin(db());
            if (!transaction) return fail(transaction.error());
            TRY(db().execute("UPDATE ondova_trusted_devices SET state = 'revoked', revoked_at = ?1", now));
            TRY(db().execute("UPDATE ondova_device_sessions SET revoked_at = ?1", now));
            const auto rejected =
                TRY(reject_velmarr_activations_for_trust(db(), captured, "trust.one", installation(), *m_key));
            (void)rejected;
            plan = TRY(prepare_velmarr_turns_for_trust_revocation(db(), captured, "trust.one", now, installation(),
                                                                 *m_key, runtime));
            TRY(transaction->commit());
        }
        return complete_velmarr_trust_revocation_plan(db(), captured, installation(), *m_key,
                                                      plan.pending_cancellations, runtime);
    }

};

TEST_F(RemoteRevocation, RevokingARunningTurnStopsEveryProcessOfItsRunBeforeItEnds) {
    start_runtime();
    mode("slow");
    queue("request.slow");
    ASSERT_TRUE(run_one_velmarr_remote_turn(m_runtime));
    ASSERT_EQ(row("request.slow", "state"), "running");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(m_standin / "grandchild") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    pid_t grandchild = 0;
    std::ifstream(m_standin / "grandchild") >> grandchild;
    ASSERT_GT(grandchild, 0);

    const auto revoked = revoke(m_runtime);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(row("request.slow", "state"), "voided_by_revocation");
    EXPECT_TRUE(has_event(velmarr_status_event_id("account.42", "request.slow", "cancelled")));
    EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(RemoteRevocation, WithoutARuntimeTheTurnWaitsFencedUntilAPassFinalizesIt) {
    start_runtime();
    queue("request.one");
    exec("UPDATE velmarr_remote_turns SET state = 'running', runtime_id = 'runtime.velmarr.claude-code', "
         "model_id = 'claude-fable-5', started_at = '2026-01-01T00:00:00Z'");
    queue("request.two");
    const auto revoked = revoke(nullptr);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error(), VELMARR_RUNTIME_UNAVAILABLE);
    EXPECT_EQ(row("request.one", "state || '|' || error_summary"),
              "cancellation_pending|Trusted-device revocation is waiting for exact provider termination");
    // The queued turn ended with the revocation itself.
    EXPECT_EQ(row("request.two", "state"), "voided_by_revocation");

    const auto pass = run_one_velmarr_remote_turn(m_runtime);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(row("request.one", "state"), "voided_by_revocation");
    EXPECT_TRUE(has_event(velmarr_status_event_id("account.42", "request.one", "cancelled")));
    EXPECT_EQ(asked("request.one"), 0u);
}

// A phone turn's pass and run in a child process (the crash helper, with
// the bridge's failpoints live) that stops at the end of the run or is
// killed while it runs, then the program's restart as start-up runs it: the
// runtime opened again, the start-up repair, and coordinator passes until
// one finds no work.
class RemoteCrash : public RemotePass {
protected:
    void restart() {
        shut_down_runtime();
        open_runtime();
        ASSERT_TRUE(m_runtime);
        const auto repaired = repair_velmarr_remote_turns_on_startup(&db(), m_runtime);
        ASSERT_TRUE(repaired) << repaired.error();
        for (int pass = 0; pass < 8; ++pass) {
            const auto more = run_one_velmarr_remote_turn(m_runtime);
            ASSERT_TRUE(more) << more.error();
            if (!*more) return;
        }
        FAIL() << "the coordinator still had work after 8 passes";
    }
    // Velmarr's answers queued for the phone.
    std::vector<std::string> answers() {
        std::vector<std::string> texts;
        const auto items = messages::load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), std::nullopt);
        EXPECT_TRUE(items) << items.error();
        if (items)
            for (const auto& item : *items) texts.push_back(item.event.payload.data.value("text", ""));
        return texts;
    }
    std::int64_t desktop_events() {
        return count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE origin_product = 'talix'");
    }
    std::string helper() const { return test::in_build_tree(TALIX_VELMARR_CRASH_HELPER); }
};

TEST_F(RemoteCrash, KilledBetweenSealingTheResultAndItsExportTheRestartSendsOneAnswer) {
    write_state();
    queue("request.one");
    const auto stopped = test::run_to_failpoint({helper(), db_path().string(), "run", m_root.string()},
                                                "velmarr_bridge.terminal_sealed", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    reopen();
    // Sealed, not yet exported: the phone has heard nothing of the end.
    EXPECT_EQ(row("request.one", "state || '|' || (protected_terminal_json IS NOT NULL) || '|' || "
                                 "(final_message_id IS NULL)"),
              "running|1|1");
    EXPECT_TRUE(answers().empty());
    EXPECT_FALSE(has_event(velmarr_status_event_id("account.42", "request.one", "completed")));

    restart();
    EXPECT_EQ(row("request.one", "state"), "completed");
    EXPECT_EQ(answers(), std::vector<std::string>{"Hello from the stand-in"});
    EXPECT_TRUE(has_event(velmarr_status_event_id("account.42", "request.one", "completed")));
    // The provider ran once, in the killed process.
    EXPECT_EQ(asked("request.one"), 1u);

    const std::int64_t events = desktop_events();
    restart();
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(desktop_events(), events);
}

TEST_F(RemoteCrash, KilledMidTurnTheRestartEndsItInterruptedAndTellsThePhone) {
    write_state();
    mode("slow");
    queue("request.slow");
    auto child = test::ChildProcess::spawn(
        test::SpawnOptions{.argv = {helper(), db_path().string(), "run", m_root.string()}});
    ASSERT_TRUE(child) << child.error();
    // The agent's grandchild is up: the turn runs.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(m_standin / "grandchild") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    pid_t grandchild = 0;
    std::ifstream(m_standin / "grandchild") >> grandchild;
    ASSERT_GT(grandchild, 0);
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    ASSERT_TRUE(child->wait_exit(30s));
    reopen();
    ASSERT_EQ(row("request.slow", "state"), "running");

    restart();
    EXPECT_EQ(row("request.slow", "state || '|' || error_summary"),
              "interrupted_by_restart|" + std::string(RESTART_SUMMARY));
    EXPECT_TRUE(has_event(velmarr_status_event_id("account.42", "request.slow", "interrupted_by_restart")));
    EXPECT_TRUE(answers().empty());
    // The restarted runtime stopped what the killed run left behind.
    EXPECT_TRUE(process_gone(grandchild));

    // A second restart finds nothing to end and writes nothing.
    const std::int64_t events = desktop_events();
    restart();
    EXPECT_EQ(row("request.slow", "state"), "interrupted_by_restart");
    EXPECT_EQ(desktop_events(), events);
}

}  // namespace remote_pass_test
}  // namespace talix::ondova::velmarr_bridge
