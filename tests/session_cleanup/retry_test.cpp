#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "accounts/account_authority.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/prepared_cleanup.h"
#include "session_cleanup/retry_worker.h"
#include "session_cleanup/staging_replay.h"
#include "session_cleanup/staging_slots.h"
#include "session_cleanup/unbound_cleanup.h"
#include "fixture.h"

namespace talix::session_cleanup::test {
namespace retry_test {

using Route = AccountServiceStandin::Route;
using Fault = AccountServiceStandin::Fault;
using State = AccountServiceStandin::SessionState;

const std::string ESCROW(CLEANUP_SECRET_SERVICE);
const std::string BACKUP(PREPARED_BACKUP_SERVICE);
const std::string UNBOUND(UNBOUND_SECRET_SERVICE);

class RetryPass : public CleanupServiceTest {
protected:
    // A session queued for revocation as a sign-out arms it.
    std::string queue(const AccountSessionSecret& session, bool with_backup = true) {
        if (with_backup) {
            auto done = persist_account_session_cleanup_without_revocation(db(), session, "sign_out");
            EXPECT_TRUE(done) << done.error();
        } else {
            auto done = persist_account_session_token_without_revocation(db(), session.account_id,
                                                                         session.access_token.reveal(), "sign_out");
            EXPECT_TRUE(done) << done.error();
        }
        return *account_session_cleanup_ref(session.account_id, session.access_token.reveal());
    }
    std::vector<std::string> pass() { return retry_pending_account_session_cleanups(root()); }
};

TEST_F(RetryPass, RevokesOwedSessionsAndRemovesEveryEscrow) {
    auto a = live_session();
    auto b = live_session();
    const std::string ref_a = queue(a);
    const std::string ref_b = queue(b, false);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(state_of(a), State::revoked);
    EXPECT_EQ(state_of(b), State::revoked);
    for (const std::string& ref : {ref_a, ref_b}) {
        EXPECT_EQ(bound_row(7, ref), "cleaned/server_revocation_complete/2");
        EXPECT_FALSE(secret(ESCROW, ref));
        EXPECT_FALSE(secret(BACKUP, ref));
    }
    const std::size_t logouts = m_service->requests(Route::logout);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(m_service->requests(Route::logout), logouts);
    for (auto& [action, proof] : receipts()) {
        EXPECT_TRUE(proof.ends_with("raw_tokens_logged=false")) << action;
        for (const std::string& token : m_service->issued_tokens()) EXPECT_EQ(proof.find(token), std::string::npos);
    }
}

TEST_F(RetryPass, RefusedAnswersKeepTheRowOwed) {
    struct Case {
        std::string name;
        Fault fault;
    } cases[] = {
        {"401 unknown code", Fault::unauthorized("session_locked")},
        {"ok false", Fault::ok_false("Nope.")},
        {"non-JSON", Fault::non_json(200)},
        {"302", Fault::redirect()},
        {"500", Fault::non_json(500)},
        {"500 JSON", Fault::answer(500, "{\"ok\":false}")},
        {"reset", Fault::reset()},
        // Past the 1 MiB read cap, chunked or announced up front.
        {"oversize chunked", Fault::oversize(8 * 1024 * 1024, false)},
        {"oversize with length", Fault::oversize(8 * 1024 * 1024, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = live_session();
        const std::string ref = queue(session);
        m_service->fail_next(Route::logout, c.fault);
        auto problems = pass();
        EXPECT_EQ(problems, std::vector<std::string>{std::string(SERVER_REVOCATION_FAILED_RETRY_QUEUED)});
        // The client stopped reading at the cap instead of taking it all in.
        if (c.fault.kind == Fault::Kind::oversize) EXPECT_LT(m_service->streamed_bytes(), c.fault.bytes);
        EXPECT_EQ(bound_row(7, ref), "cleanup_failed/server_revocation_failed/2");
        EXPECT_TRUE(secret(ESCROW, ref));
        EXPECT_EQ(m_service->redirect_target_hits(), 0u);
        // The next pass finishes it.
        EXPECT_TRUE(pass().empty());
        EXPECT_EQ(bound_row(7, ref), "cleaned/server_revocation_complete/3");
        EXPECT_EQ(state_of(session), State::revoked);
    }
}

TEST_F(RetryPass, AlreadyInvalidSessionCountsAsRevoked) {
    auto session = live_session();
    const std::string ref = queue(session);
    m_service->revoke(std::string(session.access_token.reveal()));
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(bound_row(7, ref), "cleaned/server_revocation_complete/2");
}

TEST_F(RetryPass, ExpiredTokenHandsOverToARefreshedSuccessor) {
    auto session = live_session();
    const std::string ref = queue(session);
    m_service->expire_access_token(std::string(session.access_token.reveal()));
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(bound_row(7, ref), "cleaned/server_revocation_delegated/2");
    EXPECT_FALSE(secret(ESCROW, ref));
    EXPECT_EQ(state_of(session), State::rotated);
    EXPECT_TRUE(ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.exchange(false));
    // The successor was logged out at once and is closed by the next pass.
    ASSERT_EQ(m_service->sessions().size(), 2u);
    const auto successor = m_service->sessions().back();
    EXPECT_EQ(successor.state, State::revoked);
    const std::string successor_ref = *account_session_cleanup_ref(7, successor.access_token);
    // A successor whose reference sorts after the cursor is handled in the
    // same pass; otherwise in the extra pass the hand-over asked for.
    if (successor_ref > ref)
        EXPECT_EQ(bound_row(7, successor_ref), "cleaned/server_revocation_complete/2");
    else
        EXPECT_EQ(bound_row(7, successor_ref), "pending/server_revocation_queued/1");
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(bound_row(7, successor_ref), "cleaned/server_revocation_complete/2");
    EXPECT_EQ(m_service->live_session_count(), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Delegate Account Session Revocation'"), 1);
}

TEST_F(RetryPass, ExpiredTokenWithoutBackupStaysOwed) {
    auto session = live_session();
    const std::string ref = queue(session, false);
    m_service->expire_access_token(std::string(session.access_token.reveal()));
    for (int attempt = 2; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(pass(), std::vector<std::string>{std::string(SERVER_REVOCATION_FAILED_RETRY_QUEUED)});
        EXPECT_EQ(bound_row(7, ref), "cleanup_failed/server_revocation_failed/" + std::to_string(attempt));
    }
}

TEST_F(RetryPass, SettledRowsFinishWithoutTheService) {
    struct Case {
        std::string detail;
        bool escrow_present;
        std::string expected;
    } cases[] = {
        {"server_revocation_complete_secret_delete_pending", false, "cleaned/server_revocation_complete/2"},
        {"server_revocation_complete_secret_delete_pending", true, "cleaned/server_revocation_complete/2"},
        {"local_secret_delete_failed", true, "cleaned/server_revocation_complete/2"},
        {"server_revocation_delegated", true, "cleaned/server_revocation_delegated/2"},
        {"server_revocation_delegated", false, "cleaned/server_revocation_delegated/2"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail + (c.escrow_present ? " with escrow" : " without escrow"));
        const std::string token = "settled" + std::to_string(n++);
        const std::string ref = *account_session_cleanup_ref(7, token);
        insert_bound(7, ref, "cleanup_failed", c.detail);
        if (c.escrow_present) ASSERT_TRUE(store_account_session_cleanup_secret(ref, token));
        EXPECT_TRUE(pass().empty());
        EXPECT_EQ(bound_row(7, ref), c.expected);
        EXPECT_FALSE(secret(ESCROW, ref));
    }
    EXPECT_EQ(m_service->requests(Route::logout), 0u);
}

TEST_F(RetryPass, SecretProblemsAreRecorded) {
    const std::string missing = *account_session_cleanup_ref(7, "missing");
    insert_bound(7, missing, "pending", "server_revocation_queued");
    const std::string mismatched = *account_session_cleanup_ref(7, "mine");
    insert_bound(7, mismatched, "pending", "server_revocation_queued");
    ASSERT_TRUE(store_account_session_cleanup_secret(mismatched, "someone-else"));
    const std::string foreign_backup = *account_session_cleanup_ref(7, "foreign");
    insert_bound(7, foreign_backup, "pending", "server_revocation_queued", "sign_out", 4);
    ASSERT_TRUE(store_prepared_account_session_backup(foreign_backup, make_session(8, "foreign")));
    auto problems = pass();
    std::sort(problems.begin(), problems.end());
    EXPECT_EQ(problems, (std::vector<std::string>{std::string(BACKUP_IDENTITY_MISMATCH),
                                                  std::string(RETRY_SECRET_IDENTITY_MISMATCH),
                                                  std::string(RETRY_SECRET_UNAVAILABLE)}));
    EXPECT_EQ(bound_row(7, missing), "cleanup_failed/retry_secret_unavailable/2");
    EXPECT_EQ(bound_row(7, mismatched), "cleanup_failed/retry_secret_identity_mismatch/2");
    EXPECT_EQ(bound_row(7, foreign_backup), "pending/server_revocation_queued/4");
}

TEST_F(RetryPass, AttemptCountSaturates) {
    auto session = live_session();
    const std::string ref = queue(session);
    exec("UPDATE account_session_cleanup_status SET attempt_count = 9223372036854775807");
    m_service->fail_next(Route::logout, Fault::non_json(500));
    (void)pass();
    EXPECT_EQ(bound_row(7, ref), "cleanup_failed/server_revocation_failed/9223372036854775807");
}

TEST_F(RetryPass, PagesCoverEveryRowOnce) {
    for (int i = 0; i < 19; ++i) insert_bound(7, *account_session_cleanup_ref(7, "p" + std::to_string(i)), "pending",
                                              "server_revocation_queued");
    std::vector<std::size_t> sizes;
    std::optional<std::string> cursor;
    std::vector<std::string> seen;
    while (true) {
        auto page = load_retryable_account_session_cleanup_page(db(), CLEANUP_PAGE_SIZE, cursor);
        ASSERT_TRUE(page);
        sizes.push_back(page->size());
        if (page->empty()) break;
        for (auto& row : *page) seen.push_back(row.cleanup_ref);
        cursor = page->back().cleanup_ref;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 3, 0}));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 19u);
}

TEST_F(RetryPass, HousekeepingRemovesLeftoverBackups) {
    const std::string ref = *account_session_cleanup_ref(7, "done");
    insert_bound(7, ref, "cleaned", "server_revocation_complete");
    ASSERT_TRUE(store_prepared_account_session_backup(ref, make_session(7, "done")));
    const std::string prepared = *account_session_cleanup_ref(7, "prep");
    insert_bound(7, prepared, "prepared", "local_authority_transition_prepared");
    ASSERT_TRUE(store_prepared_account_session_backup(prepared, make_session(7, "prep")));
    EXPECT_TRUE(pass().empty());
    EXPECT_FALSE(secret(BACKUP, ref));
    EXPECT_TRUE(secret(BACKUP, prepared));
    EXPECT_EQ(bound_row(7, prepared), "prepared/local_authority_transition_prepared/1");
}

TEST_F(RetryPass, UnopenableDatabaseDoesNothing) {
    EXPECT_EQ(retry_pending_account_session_cleanups(dir() / "no-such-root"),
              std::vector<std::string>{std::string(RETRY_DATABASE_UNAVAILABLE)});
}

// The row loops hold no lock across a network call: while a logout is stalled
// at the stand-in, another thread takes the account transition lock.
TEST_F(RetryPass, TransitionLockIsFreeDuringARowsRequest) {
    auto session = live_session();
    queue(session);
    // Stalled for less than the client's 20-second time-out, so the call ends revoked.
    m_service->fail_next(Route::logout, Fault::delay_by(std::chrono::seconds(10)));
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        (void)retry_pending_account_session_cleanups(root());
        finished = true;
    });
    while (m_service->requests(Route::logout) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_FALSE(finished.load());
    }
    worker.join();
    EXPECT_EQ(state_of(session), State::revoked);
}

