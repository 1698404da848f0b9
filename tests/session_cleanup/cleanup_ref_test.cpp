#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/outcomes.h"
#include "fixture.h"

namespace talix::session_cleanup::test {
namespace cleanup_ref_test {

std::string digest_of(const std::string& reference) { return reference.substr(reference.rfind(':') + 1); }

TEST(CleanupRef, BoundReferenceIsStableAndTokenExact) {
    auto a = account_session_cleanup_ref(1, "tok");
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->starts_with("account:1:session:revocation:"));
    EXPECT_EQ(digest_of(*a).size(), 43u);
    EXPECT_EQ(*a, *account_session_cleanup_ref(1, "tok"));
    EXPECT_NE(*a, *account_session_cleanup_ref(1, "tok "));
    EXPECT_NE(*a, *account_session_cleanup_ref(2, "tok"));
    EXPECT_EQ(a->find("tok"), std::string::npos);
    auto unbound = unbound_account_session_cleanup_ref("tok");
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->size(), 70u);
    EXPECT_TRUE(validate_unbound_account_session_cleanup_ref(*unbound));
}

TEST(CleanupRef, RefusesBadInputsWithTheirCodes) {
    struct Case {
        std::int64_t id;
        std::string token;
    } cases[] = {{0, "tok"}, {-4, "tok"}, {1, ""}, {1, " \t\u00a0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(account_session_cleanup_ref(c.id, c.token).error(), AUTHORITY_INVALID);
    }
    EXPECT_EQ(unbound_account_session_cleanup_ref("  ").error(), UNBOUND_IDENTITY_INVALID);
}

TEST(CleanupRef, IdentityCheckRefusesNonCanonicalReferences) {
    const std::string good = *account_session_cleanup_ref(7, "access");
    const std::string prefix = "account:7:session:revocation:";
    std::string digest = digest_of(good);
    // The last character carries 2 spare bits; flipping the lowest bit makes
    // them non-zero.
    std::string trailing = digest;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    trailing.back() = alphabet[alphabet.find(digest.back()) ^ 1];
    struct Case {
        std::string name;
        std::int64_t id;
        std::string reference;
        bool valid;
    } cases[] = {
        {"canonical", 7, good, true},
        {"other account", 8, good, false},
        {"account 0", 0, "account:0:session:revocation:" + digest, false},
        {"42 digest characters", 7, prefix + digest.substr(1), false},
        {"44 digest characters", 7, prefix + digest + "A", false},
        {"padding", 7, prefix + digest.substr(0, 42) + "=", false},
        {"plus", 7, prefix + "+" + digest.substr(1), false},
        {"slash", 7, prefix + "/" + digest.substr(1), false},
        {"non-zero trailing bits", 7, prefix + trailing, false},
        {"empty", 7, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = validate_account_session_cleanup_identity(c.id, c.reference);
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!c.valid) { EXPECT_EQ(checked.error(), AUTHORITY_INVALID); }
    }
    const std::string unbound = *unbound_account_session_cleanup_ref("access");
    for (const std::string& bad : {unbound.substr(1), unbound + "A", unbound.substr(0, 69) + "=",
                                   "unbound:session:revocation:" + trailing}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(validate_unbound_account_session_cleanup_ref(bad).error(), UNBOUND_IDENTITY_INVALID);
    }
}

TEST(CleanupRef, ReasonsAreExact) {
    for (std::string_view good : {"sign_out", "post_login_abort", "reconnect_account", "superseded_session"})
        EXPECT_TRUE(validate_account_session_cleanup_reason(good)) << good;
    for (std::string_view bad : {"Sign_Out", "SIGN_OUT", "sign-out", "", "post_login_abort "}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(validate_account_session_cleanup_reason(bad).error(), REASON_INVALID);
    }
}

TEST(CleanupRef, SupersededComparesAccessTokensOnly) {
    auto next = make_session(5, "new", "r1");
    EXPECT_FALSE(superseded_account_session(std::nullopt, next));
    EXPECT_FALSE(superseded_account_session(make_session(5, "new", "r2"), next));
    auto previous = superseded_account_session(make_session(9, "old"), next);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->account_id, 9);
    EXPECT_TRUE(session_matches_cleanup_ref(make_session(9, "old"), *account_session_cleanup_ref(9, "old")));
    EXPECT_FALSE(session_matches_cleanup_ref(make_session(9, "old"), *account_session_cleanup_ref(8, "old")));
}

