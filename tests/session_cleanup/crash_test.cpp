#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/prepared_cleanup.h"
#include "session_cleanup/reconcile.h"
#include "session_cleanup/retry_worker.h"
#include "session_cleanup/staging_slots.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/temp_dir.h"
#include "fixture.h"

namespace talix::session_cleanup::test {
namespace crash_test {

using State = AccountServiceStandin::SessionState;

// A child process runs a cleanup path and is stopped hard at each named
// step; the next start-up (reconciliation, then retry passes) must still end
// every session revoked and every escrow gone.
class CrashSafety : public CleanupServiceTest {
protected:
    std::vector<std::pair<std::string, std::optional<std::string>>> helper_changes() {
        std::vector<std::pair<std::string, std::optional<std::string>>> changes = m_keyring->child_environment();
        changes.emplace_back("XDG_STATE_HOME", (dir() / "state").string());
        changes.emplace_back("LOCALAPPDATA", std::nullopt);
        changes.emplace_back(std::string(accounts::service::ACCOUNT_SERVICE_URL_VARIABLE), m_service->base_url());
        changes.emplace_back(std::string(accounts::service::ACCOUNT_SERVICE_CA_VARIABLE),
                             m_service->ca_file().string());
        return changes;
    }
    std::vector<std::string> helper_environment() { return talix::test::environment_with(helper_changes()); }

    // Runs the helper on `path`. With a step it must stop at failpoint
    // "session_cleanup.<step>", by exit and by abort in turn; without one it
    // must run to its end.
    void run_helper(const std::string& path, const std::string& step, const std::string& token = "") {
        std::vector<std::string> argv{talix::test::in_build_tree(TALIX_SESSION_CLEANUP_CRASH_HELPER), root().string(),
                                      path};
        if (!token.empty()) argv.push_back(token);
        if (step.empty()) {
            auto ran = talix::test::run_command(argv, std::chrono::seconds(120), helper_environment());
            ASSERT_TRUE(ran) << ran.error();
            EXPECT_EQ(ran->exit_code, 0) << ran->output;
            return;
        }
        const auto action = m_stops++ % 2 == 0 ? failpoint::Action::exit : failpoint::Action::abort;
        auto stopped = talix::test::run_to_failpoint(argv, "session_cleanup." + step, action, helper_changes());
        ASSERT_TRUE(stopped) << stopped.error();
    }

    int m_stops = 0;

    // `unjournaled_live`: sessions the service issued that no durable record
    // names yet (a refresh reply held only in memory when the process died).
    void restart_and_settle(std::size_t unjournaled_live = 0) {
        EXPECT_TRUE(reconcile_prepared_account_session_cleanups(root()).empty());
        for (int pass = 0; pass < 3; ++pass) (void)retry_pending_account_session_cleanups(root());
        ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(false);
        EXPECT_EQ(m_service->live_session_count(), unjournaled_live);
        EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status WHERE status <> 'cleaned'"), 0);
        auto refs = db().query_all("SELECT cleanup_ref FROM account_session_cleanup_status",
                                   [](const storage::Statement& r) { return r.column_text(0); });
        ASSERT_TRUE(refs);
        for (const std::string& ref : *refs) {
            EXPECT_FALSE(secret(std::string(CLEANUP_SECRET_SERVICE), ref));
            EXPECT_FALSE(secret(std::string(PREPARED_BACKUP_SERVICE), ref));
        }
        for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT; ++slot) {
            auto loaded = load_account_session_cleanup_staging_slot(slot);
            ASSERT_TRUE(loaded);
            EXPECT_FALSE(loaded->has_value()) << slot;
        }
    }
};

TEST_F(CrashSafety, RetryPassKilledAtEachStep) {
    struct Case {
        std::string step;
        bool expired;
    } cases[] = {
        {"retry_begun", false},          {"retry_revoked", false},
        {"retry_delete_pending_recorded", false}, {"retry_escrow_deleted", false},
        {"retry_refreshed", true},       {"queue_slot_reserved", true},
        {"persist_escrow_written", true}, {"queue_persisted", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        auto session = live_session();
        ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), session, "sign_out"));
        if (c.expired) m_service->expire_access_token(std::string(session.access_token.reveal()));
        run_helper("retry", c.step);
        // Killed between the refresh reply and its staging slot, the
        // successor's tokens existed only in memory: the predecessor ends
        // settled (its tokens were rotated), the successor stays live at the
        // service until it expires. No step can make that reply durable
        // sooner.
        const bool lost_successor = c.step == "retry_refreshed";
        restart_and_settle(lost_successor ? 1 : 0);
        if (lost_successor) m_service->revoke(m_service->sessions().back().access_token);
        if (HasFailure()) return;
    }
}