using UnboundRevocation = RetryPass;

TEST_F(UnboundRevocation, ExpiredUnboundSessionHandsOverToABoundSuccessor) {
    auto issued = m_service->issue_session(7);
    UnboundAccountSessionCleanupSecret unbound{SecretString(issued.access_token), SecretString(issued.refresh_token)};
    ASSERT_TRUE(persist_unbound_account_session_cleanup(db(), unbound));
    const std::string ref = *unbound_account_session_cleanup_ref(issued.access_token);
    m_service->expire_access_token(issued.access_token);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(unbound_row(ref), "cleaned/server_revocation_delegated/2");
    EXPECT_FALSE(secret(UNBOUND, ref));
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(m_service->live_session_count(), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status WHERE status = 'cleaned'"), 1);
    ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(false);
}

TEST_F(UnboundRevocation, RefreshAnswersThatBindNoAccount) {
    struct Case {
        std::string name;
        std::string id;
    } cases[] = {{"zero", "0"}, {"negative", "-3"}, {"fraction", "1.5"}, {"text", "\"7\""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto issued = m_service->issue_session(7);
        UnboundAccountSessionCleanupSecret unbound{SecretString(issued.access_token),
                                                   SecretString(issued.refresh_token)};
        m_service->expire_access_token(issued.access_token);
        m_service->fail_next(Route::refresh,
                             Fault::answer(200, "{\"ok\":true,\"account\":{\"id\":" + c.id +
                                                    "},\"access_token\":\"next-" + c.name +
                                                    "\",\"refresh_token\":\"next-refresh-" + c.name + "\"}"));
        auto revoked = corvantis_revoke_unbound_account_session(db(), unbound);
        ASSERT_FALSE(revoked);
        EXPECT_EQ(revoked.error(), REFRESH_NOT_BOUND);
        // The tokens the service just issued are not dropped: they are an
        // unbound cleanup of their own.
        const std::string next_ref = *unbound_account_session_cleanup_ref("next-" + c.name);
        EXPECT_EQ(unbound_row(next_ref), "pending/server_revocation_queued/1");
        EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status"), 0);
    }
    ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(false);
}

TEST_F(UnboundRevocation, MissingRefreshTokenIsAFailure) {
    for (std::optional<std::string> refresh : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        auto issued = m_service->issue_session(7);
        UnboundAccountSessionCleanupSecret unbound{SecretString(issued.access_token), std::nullopt};
        if (refresh) unbound.refresh_token = SecretString(*refresh);
        m_service->expire_access_token(issued.access_token);
        EXPECT_EQ(corvantis_revoke_unbound_account_session(db(), unbound).error(), UNBOUND_NO_REFRESH);
    }
    EXPECT_EQ(m_service->requests(Route::refresh), 0u);
}

using Replay = RetryPass;

TEST_F(Replay, FinishesStagedCleanupsAndLeavesWhatItCannotJudge) {
    auto staged = live_session();
    const std::string staged_ref = *account_session_cleanup_ref(7, staged.access_token.reveal());
    AccountSessionCleanupStagingRecord token_record{
        BoundToken{staged_ref, "post_login_abort", 7, staged.access_token.clone()}};
    ASSERT_TRUE(reserve_account_session_cleanup_staging_slot(token_record, false));
    // Its row already exists: the replay keeps a single row.
    ASSERT_TRUE(persist_account_session_token_without_revocation(db(), 7, staged.access_token.reveal(),
                                                                 "post_login_abort"));
    keyring::test::plant_item(std::string(STAGING_SERVICE), "slot:5", "not json");
    // A candidate of another workspace sharing the slots.
    auto foreign = live_session();
    AccountSessionCleanupStagingRecord foreign_candidate{
        SignInCandidate{*account_session_cleanup_ref(7, foreign.access_token.reveal()), foreign.clone(), std::nullopt,
                        workspace_identity(dir() / "other-workspace")}};
    ASSERT_TRUE(reserve_account_session_cleanup_staging_slot(foreign_candidate, false));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(pass(), std::vector<std::string>{std::string(STAGING_PAYLOAD_INVALID)});
    }
    EXPECT_EQ(state_of(staged), State::revoked);
    EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status WHERE owner_account_id = 7 AND cleanup_ref = '" +
                    staged_ref + "'"),
              1);
    EXPECT_FALSE(*load_account_session_cleanup_staging_slot(0));
    EXPECT_EQ(state_of(foreign), State::live);
    EXPECT_TRUE(*load_account_session_cleanup_staging_slot(1));
    EXPECT_EQ(secret(std::string(STAGING_SERVICE), "slot:5"), "not json");
}

