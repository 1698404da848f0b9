#include <gtest/gtest.h>

#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/outcomes.h"
#include "session_cleanup/prepared_cleanup.h"
#include "session_cleanup/unbound_cleanup.h"
#include "fixture.h"

namespace talix::session_cleanup::test {
namespace prepared_delegation_test {

const std::string ESCROW(CLEANUP_SECRET_SERVICE);
const std::string BACKUP(PREPARED_BACKUP_SERVICE);
const std::string UNBOUND(UNBOUND_SECRET_SERVICE);

using PreparedCleanup = CleanupKeyringTest;

TEST_F(PreparedCleanup, PrepareArmAndCancelKeepTheirWriteOrder) {
    auto session = make_session(5, "old-access", "old-refresh");
    auto prepared = prepare_account_session_cleanup(db(), session, "sign_out");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(bound_row(5, prepared->cleanup_ref), "prepared/local_authority_transition_prepared/1");
    EXPECT_EQ(secret(ESCROW, prepared->cleanup_ref), "old-access");
    auto backup = load_prepared_account_session_backup(prepared->cleanup_ref);
    ASSERT_TRUE(backup && *backup);
    EXPECT_TRUE(**backup == session);

    ASSERT_TRUE(arm_prepared_account_session_cleanup(db(), *prepared));
    EXPECT_EQ(bound_row(5, prepared->cleanup_ref), "pending/server_revocation_queued/1");
    EXPECT_EQ(arm_prepared_account_session_cleanup(db(), *prepared).error(), PREPARE_NOT_FOUND);
    // An armed cleanup cannot be cancelled and keeps escrow and backup.
    EXPECT_EQ(cancel_prepared_account_session_cleanup(db(), *prepared).error(), NOT_PREPARED);
    EXPECT_TRUE(secret(ESCROW, prepared->cleanup_ref));
    EXPECT_TRUE(secret(BACKUP, prepared->cleanup_ref));
    // The same session again conflicts with the armed row.
    EXPECT_EQ(prepare_account_session_cleanup(db(), session, "sign_out").error(), PREPARE_CONFLICT);

    auto other = prepare_account_session_cleanup(db(), make_session(5, "second"), "reconnect_account");
    ASSERT_TRUE(other);
    ASSERT_TRUE(cancel_prepared_account_session_cleanup(db(), *other));
    EXPECT_EQ(bound_row(5, other->cleanup_ref), "");
    EXPECT_FALSE(secret(ESCROW, other->cleanup_ref));
    EXPECT_FALSE(secret(BACKUP, other->cleanup_ref));

    std::vector<std::string> actions;
    for (auto& [action, proof] : receipts()) {
        actions.push_back(action);
        EXPECT_TRUE(proof.ends_with("\nraw_tokens_logged=false"));
        EXPECT_EQ(proof.find("old-access"), std::string::npos);
        EXPECT_EQ(proof.find("old-refresh"), std::string::npos);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"Prepare Account Session Revocation", "Arm Account Session Revocation",
                                                 "Prepare Account Session Revocation",
                                                 "Cancel Prepared Account Session Revocation"}));
}

// A row left 'prepared' after a failed change must not block the next
// change of the same session until a restart.
TEST_F(PreparedCleanup, StuckPreparedRowIsAdopted) {
    auto session = make_session(5, "old-access");
    auto first = prepare_account_session_cleanup(db(), session, "sign_out");
    ASSERT_TRUE(first);
    auto again = prepare_account_session_cleanup(db(), session, "reconnect_account");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->reason, "reconnect_account");
    EXPECT_EQ(*text("SELECT reason FROM account_session_cleanup_status"), "reconnect_account");
    EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status"), 1);
    ASSERT_TRUE(arm_prepared_account_session_cleanup(db(), *again));
}

TEST_F(PreparedCleanup, BackupReadsAndDeletes) {
    const std::string ref = *account_session_cleanup_ref(5, "a");
    EXPECT_FALSE(*load_prepared_account_session_backup(ref));
    keyring::test::plant_item(BACKUP, ref, "{\"accountId\":5}");
    EXPECT_EQ(load_prepared_account_session_backup(ref).error(), BACKUP_LOAD_FAILED);
    EXPECT_TRUE(delete_prepared_account_session_backup(ref));
    EXPECT_TRUE(delete_prepared_account_session_backup(ref));
    EXPECT_TRUE(delete_account_session_cleanup_secret(ref));
}