TEST_F(CrashSafety, PostLoginAbortKilledAtEachStep) {
    for (const std::string step : {"abort_slot_reserved", "persist_escrow_written", "abort_persisted"}) {
        SCOPED_TRACE(step);
        auto issued = m_service->issue_session(7);
        run_helper("abort", step, issued.access_token);
        restart_and_settle();
        EXPECT_EQ(m_service->session_by_access_token(issued.access_token)->state, State::revoked);
        if (HasFailure()) return;
    }
}

// Two processes reserve slots at once: their immediate transactions take
// turns on the coordination database, and every record lands in a slot of
// its own whose row matches it.
TEST_F(CrashSafety, TwoProcessesShareTheSlots) {
    const auto env = helper_environment();
    std::vector<talix::Result<talix::test::CommandOutput>> results(2, talix::fail("not run"));
    std::vector<std::thread> children;
    for (int i = 0; i < 2; ++i)
        children.emplace_back([&, i] {
            results[i] = talix::test::run_command({talix::test::in_build_tree(TALIX_SESSION_CLEANUP_CRASH_HELPER),
                                                   root().string(), "reserve", "10", i == 0 ? "first-" : "second-"},
                                                  std::chrono::seconds(120), env);
        });
    for (auto& child : children) child.join();
    for (auto& result : results) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->exit_code, 0) << result->output;
    }
    std::set<std::string> staged;
    for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT; ++slot) {
        auto loaded = load_account_session_cleanup_staging_slot(slot);
        ASSERT_TRUE(loaded);
        if (*loaded) staged.insert((*loaded)->cleanup_ref());
    }
    EXPECT_EQ(staged.size(), 20u);
    for (const char* prefix : {"first-", "second-"})
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(staged.contains(*account_session_cleanup_ref(7, prefix + std::to_string(i))));
    auto coordination = open_account_session_cleanup_staging_coordination();
    ASSERT_TRUE(coordination);
    auto rows = coordination->query_one("SELECT count(*) FROM account_session_cleanup_staging_slots",
                                        [](const storage::Statement& r) { return r.column_int64(0); });
    ASSERT_TRUE(rows && *rows);
    // Each reservation writes its own row; the last survey saw all earlier ones.
    EXPECT_EQ(**rows, 20);
}

// No raw token reaches a database file, the coordination database, a receipt
// or the test's captured output after the whole cleanup life cycle.
TEST_F(CrashSafety, NoTokenInAnyFile) {
    auto session = live_session();
    ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), session, "sign_out"));
    m_service->expire_access_token(std::string(session.access_token.reveal()));
    run_helper("abort", "", m_service->issue_session(7).access_token);
    for (int pass = 0; pass < 3; ++pass) (void)retry_pending_account_session_cleanups(root());
    ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(false);
    EXPECT_EQ(m_service->live_session_count(), 0u);
    std::vector<std::filesystem::path> files;
    for (const auto& folder : {root(), dir() / "state"})
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
            if (item.is_regular_file()) files.push_back(item.path());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        auto bytes = talix::test::read_text_file(file);
        ASSERT_TRUE(bytes) << bytes.error();
        for (const std::string& token : m_service->issued_tokens())
            EXPECT_EQ(bytes->find(token), std::string::npos) << file;
    }
    for (auto& [action, proof] : receipts()) EXPECT_TRUE(proof.ends_with("\nraw_tokens_logged=false")) << action;
}

}  // namespace crash_test
}  // namespace talix::session_cleanup::test