TEST_F(Replay, CandidateDecisions) {
    struct Case {
        std::string name;
        bool store_candidate;      // the candidate is the stored session
        bool signed_in_as_it;      // account state signed in to its account
        bool predecessor_prepared;
        bool active;
        bool revoked;              // queued and revoked
    } cases[] = {
        {"completed", true, true, false, false, false},
        {"predecessor still prepared", true, true, true, false, true},
        {"active", false, false, false, true, false},
        {"abandoned, other stored session", false, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto candidate_session = live_session();
        const std::string ref = *account_session_cleanup_ref(7, candidate_session.access_token.reveal());
        std::optional<AccountSessionCleanupPredecessor> predecessor;
        if (c.predecessor_prepared) {
            const std::string old_ref = *account_session_cleanup_ref(7, "older-" + c.name);
            insert_bound(7, old_ref, "prepared", "local_authority_transition_prepared", "superseded_session");
            predecessor = AccountSessionCleanupPredecessor{7, old_ref};
        }
        AccountSessionCleanupStagingRecord record{
            SignInCandidate{ref, candidate_session.clone(), predecessor, workspace_identity(root())}};
        ASSERT_TRUE(reserve_account_session_cleanup_staging_slot(record, c.active));
        ASSERT_TRUE(accounts::session::store_account_session(c.store_candidate ? candidate_session.clone()
                                                                               : make_session(7, "unrelated")));
        set_account_state(c.signed_in_as_it, 7);
        (void)pass();
        EXPECT_EQ(state_of(candidate_session), c.revoked ? State::revoked : State::live);
        auto stored = accounts::session::load_account_session_optional();
        ASSERT_TRUE(stored);
        if (c.store_candidate) EXPECT_EQ(stored->has_value(), !c.revoked);
        else EXPECT_TRUE(stored->has_value());
        auto slot = load_account_session_cleanup_staging_slot(0);
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->has_value(), c.active);
        if (c.active) {
            (void)active_sign_in_candidates().lock("x").value()->erase(ref);
            ASSERT_TRUE(delete_account_session_cleanup_staging_slot(0, record));
        }
        exec("DELETE FROM account_session_cleanup_status");
    }
}

