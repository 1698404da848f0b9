// The provider authority lease and the fenced commit: captures, stale leases
// after a concurrent change or an account change, owner checks, receipt
// failures and the 64-bit revision limit. Real SQLite, two connections where
// a concurrent writer matters.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/ids.h"
#include "providers/provider_lease.h"
#include "db_fixture.h"

namespace talix::providers {
namespace provider_lease_test {

using test::ProviderDb;

Receipt receipt_for(std::string id = next_id("receipt")) {
    return Receipt{std::move(id), now_rfc3339(), "TALIX Core Provider Setup", "openai", "stored_unverified",
                   "raw_secrets_logged=false"};
}

ProviderSetupState next_for(const ProviderAuthorityLease& lease, std::string status = PROVIDER_STORED_UNVERIFIED) {
    ProviderSetupState next = lease.state;
    next.configured = true;
    next.provider = "openai";
    next.method = "api_key";
    next.status = std::move(status);
    next.oauth_listener_ready = true;  // runtime members come back as built
    return next;
}

class ProviderLease : public ProviderDb {
protected:
    ProviderAuthorityLease capture() {
        auto lease = capture_provider_authority(db());
        EXPECT_TRUE(lease) << lease.error();
        return lease ? *lease : ProviderAuthorityLease{};
    }
    std::int64_t receipts() { return count("SELECT COUNT(*) FROM receipts"); }

public:
    void change_sign_out() { sign_out(2); }
    void change_account() { sign_in(8, 2); }
    void change_revision() { sign_in(7, 2); }
};

TEST_F(ProviderLease, ARowlessAccountCommitsRevisionOneThenTwo) {
    sign_in(7, 3);
    const ProviderAuthorityLease first = capture();
    EXPECT_EQ(first.state.state_revision, 0);
    EXPECT_EQ(first.authority.owner_account_ref, "account.7");
    EXPECT_EQ(first.authority.authority_revision, 3);

    auto stored = commit_provider_state_under_authority(db(), first, next_for(first), receipt_for());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->state_revision, 1);
    EXPECT_EQ(stored->owner_account_id, 7);
    EXPECT_TRUE(stored->oauth_listener_ready);
    EXPECT_EQ(receipts(), 1);

    const ProviderAuthorityLease second = capture();
    EXPECT_EQ(second.state.state_revision, 1);
    auto again = commit_provider_state_under_authority(db(), second, next_for(second, PROVIDER_VERIFIED), receipt_for());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state_revision, 2);
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "verified");
}

TEST_F(ProviderLease, TwoCommitsFromOneCaptureLetOnlyTheFirstLand) {
    sign_in(7);
    ProviderSetupState seeded = default_provider_state_for_account(7);
    seeded.state_revision = 4;
    seeded.status = PROVIDER_VERIFIED;
    ASSERT_TRUE(upsert_provider_state(db(), seeded));

    const ProviderAuthorityLease lease = capture();
    ASSERT_EQ(lease.state.state_revision, 4);
    auto other = open();
    ASSERT_TRUE(other) << other.error();
    auto winner = commit_provider_state_under_authority(*other, lease, next_for(lease), receipt_for());
    ASSERT_TRUE(winner) << winner.error();
    EXPECT_EQ(winner->state_revision, 5);

    auto loser = commit_provider_state_under_authority(db(), lease, next_for(lease, PROVIDER_SKIPPED), receipt_for());
    ASSERT_FALSE(loser);
    EXPECT_EQ(loser.error(), "provider_state_changed: provider setup changed while the operation was running");
    EXPECT_EQ(text("SELECT status FROM provider_state"), "stored_unverified");
    EXPECT_EQ(count("SELECT state_revision FROM provider_state"), 5);
    EXPECT_EQ(receipts(), 1);

    auto asserted = assert_provider_authority_lease(db(), lease);
    ASSERT_FALSE(asserted);
    EXPECT_EQ(asserted.error(), "provider_state_changed: provider setup changed while the operation was running");
}

TEST_F(ProviderLease, AccountChangesBetweenCaptureAndCommitAreRefused) {
    struct Case {
        const char* name;
        void (ProviderLease::*change)();
        std::string error;
    };
    const Case cases[] = {
        {"sign-out", &ProviderLease::change_sign_out,
         "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations"},
        {"other account", &ProviderLease::change_account, "account_authority_changed: retry under the current account"},
        {"authority revision", &ProviderLease::change_revision,
         "account_authority_changed: retry under the current account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(7, 1);
        const ProviderAuthorityLease lease = capture();
        (this->*c.change)();
        const std::int64_t before = receipts();
        auto refused = commit_provider_state_under_authority(db(), lease, next_for(lease), receipt_for());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(receipts(), before);
        EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 0);
    }
}

TEST_F(ProviderLease, SignedOutCaptureIsDenied) {
    sign_out();
    auto lease = capture_provider_authority(db());
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
}

TEST_F(ProviderLease, OwnerMismatchesAreRefusedBeforeAnyTransaction) {
    sign_in(7);
    const ProviderAuthorityLease lease = capture();
    ProviderSetupState unowned = next_for(lease);
    unowned.owner_account_id.reset();
    ProviderSetupState foreign = next_for(lease);
    foreign.owner_account_id = 8;
    // A transaction left open here would make the refusal look like a
    // "cannot start a transaction within a transaction" failure instead.
    exec("BEGIN");
    auto no_owner = commit_provider_state_under_authority(db(), lease, unowned, receipt_for());
    auto other_owner = commit_provider_state_under_authority(db(), lease, foreign, receipt_for());
    exec("ROLLBACK");
    ASSERT_FALSE(no_owner);
    EXPECT_EQ(no_owner.error(),
              "TALIX Core provider setup is not bound to an Corvantis account. Start a new TALIX Core login.");
    ASSERT_FALSE(other_owner);
    EXPECT_EQ(other_owner.error(),
              "TALIX Core provider setup belongs to a different Corvantis account. Start a new login for this account.");
    EXPECT_EQ(receipts(), 0);
}

TEST_F(ProviderLease, ADuplicateReceiptRollsTheStateBack) {
    sign_in(7);
    const ProviderAuthorityLease lease = capture();
    const std::string id = next_id("receipt");
    exec("INSERT INTO receipts (id, timestamp, action, target, result, proof) VALUES ('" + id +
         "', 't', 'a', 't', 'r', 'p')");
    auto failed = commit_provider_state_under_authority(db(), lease, next_for(lease), receipt_for(id));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("UNIQUE"), std::string::npos) << failed.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 0);
    EXPECT_EQ(receipts(), 1);
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(ProviderLease, ALeaseAtTheSignedLimitCannotCommit) {
    sign_in(7);
    ProviderSetupState seeded = default_provider_state_for_account(7);
    seeded.state_revision = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(upsert_provider_state(db(), seeded));
    const ProviderAuthorityLease lease = capture();
    auto refused = commit_provider_state_under_authority(db(), lease, next_for(lease), receipt_for());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "provider_state_revision_exhausted: provider state requires explicit repair");
    EXPECT_EQ(text("SELECT status FROM provider_state"), "not_configured");
    EXPECT_EQ(receipts(), 0);
}

}  // namespace provider_lease_test
}  // namespace talix::providers
