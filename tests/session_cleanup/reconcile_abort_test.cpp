#include <gtest/gtest.h>

#include <thread>

#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/post_login_abort.h"
#include "session_cleanup/prepared_cleanup.h"
#include "session_cleanup/reconcile.h"
#include "session_cleanup/retry_worker.h"
#include "session_cleanup/staging_slots.h"
#include "session_cleanup/unbound_cleanup.h"
#include "fixture.h"

namespace talix::session_cleanup::test {
namespace reconcile_abort_test {

namespace session = accounts::session;
using State = AccountServiceStandin::SessionState;

const std::string ESCROW(CLEANUP_SECRET_SERVICE);
const std::string BACKUP(PREPARED_BACKUP_SERVICE);

void wait_for_worker() {
    while (ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load() || ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class Reconcile : public CleanupKeyringTest {
protected:
    // A 'prepared' row with escrow and (optionally) backup, as a change that
    // died before arming or cancelling leaves it.
    PreparedAccountSessionCleanup plant(const AccountSessionSecret& old, std::string_view reason, bool backup = true) {
        auto prepared = prepare_account_session_cleanup(db(), old, reason);
        EXPECT_TRUE(prepared) << prepared.error();
        if (!backup) EXPECT_TRUE(delete_prepared_account_session_backup(prepared->cleanup_ref));
        return *prepared;
    }
    std::optional<AccountSessionSecret> stored() {
        auto loaded = session::load_account_session_optional();
        EXPECT_TRUE(loaded);
        return loaded ? std::move(*loaded) : std::nullopt;
    }
};

TEST_F(Reconcile, Decisions) {
    struct Case {
        std::string name;
        std::string reason;
        bool signed_in;
        std::optional<std::int64_t> state_account;
        bool backup;
        enum { none, same, other } stored;
        std::vector<std::string> problems;
        std::string row;  // "" when removed
        enum { kept_absent, old_session, other_session } after;
    };
    const std::vector<Case> cases = {
        {"superseded while signed out, backup", "superseded_session", false, std::nullopt, true, Case::none, {},
         "pending/server_revocation_queued/1", Case::kept_absent},
        {"superseded while signed out, backup repaired", "superseded_session", false, std::nullopt, false, Case::same, {},
         "pending/server_revocation_queued/1", Case::kept_absent},
        {"superseded while signed out, nothing", "superseded_session", false, std::nullopt, false, Case::none,
         {"account_session_cleanup_reconcile_backup_missing"}, "prepared/local_authority_transition_prepared/1",
         Case::kept_absent},
        {"sign-out of the signed-in account restored", "sign_out", true, 5, true, Case::other, {}, "", Case::old_session},
        {"reconnect restored from the stored session", "reconnect_account", true, 5, false, Case::same, {}, "",
         Case::old_session},
        {"sign-out while another account is signed in", "sign_out", true, 6, true, Case::other,
         {"account_session_cleanup_reconcile_authority_changed"}, "prepared/local_authority_transition_prepared/1",
         Case::other_session},
        {"sign-out while signed out", "sign_out", false, std::nullopt, true, Case::none,
         {"account_session_cleanup_reconcile_authority_changed"}, "prepared/local_authority_transition_prepared/1",
         Case::kept_absent},
        {"post-login abort never resolved", "post_login_abort", true, 5, true, Case::none,
         {"account_session_cleanup_reconcile_authority_changed"}, "prepared/local_authority_transition_prepared/1",
         Case::kept_absent},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto old = make_session(5, "old" + std::to_string(n++));
        auto prepared = plant(old, c.reason, c.backup);
        (void)session::delete_account_session();
        if (c.stored == Case::same) ASSERT_TRUE(session::store_account_session(old));
        if (c.stored == Case::other) ASSERT_TRUE(session::store_account_session(make_session(5, "displaced")));
        set_account_state(c.signed_in, c.state_account);

        EXPECT_EQ(reconcile_prepared_account_session_cleanups(root()), c.problems);
        EXPECT_EQ(bound_row(5, prepared.cleanup_ref), c.row);
        auto now = stored();
        switch (c.after) {
            case Case::kept_absent: EXPECT_FALSE(now.has_value()); break;
            case Case::old_session: ASSERT_TRUE(now); EXPECT_TRUE(*now == old); break;
            case Case::other_session: ASSERT_TRUE(now); EXPECT_EQ(now->access_token.reveal(), "displaced"); break;
        }
        if (c.row.empty()) {
            EXPECT_FALSE(secret(ESCROW, prepared.cleanup_ref));
            EXPECT_FALSE(secret(BACKUP, prepared.cleanup_ref));
        }
        if (c.stored == Case::other && c.after == Case::old_session) {
            // The displaced session is queued for revocation.
            EXPECT_EQ(bound_row(5, *account_session_cleanup_ref(5, "displaced")), "pending/server_revocation_queued/1");
        }
        exec("DELETE FROM account_session_cleanup_status");
    }
}

TEST_F(Reconcile, SignedOutStoredSessionWithAnArmedCleanupGoes) {
    auto armed = make_session(5, "armed");
    insert_bound(5, *account_session_cleanup_ref(5, "armed"), "pending", "server_revocation_queued");
    ASSERT_TRUE(session::store_account_session(armed));
    set_account_state(false, std::nullopt);
    EXPECT_TRUE(reconcile_prepared_account_session_cleanups(root()).empty());
    EXPECT_FALSE(stored());
    // Without such a row it stays.
    ASSERT_TRUE(session::store_account_session(make_session(5, "kept")));
    EXPECT_TRUE(reconcile_prepared_account_session_cleanups(root()).empty());
    EXPECT_TRUE(stored());
}

TEST_F(Reconcile, SeventeenRowsInPagesAndAnUnopenableDatabase) {
    for (int i = 0; i < 17; ++i) plant(make_session(5, "p" + std::to_string(i)), "post_login_abort");
    set_account_state(false, std::nullopt);
    EXPECT_EQ(reconcile_prepared_account_session_cleanups(root()).size(), 17u);
    std::vector<std::size_t> sizes;
    std::optional<std::string> cursor;
    while (true) {
        auto page = load_prepared_account_session_cleanup_page(db(), 8, cursor);
        ASSERT_TRUE(page);
        sizes.push_back(page->size());
        if (page->empty()) break;
        cursor = page->back().cleanup_ref;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 1, 0}));
    EXPECT_EQ(reconcile_prepared_account_session_cleanups(dir() / "missing"),
              std::vector<std::string>{"account_session_cleanup_reconcile_database_unavailable"});
}

class PostLoginAbort : public CleanupServiceTest {};

TEST_F(PostLoginAbort, BoundAbortQueuesAndRedacts) {
    auto issued = m_service->issue_session(7);
    const SecretString access(issued.access_token);
    const std::string failure = "Sign-in failed for " + issued.access_token + " and " + issued.access_token;
    // The reply carries no refresh token: the access token alone is escrowed.
    const std::string shown = compose_post_login_abort(root(), 7, access, failure);
    EXPECT_EQ(shown, "Sign-in failed for [redacted] and [redacted]");
    const std::string ref = *account_session_cleanup_ref(7, issued.access_token);
    wait_for_worker();
    EXPECT_EQ(state_of(make_session(7, issued.access_token)), State::revoked);
    EXPECT_EQ(bound_row(7, ref), "cleaned/server_revocation_complete/2");
    EXPECT_EQ(*text("SELECT reason FROM account_session_cleanup_status"), "post_login_abort");
    EXPECT_FALSE(*load_account_session_cleanup_staging_slot(0));
}

TEST_F(PostLoginAbort, ExpiredAbortedSessionWithRefreshTokenIsStillRevoked) {
    auto issued = m_service->issue_session(7);
    json::Value reply{{"refresh_token", issued.refresh_token}, {"token_type", "Bearer"}, {"expires_in", 900}};
    m_service->expire_access_token(issued.access_token);
    (void)compose_post_login_abort(root(), 7, SecretString(issued.access_token), "failed", reply);
    wait_for_worker();
    EXPECT_EQ(m_service->live_session_count(), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status WHERE status <> 'cleaned'"), 0);
}

TEST_F(PostLoginAbort, ProblemsFollowTheFailureText) {
    EXPECT_EQ(compose_post_login_abort(root(), 7, SecretString(std::string_view("")), "failed"),
              "failed New server session cleanup requires attention: account_session_cleanup_authority_invalid.");
    EXPECT_EQ(compose_unbound_post_login_abort(root(), json::Value(), SecretString(std::string_view(" ")), "failed"),
              "failed New server session cleanup requires attention: "
              "unbound_account_session_cleanup_identity_invalid.");
    wait_for_worker();
}

TEST_F(PostLoginAbort, UnboundAbortEscrowsTheRefreshToken) {
    auto issued = m_service->issue_session(7);
    json::Value reply{{"refresh_token", issued.refresh_token}};
    m_service->expire_access_token(issued.access_token);
    const std::string shown = compose_unbound_post_login_abort(root(), reply, SecretString(issued.access_token),
                                                               "bad " + issued.refresh_token);
    EXPECT_EQ(shown, "bad [redacted]");
    wait_for_worker();
    EXPECT_EQ(m_service->live_session_count(), 0u);
    EXPECT_EQ(unbound_row(*unbound_account_session_cleanup_ref(issued.access_token)),
              "cleaned/server_revocation_delegated/2");
}

// Without the workspace database the slot is still reserved, and a later
// pass finishes the cleanup.
TEST_F(PostLoginAbort, UnopenableDatabaseStillStagesTheSession) {
    auto issued = m_service->issue_session(7);
    const std::filesystem::path missing = dir() / "no-workspace";
    const std::string shown = compose_post_login_abort(missing, 7, SecretString(issued.access_token), "failed");
    EXPECT_EQ(shown, "failed New server session cleanup requires attention: "
                    "account_session_cleanup_retry_database_unavailable.");
    wait_for_worker();
    auto slot = load_account_session_cleanup_staging_slot(0);
    ASSERT_TRUE(slot && *slot);
    EXPECT_TRUE(retry_pending_account_session_cleanups(root()).empty());
    EXPECT_FALSE(*load_account_session_cleanup_staging_slot(0));
    EXPECT_EQ(state_of(make_session(7, issued.access_token)), State::revoked);
}

}  // namespace reconcile_abort_test
}  // namespace talix::session_cleanup::test