using RetryRequests = CleanupServiceTest;

TEST_F(RetryRequests, WorkerRunsOnRequestAndAFailedStartStaysOwed) {
    auto session = live_session();
    ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), session, "sign_out"));
    testing::fail_thread_starts(true);
    EXPECT_EQ(schedule_account_session_cleanup_retry(root()).error(), RETRY_WORKER_UNAVAILABLE);
    testing::fail_thread_starts(false);
    EXPECT_FALSE(ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load());
    EXPECT_TRUE(ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load());
    ASSERT_TRUE(schedule_account_session_cleanup_retry(root()));
    while (ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load() || ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state_of(session), State::revoked);
}

}  // namespace retry_test
}  // namespace talix::session_cleanup::test

namespace talix::session_cleanup::test {
namespace retry_test {

void throw_at_retry_begun(std::string_view step) {
    if (step == "session_cleanup.retry_begun") throw std::runtime_error("pass ended abnormally");
}

// A pass that ends by an exception leaves the worker idle, so the next
// request starts a new one.
TEST_F(RetryRequests, AbnormalPassEndLeavesTheWorkerIdle) {
    auto session = live_session();
    ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), session, "sign_out"));
    set_cleanup_failpoint_hook(throw_at_retry_begun);
    ASSERT_TRUE(schedule_account_session_cleanup_retry(root()));
    while (ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set_cleanup_failpoint_hook(nullptr);
    EXPECT_EQ(state_of(session), State::live);
    ASSERT_TRUE(schedule_account_session_cleanup_retry(root()));
    while (ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load() || ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state_of(session), State::revoked);
}