TEST(CleanupRef, RecordCleanupWarningKeepsOnlyFailures) {
    std::vector<std::string> warnings;
    record_cleanup_warning(warnings, {});
    record_cleanup_warning(warnings, fail("step failed"));
    EXPECT_EQ(warnings, std::vector<std::string>{"step failed"});
}

using PreparedMigration = CleanupDbTest;

// The definition before the 'prepared' status existed.
constexpr const char* OLD_DEFINITION =
    "CREATE TABLE account_session_cleanup_status (owner_account_id INTEGER NOT NULL "
    "CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0), cleanup_ref TEXT NOT NULL, "
    "status TEXT NOT NULL CHECK (status IN ('pending', 'cleaned', 'cleanup_failed')), reason TEXT NOT NULL, "
    "detail TEXT NOT NULL, attempt_count INTEGER NOT NULL "
    "CHECK (typeof(attempt_count) = 'integer' AND attempt_count > 0), updated_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_id, cleanup_ref))";

TEST_F(PreparedMigration, OldTableKeepsEveryRowAndGainsPrepared) {
    exec("DROP TABLE account_session_cleanup_status");
    exec(OLD_DEFINITION);
    const std::string a = *account_session_cleanup_ref(3, "a");
    const std::string b = *account_session_cleanup_ref(4, "b");
    insert_bound(3, a, "pending", "server_revocation_queued", "sign_out", 2);
    insert_bound(4, b, "cleaned", "server_revocation_complete", "superseded_session", 9);
    ASSERT_TRUE(migrate_account_session_cleanup_prepared_status(db()));
    EXPECT_EQ(bound_row(3, a), "pending/server_revocation_queued/2");
    EXPECT_EQ(bound_row(4, b), "cleaned/server_revocation_complete/9");
    EXPECT_EQ(*text("SELECT reason FROM account_session_cleanup_status WHERE owner_account_id = 4"),
              "superseded_session");
    insert_bound(5, *account_session_cleanup_ref(5, "c"), "prepared", "local_authority_transition_prepared");
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name LIKE '%legacy%'"), 0);
    // A second run only reads the definition.
    const auto before = text("SELECT sql FROM sqlite_master WHERE name = 'account_session_cleanup_status'");
    ASSERT_TRUE(migrate_account_session_cleanup_prepared_status(db()));
    EXPECT_EQ(before, text("SELECT sql FROM sqlite_master WHERE name = 'account_session_cleanup_status'"));
    EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status"), 3);
}

TEST_F(PreparedMigration, FailedRebuildLeavesTheOldTable) {
    exec("DROP TABLE account_session_cleanup_status");
    exec(OLD_DEFINITION);
    insert_bound(3, *account_session_cleanup_ref(3, "a"), "pending", "server_revocation_queued");
    // A leftover table of the rebuild's temporary name makes the batch fail.
    exec("CREATE TABLE account_session_cleanup_status_legacy (x)");
    auto migrated = migrate_account_session_cleanup_prepared_status(db());
    ASSERT_FALSE(migrated);
    EXPECT_TRUE(migrated.error().starts_with("Unable to migrate account session cleanup schema: "));
    EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status"), 1);
    EXPECT_TRUE(db().is_autocommit());
}

using Outcomes = CleanupDbTest;