TEST_F(PreparedCleanup, FailedBackupWriteUndoesRowAndEscrow) {
    // An access token that is not UTF-8 cannot be written as a JSON backup.
    auto session = make_session(5, "ok");
    session.refresh_token = SecretString(std::string_view("\xff\xfe"));
    auto prepared = prepare_account_session_cleanup(db(), session, "sign_out");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), PREPARE_STORAGE_FAILED);
    const std::string ref = *account_session_cleanup_ref(5, "ok");
    EXPECT_EQ(bound_row(5, ref), "");
    EXPECT_FALSE(secret(ESCROW, ref));
    auto actions = receipts();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[1].first, "Cancel Prepared Account Session Revocation");
}

using Delegation = CleanupKeyringTest;

TEST_F(Delegation, PersistTwiceRequeues) {
    auto session = make_session(5, "tok");
    const std::string ref = *account_session_cleanup_ref(5, "tok");
    ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), session, "sign_out"));
    ASSERT_TRUE(persist_account_session_cleanup_without_revocation(db(), session, "post_login_abort"));
    EXPECT_EQ(bound_row(5, ref), "pending/server_revocation_queued/2");
    EXPECT_EQ(*text("SELECT reason FROM account_session_cleanup_status"), "post_login_abort");
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Queue Account Session Revocation'"), 2);
    exec("UPDATE account_session_cleanup_status SET attempt_count = 9223372036854775807");
    ASSERT_TRUE(persist_account_session_token_without_revocation(db(), 5, "tok", "sign_out"));
    EXPECT_EQ(bound_row(5, ref), "pending/server_revocation_queued/9223372036854775807");
}

TEST_F(Delegation, ExistingRowsDecideTheOutcome) {
    struct Case {
        std::string status, detail;
        bool keeps_escrow;
        std::string error;
    } cases[] = {
        {"cleaned", "server_revocation_complete", false, ""},
        {"cleanup_failed", "server_revocation_complete_secret_delete_pending", true, ""},
        {"cleanup_failed", "local_secret_delete_failed", true, ""},
        {"cleaned", "server_revocation_delegated", false, ""},
        {"pending", "server_revocation_delegated", true, ""},
        // A prepared cleanup of the same session owns the very entries the
        // persist just wrote: they stay.
        {"prepared", "local_authority_transition_prepared", true, std::string(NOT_ARMED)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status + "/" + c.detail);
        const std::string token = "tok" + std::to_string(n++);
        const std::string ref = *account_session_cleanup_ref(5, token);
        insert_bound(5, ref, c.status, c.detail);
        auto persisted = persist_account_session_cleanup_without_revocation(db(), make_session(5, token), "sign_out");
        if (c.error.empty()) {
            EXPECT_TRUE(persisted) << persisted.error();
        } else {
            ASSERT_FALSE(persisted);
            EXPECT_EQ(persisted.error(), c.error);
        }
        EXPECT_EQ(bound_row(5, ref), c.status + "/" + c.detail + "/1");
        EXPECT_EQ(secret(ESCROW, ref).has_value(), c.keeps_escrow);
        EXPECT_EQ(secret(BACKUP, ref).has_value(), c.keeps_escrow);
    }
    EXPECT_EQ(count("SELECT count(*) FROM receipts"), 0);
}

TEST_F(Delegation, SuccessorMarksItsPredecessor) {
    const std::string predecessor = *account_session_cleanup_ref(5, "old");
    insert_bound(5, predecessor, "pending", "server_revocation_queued");
    AccountSessionCleanupDelegation from{AccountSessionCleanupDelegation::Bound{5, predecessor}};
    auto successor = make_session(5, "new");
    ASSERT_TRUE(persist_account_session_successor_with_delegation(db(), successor, "sign_out", from));
    EXPECT_EQ(bound_row(5, predecessor), "cleanup_failed/server_revocation_delegated/1");
    const std::string successor_ref = *account_session_cleanup_ref(5, "new");
    EXPECT_EQ(bound_row(5, successor_ref), "pending/server_revocation_queued/1");
    // Replayed after the predecessor was closed: one more delegation receipt.
    exec("UPDATE account_session_cleanup_status SET status = 'cleaned' WHERE cleanup_ref = '" + predecessor + "'");
    ASSERT_TRUE(persist_account_session_successor_with_delegation(db(), successor, "sign_out", from));
    auto proofs = receipts();
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Delegate Account Session Revocation'"), 2);
    EXPECT_EQ(*text("SELECT proof FROM receipts WHERE action = 'Delegate Account Session Revocation' LIMIT 1"),
              "predecessor_ref=" + predecessor + "\nsuccessor_ref=" + successor_ref + "\nraw_tokens_logged=false");

    // An unbound predecessor is marked in its own table.
    const std::string unbound = *unbound_account_session_cleanup_ref("u");
    insert_unbound(unbound, "cleanup_failed", "server_revocation_failed");
    ASSERT_TRUE(persist_account_session_successor_with_delegation(
        db(), make_session(6, "from-unbound"), "post_login_abort",
        AccountSessionCleanupDelegation{AccountSessionCleanupDelegation::Unbound{unbound}}));
    EXPECT_EQ(unbound_row(unbound), "cleanup_failed/server_revocation_delegated/1");
    EXPECT_EQ(*text("SELECT target FROM receipts ORDER BY rowid DESC LIMIT 1"), "unbound Corvantis server session");
}