// The first row of the first pass waits until the test lets it go on; the
// thread of every row is noted.
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_hold_reached = false;
bool g_hold_released = false;
std::set<std::thread::id> g_row_threads;

void hold_first_row(std::string_view step) {
    if (step != "session_cleanup.retry_begun") return;
    std::unique_lock lock(g_hold_mutex);
    g_row_threads.insert(std::this_thread::get_id());
    if (g_hold_reached) return;
    g_hold_reached = true;
    g_hold_changed.notify_all();
    g_hold_changed.wait_for(lock, std::chrono::seconds(60), [] { return g_hold_released; });
}

// Regression: between a pass and the pass asked for during it, the worker
// looked idle (neither running nor requested) for a moment while it handed
// over to a new thread, so a caller waiting for it to be idle (the sign-in
// test, to put the database file back) went on while a pass was still to
// come, which then opened the database in the middle of the move.
TEST_F(RetryRequests, APassAskedForDuringAPassRunsOnTheSameWorkerBeforeItIsIdle) {
    // The second row sorts before the first, so the first pass, already
    // past it, leaves it to the pass asked for.
    auto first = live_session();
    auto second = live_session();
    const auto ref_of = [](const AccountSessionSecret& s) {
        return account_session_cleanup_ref(s.account_id, s.access_token.reveal()).value();
    };
    if (ref_of(second) > ref_of(first)) std::swap(first, second);
    ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), first, "sign_out"));
    set_cleanup_failpoint_hook(hold_first_row);
    ASSERT_TRUE(schedule_account_session_cleanup_retry(root()));
    {
        std::unique_lock lock(g_hold_mutex);
        ASSERT_TRUE(g_hold_changed.wait_for(lock, std::chrono::seconds(60), [] { return g_hold_reached; }));
    }
    ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), second, "sign_out"));
    ASSERT_TRUE(schedule_account_session_cleanup_retry(root()));
    EXPECT_TRUE(ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load());
    {
        std::lock_guard lock(g_hold_mutex);
        g_hold_released = true;
        g_hold_changed.notify_all();
    }
    while (ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load() || ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set_cleanup_failpoint_hook(nullptr);
    EXPECT_EQ(state_of(first), State::revoked);
    EXPECT_EQ(state_of(second), State::revoked);
    std::lock_guard lock(g_hold_mutex);
    EXPECT_EQ(g_row_threads.size(), 1u) << "the asked-for pass ran on a new worker, after an idle moment";
}