TEST_F(Outcomes, BoundOutcomeUpdatesRowAndWritesReceipt) {
    const std::string ref = *account_session_cleanup_ref(3, "a");
    insert_bound(3, ref, "pending", "server_revocation_queued", "sign_out", 4);
    ASSERT_TRUE(record_account_session_cleanup_outcome(db(), 3, ref, "cleaned", "retry_secret_unavailable"));
    ASSERT_TRUE(record_account_session_cleanup_outcome(db(), 3, ref, "cleaned", "retry_secret_unavailable"));
    EXPECT_EQ(bound_row(3, ref), "cleaned/retry_secret_unavailable/4");
    auto receipts = this->receipts();
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].first, "Account Session Revocation");
    EXPECT_EQ(receipts[0].second, "cleanup_ref=" + ref + "\ndetail=retry_secret_unavailable\nraw_tokens_logged=false");
    EXPECT_EQ(*text("SELECT target FROM receipts"), "account.3");
}

TEST_F(Outcomes, RefusalsWriteNothing) {
    const std::string ref = *account_session_cleanup_ref(3, "a");
    const std::string unbound = *unbound_account_session_cleanup_ref("u");
    insert_bound(3, ref, "prepared", "local_authority_transition_prepared");
    struct Case {
        std::string name;
        std::int64_t owner;
        std::string ref, status, detail, expected;
    } cases[] = {
        {"prepared row", 3, ref, "cleaned", "server_revocation_complete", std::string(NOT_STAGED)},
        {"missing row", 4, *account_session_cleanup_ref(4, "a"), "cleaned", "server_revocation_complete",
         std::string(NOT_STAGED)},
        {"status pending", 3, ref, "pending", "server_revocation_complete", std::string(OUTCOME_INVALID)},
        {"status prepared", 3, ref, "prepared", "server_revocation_complete", std::string(OUTCOME_INVALID)},
        {"unknown detail", 3, ref, "cleaned", "done", std::string(OUTCOME_INVALID)},
        {"bad reference", 3, "account:3:x", "cleaned", "server_revocation_complete", std::string(AUTHORITY_INVALID)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record_account_session_cleanup_outcome(db(), c.owner, c.ref, c.status, c.detail).error(), c.expected);
    }
    EXPECT_EQ(record_unbound_account_session_cleanup_outcome(db(), unbound, "cleaned", "server_revocation_complete")
                  .error(),
              UNBOUND_NOT_STAGED);
    EXPECT_EQ(record_unbound_account_session_cleanup_outcome(db(), unbound, "pending", "server_revocation_complete")
                  .error(),
              UNBOUND_OUTCOME_INVALID);
    EXPECT_EQ(bound_row(3, ref), "prepared/local_authority_transition_prepared/1");
    EXPECT_TRUE(receipts().empty());
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(Outcomes, UnboundOutcomeAppliesWhateverTheStatus) {
    const std::string ref = *unbound_account_session_cleanup_ref("u");
    insert_unbound(ref, "cleaned", "server_revocation_complete", 3);
    ASSERT_TRUE(record_unbound_account_session_cleanup_outcome(db(), ref, "cleanup_failed", "local_secret_delete_failed"));
    EXPECT_EQ(unbound_row(ref), "cleanup_failed/local_secret_delete_failed/3");
    EXPECT_EQ(*text("SELECT target FROM receipts"), "unbound Corvantis server session");
    EXPECT_EQ(*text("SELECT action FROM receipts"), "Unbound Account Session Revocation");
}

TEST_F(Outcomes, ReceiptFailureRollsTheRowBack) {
    const std::string ref = *account_session_cleanup_ref(3, "a");
    insert_bound(3, ref, "pending", "server_revocation_queued");
    exec("CREATE TRIGGER no_receipts BEFORE INSERT ON receipts BEGIN SELECT RAISE(FAIL, 'blocked'); END");
    EXPECT_EQ(record_account_session_cleanup_outcome(db(), 3, ref, "cleaned", "server_revocation_complete").error(),
              STATUS_PERSISTENCE_FAILED);
    EXPECT_EQ(bound_row(3, ref), "pending/server_revocation_queued/1");
}

}  // namespace cleanup_ref_test
}  // namespace talix::session_cleanup::test