TEST_F(Delegation, BadDelegationsWriteNothing) {
    const std::string self = *account_session_cleanup_ref(5, "new");
    const std::string cleaned = *account_session_cleanup_ref(5, "cleaned");
    const std::string prepared = *account_session_cleanup_ref(5, "prepared");
    insert_bound(5, cleaned, "cleaned", "server_revocation_complete");
    insert_bound(5, prepared, "prepared", "local_authority_transition_prepared");
    struct Case {
        std::string name, predecessor, error;
    } cases[] = {
        {"self", self, std::string(DELEGATION_INVALID)},
        {"missing", *account_session_cleanup_ref(5, "none"), std::string(DELEGATION_PREDECESSOR_MISSING)},
        {"cleaned", cleaned, std::string(DELEGATION_PREDECESSOR_MISSING)},
        {"prepared", prepared, std::string(DELEGATION_PREDECESSOR_MISSING)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto persisted = persist_account_session_successor_with_delegation(
            db(), make_session(5, "new"), "sign_out",
            AccountSessionCleanupDelegation{AccountSessionCleanupDelegation::Bound{5, c.predecessor}});
        ASSERT_FALSE(persisted);
        EXPECT_EQ(persisted.error(), c.error);
        EXPECT_EQ(bound_row(5, self), "");
        EXPECT_FALSE(secret(ESCROW, self));
    }
    EXPECT_EQ(count("SELECT count(*) FROM receipts"), 0);
}

using UnboundPersist = CleanupKeyringTest;

TEST_F(UnboundPersist, PersistLoadAndDelete) {
    UnboundAccountSessionCleanupSecret secret_value{SecretString(std::string_view("ua")), SecretString(std::string_view("ur"))};
    const std::string ref = *unbound_account_session_cleanup_ref("ua");
    ASSERT_TRUE(persist_unbound_account_session_cleanup(db(), secret_value));
    ASSERT_TRUE(persist_unbound_account_session_cleanup(db(), secret_value));
    EXPECT_EQ(unbound_row(ref), "pending/server_revocation_queued/2");
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Queue Unbound Account Session Revocation'"), 2);
    auto loaded = load_unbound_account_session_cleanup_secret(ref);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE(**loaded == secret_value);
    ASSERT_TRUE(delete_unbound_account_session_cleanup_secret(ref));
    ASSERT_TRUE(delete_unbound_account_session_cleanup_secret(ref));
    EXPECT_FALSE(*load_unbound_account_session_cleanup_secret(ref));

    // An escrow that is not a record.
    keyring::test::plant_item(UNBOUND, ref, "{\"refresh_token\":\"r\"}");
    EXPECT_EQ(load_unbound_account_session_cleanup_secret(ref).error(), UNBOUND_SECURE_STORAGE_FAILED);

    // A cleaned row leaves no escrow; a delegated one keeps it unchanged.
    UnboundAccountSessionCleanupSecret cleaned{SecretString(std::string_view("c")), std::nullopt};
    insert_unbound(*unbound_account_session_cleanup_ref("c"), "cleaned", "server_revocation_complete");
    ASSERT_TRUE(persist_unbound_account_session_cleanup(db(), cleaned));
    EXPECT_FALSE(secret(UNBOUND, *unbound_account_session_cleanup_ref("c")));
    UnboundAccountSessionCleanupSecret delegated{SecretString(std::string_view("d")), std::nullopt};
    insert_unbound(*unbound_account_session_cleanup_ref("d"), "cleanup_failed", "server_revocation_delegated");
    ASSERT_TRUE(persist_unbound_account_session_cleanup(db(), delegated));
    EXPECT_TRUE(secret(UNBOUND, *unbound_account_session_cleanup_ref("d")));
    EXPECT_EQ(unbound_row(*unbound_account_session_cleanup_ref("d")), "cleanup_failed/server_revocation_delegated/1");
}

}  // namespace prepared_delegation_test
}  // namespace talix::session_cleanup::test