// Broken locks stop the replay with their fixed texts and release the
// transition lock; the rest of the pass still runs.
TEST_F(Replay, BrokenStagingLockSkipsTheReplayOnly) {
    auto session = live_session();
    ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), session, "sign_out"));
    {
        auto guard = staging_lock().lock_ignoring_poison();
        guard.poison();
    }
    EXPECT_EQ(pass(), std::vector<std::string>{std::string(STAGING_LOCK_FAILED)});
    EXPECT_EQ(reserve_account_session_cleanup_staging_slot(
                  AccountSessionCleanupStagingRecord{BoundToken{*account_session_cleanup_ref(7, "x"), "sign_out", 7,
                                                                SecretString(std::string_view("x"))}},
                  false)
                  .error(),
              STAGING_LOCK_FAILED);
    EXPECT_TRUE(accounts::authority::transition());
    EXPECT_EQ(state_of(session), State::revoked);
    {
        auto guard = staging_lock().lock_ignoring_poison();
        staging_lock().clear_poison();
    }
}

}  // namespace retry_test
}  // namespace talix::session_cleanup::test

namespace talix::session_cleanup::test {
namespace retry_test {

constexpr std::size_t OVERSIZE = 8 * 1024 * 1024;
const std::string TOO_LARGE = "the reply is larger than 1 MiB";

// Bad answers to an unbound cleanup's calls: the revocation fails with the
// client's text, and neither the row, the escrow nor the session changes;
// a pass then records the failure and keeps the escrow for the next one.
// Only "invalid_mobile_session" counts as revoked.
TEST_F(UnboundRevocation, BadAnswersLeaveTheCleanupOwed) {
    struct Case {
        std::string name;
        Route route;  // logout, or refresh after the logout said the token expired
        Fault fault;
        std::string error;  // the exact text, or its start when `prefix_only`
        bool prefix_only = false;
    };
    const std::vector<Case> cases = {
        {"logout 401 unknown code", Route::logout, Fault::unauthorized("session_locked"),
         "Session refused. (401 Unauthorized)"},
        {"logout ok false", Route::logout, Fault::ok_false("Nope."), "Nope. (200 OK)"},
        {"logout 500 JSON", Route::logout, Fault::answer(500, "{\"ok\":false}"),
         "Corvantis sign-out failed. (500 Internal Server Error)"},
        {"logout non-JSON", Route::logout, Fault::non_json(200),
         "Corvantis returned non-JSON sign-out response (200 OK): ", true},
        {"logout 302", Route::logout, Fault::redirect(), "Corvantis returned non-JSON sign-out response (302 Found): ",
         true},
        {"logout 500", Route::logout, Fault::non_json(500),
         "Corvantis returned non-JSON sign-out response (500 Internal Server Error): ", true},
        {"logout oversize chunked", Route::logout, Fault::oversize(OVERSIZE, false),
         "Unable to read Corvantis sign-out response: " + TOO_LARGE},
        {"logout oversize with length", Route::logout, Fault::oversize(OVERSIZE, true),
         "Unable to read Corvantis sign-out response: " + TOO_LARGE},
        {"logout reset", Route::logout, Fault::reset(), "Unable to reach Corvantis sign-out: ", true},
        {"refresh 401 invalid_mobile_session", Route::refresh, Fault::unauthorized("invalid_mobile_session"),
         "Corvantis request failed. (401 Unauthorized)"},
        {"refresh 401 expired_mobile_token", Route::refresh, Fault::unauthorized("expired_mobile_token"),
         "Corvantis request failed. (401 Unauthorized)"},
        {"refresh ok false", Route::refresh, Fault::ok_false("Nope."), "Nope. (200 OK)"},
        {"refresh non-JSON", Route::refresh, Fault::non_json(200), "Corvantis returned non-JSON response (200 OK): ",
         true},
        {"refresh 302", Route::refresh, Fault::redirect(), "Corvantis returned non-JSON response (302 Found): ", true},
        {"refresh 500", Route::refresh, Fault::non_json(500),
         "Corvantis returned non-JSON response (500 Internal Server Error): ", true},
        {"refresh oversize chunked", Route::refresh, Fault::oversize(OVERSIZE, false),
         "Unable to read Corvantis response: " + TOO_LARGE},
        {"refresh oversize with length", Route::refresh, Fault::oversize(OVERSIZE, true),
         "Unable to read Corvantis response: " + TOO_LARGE},
        {"refresh reset", Route::refresh, Fault::reset(), "Unable to refresh unbound Corvantis session for sign-out: ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto issued = m_service->issue_session(7);
        UnboundAccountSessionCleanupSecret unbound{SecretString(issued.access_token),
                                                   SecretString(issued.refresh_token)};
        ASSERT_TRUE(persist_unbound_account_session_cleanup(db(), unbound));
        const std::string ref = *unbound_account_session_cleanup_ref(issued.access_token);
        if (c.route == Route::refresh) m_service->expire_access_token(issued.access_token);
        const std::size_t refreshes = m_service->requests(Route::refresh);

        m_service->fail_next(c.route, c.fault);
        auto revoked = corvantis_revoke_unbound_account_session(db(), unbound);
        ASSERT_FALSE(revoked);
        if (c.prefix_only) {
            EXPECT_TRUE(revoked.error().starts_with(c.error)) << revoked.error();
            EXPECT_GT(revoked.error().size(), c.error.size()) << "the cause is missing";
        } else {
            EXPECT_EQ(revoked.error(), c.error);
        }
        for (const std::string& token : m_service->issued_tokens()) EXPECT_EQ(revoked.error().find(token), std::string::npos);
        if (c.fault.kind == Fault::Kind::oversize) EXPECT_LT(m_service->streamed_bytes(), OVERSIZE);
        // A refused logout sends no refresh.
        EXPECT_EQ(m_service->requests(Route::refresh), refreshes + (c.route == Route::refresh ? 1 : 0));
        EXPECT_EQ(unbound_row(ref), "pending/server_revocation_queued/1");
        EXPECT_TRUE(secret(UNBOUND, ref));
        EXPECT_EQ(m_service->session_by_access_token(issued.access_token)->state, State::live);
        EXPECT_EQ(count("SELECT count(*) FROM unbound_account_session_cleanup_status"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status"), 0);
        EXPECT_EQ(m_service->redirect_target_hits(), 0u);

        // The pass records the same failure and keeps the escrow.
        m_service->fail_next(c.route, c.fault);
        EXPECT_EQ(pass(), std::vector<std::string>{std::string(UNBOUND_SERVER_REVOCATION_FAILED_RETRY_QUEUED)});
        EXPECT_EQ(unbound_row(ref), "cleanup_failed/server_revocation_failed/2");
        EXPECT_TRUE(secret(UNBOUND, ref));
        EXPECT_EQ(m_service->session_by_access_token(issued.access_token)->state, State::live);
        EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status"), 0);

        m_service->revoke(issued.access_token);
        exec("DELETE FROM unbound_account_session_cleanup_status");
        ASSERT_TRUE(delete_unbound_account_session_cleanup_secret(ref));
    }
    EXPECT_FALSE(ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.exchange(false));
}

// A logout answered 401 "invalid_mobile_session" means the session is gone
// already: the cleanup ends without a refresh.
TEST_F(UnboundRevocation, InvalidSessionAnswerEndsTheCleanup) {
    auto issued = m_service->issue_session(7);
    UnboundAccountSessionCleanupSecret unbound{SecretString(issued.access_token), SecretString(issued.refresh_token)};
    ASSERT_TRUE(persist_unbound_account_session_cleanup(db(), unbound));
    const std::string ref = *unbound_account_session_cleanup_ref(issued.access_token);
    m_service->fail_next(Route::logout, Fault::unauthorized("invalid_mobile_session"));
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(unbound_row(ref), "cleaned/server_revocation_complete/2");
    EXPECT_FALSE(secret(UNBOUND, ref));
    EXPECT_EQ(m_service->requests(Route::refresh), 0u);
}

// The live threads of this process named as the retry worker (the kernel
// keeps 15 bytes of a name).
std::size_t retry_worker_threads() {
    const std::string name = std::string(RETRY_THREAD_NAME).substr(0, 15);
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (comm && std::getline(comm, text) && text == name) ++found;
    }
    return found;
}

// Requests that arrive while a pass is in flight are folded into exactly one
// more pass, from one thread or many. The first pass is held at the stand-in
// until every request has been made; each pass sends one logout for the
// row, which stays owed (its access token has expired and there is no backup
// to refresh it with).
TEST_F(RetryRequests, RequestsDuringAPassMakeExactlyOneMorePass) {
    ASSERT_FALSE(ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load());
    ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(false);
    auto session = live_session();
    ASSERT_TRUE(persist_account_session_token_without_revocation(db(), 7, session.access_token.reveal(), "sign_out"));
    const std::string ref = *account_session_cleanup_ref(7, session.access_token.reveal());
    m_service->expire_access_token(std::string(session.access_token.reveal()));
    // Held below the client's 20-second time-out, so the call is answered.
    m_service->fail_next(Route::logout, Fault::delay_by(std::chrono::seconds(8)));

    ASSERT_TRUE(schedule_account_session_cleanup_retry(root()));
    while (m_service->requests(Route::logout) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::thread> requesters;
    for (int t = 0; t < 4; ++t)
        requesters.emplace_back([&] {
            for (int i = 0; i < 25; ++i) EXPECT_TRUE(schedule_account_session_cleanup_retry(root()));
        });
    for (std::thread& requester : requesters) requester.join();
    // Still the first pass: its logout has not been answered.
    EXPECT_EQ(m_service->requests(Route::logout), 1u);
    EXPECT_TRUE(ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load());

    // Done when no worker thread is left (a pass starts the next one before
    // its own thread ends), or once a third pass shows that passes go on.
    while ((retry_worker_threads() != 0 || ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load()) &&
           m_service->requests(Route::logout) <= 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_service->requests(Route::logout), 2u);
    EXPECT_EQ(bound_row(7, ref), "cleanup_failed/server_revocation_failed/3");
    EXPECT_FALSE(ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load());
}

}  // namespace retry_test
}  // namespace talix::session_cleanup::test
