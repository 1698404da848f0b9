// The active-account authority against a real workspace database: reading
// the authority from the account state and the durable row, the revision
// fence, synchronisation after an account change, the compare-and-set
// advance (also raced by two threads), leases and the transition lock.
#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "workspace_fixture.h"

namespace talix::accounts::authority {
namespace authority_test {

using testing::WorkspaceDb;

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

TEST(CanonicalAccountRef, WritesOnlyPositiveIds) {
    struct Case {
        std::int64_t id;
        std::string expected;  // empty: refused
    };
    const Case cases[] = {
        {1, "account.1"},
        {42, "account.42"},
        {MAX, "account.9223372036854775807"},
        {0, ""},
        {-5, ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto reference = accounts::ref::canonical_account_ref(c.id);
        if (c.expected.empty()) {
            ASSERT_FALSE(reference);
            EXPECT_EQ(reference.error(), accounts::ref::ACCOUNT_ID_NOT_POSITIVE);
        } else {
            ASSERT_TRUE(reference) << reference.error();
            EXPECT_EQ(*reference, c.expected);
            EXPECT_EQ(accounts::ref::validate_account_ref(*reference), c.id);
        }
    }
}

using AuthorityDb = WorkspaceDb;

// What one read is expected to give: none (signed out), an authority, or an
// error text.
using Expected = std::variant<std::monostate, ActiveAccountAuthority, std::string_view>;

void expect_result(const Result<std::optional<ActiveAccountAuthority>>& got, const Expected& expected) {
    if (const auto* error = std::get_if<std::string_view>(&expected)) {
        ASSERT_FALSE(got) << "expected an error";
        EXPECT_EQ(got.error(), *error);
    } else if (const auto* authority = std::get_if<ActiveAccountAuthority>(&expected)) {
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, *authority);
    } else {
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(got->has_value());
    }
}

void expect_result(const Result<ActiveAccountAuthority>& got, const Expected& expected) {
    if (const auto* error = std::get_if<std::string_view>(&expected)) {
        ASSERT_FALSE(got) << "expected an error";
        EXPECT_EQ(got.error(), *error);
    } else {
        const auto* authority = std::get_if<ActiveAccountAuthority>(&expected);
        ASSERT_NE(authority, nullptr) << "test case error: active never gives none";
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *authority);
    }
}

TEST_F(AuthorityDb, ReadsTheAuthorityOnlyWhenBothRowsAgree) {
    struct Case {
        const char* what;
        std::optional<std::int64_t> signed_in;  // none: no account state row
        std::optional<std::int64_t> account_id;
        bool durable_row;
        std::optional<std::string> reference;
        std::string transition_state;
        Expected current;
        Expected active;
        Expected read_only;
    };
    const ActiveAccountAuthority seven{"account.7", 7, 5};
    const Case cases[] = {
        {"signed out", 0, std::nullopt, true, std::nullopt, "signed_out", std::monostate{}, NO_ACTIVE_ACCOUNT,
         NO_ACTIVE_ACCOUNT},
        {"no account state row", std::nullopt, std::nullopt, true, std::nullopt, "signed_out", std::monostate{},
         NO_ACTIVE_ACCOUNT, NO_ACTIVE_ACCOUNT},
        {"signed in as 7", 1, 7, true, "account.7", "active", seven, seven, seven},
        {"signed out but the row is active", 0, 7, true, "account.7", "active", STATE_DISAGREES, STATE_DISAGREES,
         NO_ACTIVE_ACCOUNT},
        {"signed in, row names 7 but is signed out", 1, 7, true, "account.7", "signed_out", STATE_DISAGREES,
         STATE_DISAGREES, STATE_DISAGREES},
        {"signed in as 7, row names 8", 1, 7, true, "account.8", "active", STATE_DISAGREES, STATE_DISAGREES,
         STATE_DISAGREES},
        {"signed in as 7, row reference differs in case", 1, 7, true, "Account.7", "active", STATE_DISAGREES,
         STATE_DISAGREES, STATE_DISAGREES},
        {"signed in as 7, row signed out", 1, 7, true, std::nullopt, "signed_out", STATE_DISAGREES, STATE_DISAGREES,
         STATE_DISAGREES},
        {"signed in without an id", 1, std::nullopt, true, "account.7", "active", NO_DURABLE_ID, NO_DURABLE_ID,
         NO_DURABLE_ID},
        {"signed in with id 0", 1, 0, true, "account.7", "active", NO_DURABLE_ID, NO_DURABLE_ID, NO_DURABLE_ID},
        {"signed in with a negative id", 1, -7, true, "account.7", "active", NO_DURABLE_ID, NO_DURABLE_ID,
         NO_DURABLE_ID},
        {"signed_in 2 counts as signed out", 2, 7, true, "account.7", "active", STATE_DISAGREES, STATE_DISAGREES,
         NO_ACTIVE_ACCOUNT},
        {"signed in, durable row missing", 1, 7, false, std::nullopt, "", DURABLE_RECORD_MISSING,
         DURABLE_RECORD_MISSING, DURABLE_RECORD_MISSING},
        {"signed out, durable row missing", 0, std::nullopt, false, std::nullopt, "", DURABLE_RECORD_MISSING,
         DURABLE_RECORD_MISSING, NO_ACTIVE_ACCOUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM account_state; DELETE FROM ondova_account_authority");
        if (c.signed_in) set_account_state(*c.signed_in, c.account_id);
        if (c.durable_row) set_durable_row(c.reference, 5, c.transition_state);
        expect_result(current(*m_db), c.current);
        expect_result(active(*m_db), c.active);
        expect_result(active_read_only(*m_db), c.read_only);
    }
}

TEST_F(AuthorityDb, UnreadableDurableRowNeedsRepair) {
    set_account_state(1, 7);
    exec("DROP TABLE ondova_account_authority");
    for (auto result : {active(*m_db), active_read_only(*m_db)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), fmt::format("{}no such table: ondova_account_authority", REPAIR_REQUIRED_PREFIX));
    }
}

// Trace callback of the reading connection: the first time a statement that
// reads the durable row starts, another connection signs account 7 in (both
// rows in one transaction, as the sign-in does), before that statement has
// read anything.
struct SignInMidRead {
    storage::Connection* writer = nullptr;
    bool armed = true;
    std::string error;
};

int sign_in_mid_read(unsigned, void* context, void* statement, void*) {
    auto* plan = static_cast<SignInMidRead*>(context);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (!plan->armed || sql == nullptr || std::string_view(sql).find("ondova_account_authority") == std::string_view::npos)
        return 0;
    plan->armed = false;
    auto done = plan->writer->exec(
        "BEGIN IMMEDIATE; "
        "UPDATE account_state SET account_id = 7, signed_in = 1 WHERE id = 'default'; "
        "UPDATE ondova_account_authority SET active_account_ref = 'account.7', transition_state = 'active', "
        "authority_revision = 6 WHERE id = 'default'; COMMIT");
    if (!done) plan->error = done.error();
    return 0;
}

// Regression: the account state and the durable row were read by two
// statements, so a sign-in committed between them read as a damaged
// workspace ("account state and durable authority disagree") to whatever
// asked without a transaction of its own, such as the window's first read.
TEST_F(AuthorityDb, ASignInCommittedDuringTheReadIsSeenWholeOrNotAtAll) {
    auto writer = open();
    ASSERT_TRUE(writer) << writer.error();
    const ActiveAccountAuthority seven{"account.7", 7, 6};
    const std::function<Result<std::optional<ActiveAccountAuthority>>()> reads[] = {
        [&] { return current(*m_db); },
        [&]() -> Result<std::optional<ActiveAccountAuthority>> { return TRY(active(*m_db)); },
        [&]() -> Result<std::optional<ActiveAccountAuthority>> { return TRY(active_read_only(*m_db)); },
    };
    for (std::size_t i = 0; i < std::size(reads); ++i) {
        SCOPED_TRACE(fmt::format("read {}", i));
        set_account_state(0, std::nullopt);
        set_durable_row(std::nullopt, 5, "signed_out");
        SignInMidRead plan{&*writer};
        sqlite3_trace_v2(m_db->handle(), SQLITE_TRACE_STMT, sign_in_mid_read, &plan);
        auto got = reads[i]();
        sqlite3_trace_v2(m_db->handle(), 0, nullptr, nullptr);
        ASSERT_EQ(plan.error, "");
        ASSERT_FALSE(plan.armed) << "the read never asked for the durable row";
        ASSERT_TRUE(got) << got.error();
        // The sign-in committed before the one statement took its snapshot.
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, seven);
    }
}

TEST_F(AuthorityDb, AssertUnchangedNamesWhatHappened) {
    set_account_state(1, 7);
    set_durable_row("account.7", 5, "active");
    const auto captured = active(*m_db);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_TRUE(assert_unchanged(*m_db, *captured));

    struct Case {
        const char* what;
        std::optional<std::int64_t> account;  // none: signed out
        std::int64_t revision;
        std::string_view error;
    };
    const Case cases[] = {
        {"revision moved", 7, 6, AUTHORITY_CHANGED},
        {"other account at the same revision", 8, 5, AUTHORITY_CHANGED},
        {"signed out", std::nullopt, 6, NO_ACTIVE_ACCOUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.account) {
            set_account_state(1, *c.account);
            set_durable_row("account." + std::to_string(*c.account), c.revision, "active");
        } else {
            set_account_state(0, std::nullopt);
            set_durable_row(std::nullopt, c.revision, "signed_out");
        }
        auto result = assert_unchanged(*m_db, *captured);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(RequireAccountRef, AcceptsOnlyTheAuthoritysOwnReference) {
    const ActiveAccountAuthority authority{"account.42", 42, 3};
    struct Case {
        const char* reference;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"account.42", {}},
        {"account.43", OTHER_ACCOUNT},
        {"account.042", accounts::ref::ACCOUNT_REF_NOT_CANONICAL},
        {"Account.42", accounts::ref::ACCOUNT_REF_NOT_CANONICAL},
        {"account.9223372036854775808", accounts::ref::ACCOUNT_REF_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        auto result = require_account_ref(authority, c.reference);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

using Synchronize = WorkspaceDb;

TEST_F(Synchronize, CreatesTheMissingRowAtRevisionOne) {
    struct Case {
        const char* what;
        std::int64_t signed_in;
        std::optional<std::int64_t> account_id;
        std::optional<std::string> reference;
        std::string state;
    };
    const Case cases[] = {
        {"signed out", 0, std::nullopt, std::nullopt, "signed_out"},
        {"signed in", 1, 5, "account.5", "active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM ondova_account_authority");
        set_account_state(c.signed_in, c.account_id);
        auto revision = synchronize_with_account_state(*m_db);
        ASSERT_TRUE(revision) << revision.error();
        EXPECT_EQ(*revision, 1);
        EXPECT_EQ(durable_revision(), 1);
        EXPECT_EQ(text("SELECT active_account_ref FROM ondova_account_authority"), c.reference);
        EXPECT_EQ(text("SELECT transition_state FROM ondova_account_authority"), c.state);
        const auto updated = text("SELECT updated_at FROM ondova_account_authority");
        ASSERT_TRUE(updated);
        EXPECT_EQ(updated->size(), 20u) << *updated;  // 2026-01-01T00:00:00Z
        EXPECT_EQ(updated->back(), 'Z');
    }
}

TEST_F(Synchronize, RaisesTheRevisionOncePerChangeOfAccount) {
    set_durable_row(std::nullopt, 3, "signed_out");
    struct Step {
        const char* what;
        std::int64_t signed_in;
        std::optional<std::int64_t> account_id;
        std::int64_t revision;
    };
    const Step steps[] = {
        {"still signed out", 0, std::nullopt, 3},
        {"sign in as A", 1, 10, 4},
        {"A again", 1, 10, 4},
        {"switch to B", 1, 11, 5},
        {"back to A", 1, 10, 6},
        {"sign out", 0, 10, 7},
        {"signed out again", 0, std::nullopt, 7},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        set_account_state(s.signed_in, s.account_id);
        auto revision = synchronize_with_account_state(*m_db);
        ASSERT_TRUE(revision) << revision.error();
        EXPECT_EQ(*revision, s.revision);
        EXPECT_EQ(durable_revision(), s.revision);
        // After every synchronisation the two rows agree again.
        auto authority = current(*m_db);
        ASSERT_TRUE(authority) << authority.error();
        EXPECT_EQ(authority->has_value(), s.signed_in == 1);
    }
}

TEST_F(Synchronize, RaisesARevisionBelowOneToOne) {
    set_account_state(1, 4);
    set_durable_row("account.4", 0, "active");
    EXPECT_EQ(synchronize_with_account_state(*m_db), 1);
}

TEST_F(Synchronize, KeepsTheLargestRevisionOnAChange) {
    set_durable_row(std::nullopt, MAX, "signed_out");
    set_account_state(1, 9);
    EXPECT_EQ(synchronize_with_account_state(*m_db), MAX);
    EXPECT_EQ(text("SELECT active_account_ref FROM ondova_account_authority"), "account.9");
}

TEST_F(Synchronize, RefusesASignedInStateWithoutAnIdAndChangesNothing) {
    set_durable_row("account.4", 2, "active");
    set_account_state(1, std::nullopt);
    auto result = synchronize_with_account_state(*m_db);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NO_DURABLE_ID);
    EXPECT_EQ(durable_revision(), 2);
    EXPECT_EQ(text("SELECT active_account_ref FROM ondova_account_authority"), "account.4");
}

TEST_F(Synchronize, VoidsOnlyThePreviousAccountsQueuedRemoteTurns) {
    // The remote-turn table as the continuity schema creates it.
    exec("INSERT INTO velmarr_activations (owner_account_ref, activation_id, conversation_id, request_event_id, "
         "canonical_content_hash, source_event_content_hash, source_device_id, trusted_session_id, trust_id, "
         "trust_revision, account_generation, native_watermark_sequence, zurirorer_watermark_sequence, "
         "selected_receipt_refs_json, redaction_count, status, requested_at, updated_at) VALUES "
         "('account.10', 'act', 'conv', 'evt', 'h', 'h', 'dev', 'sess', 'trust', 1, 1, 0, 0, '[]', 0, 'accepted', "
         "'t', 't'), ('account.11', 'act', 'conv', 'evt', 'h', 'h', 'dev', 'sess', 'trust', 1, 1, 0, 0, '[]', 0, "
         "'accepted', 't', 't')");
    exec("INSERT INTO velmarr_remote_turns (owner_account_ref, request_id, request_event_id, request_content_hash, "
         "request_revision, conversation_id, message_id, talix_session_id, activation_id, lifecycle_id, state, "
         "protected_request_json, source_device_id, trusted_session_id, trust_id, trust_revision, "
         "account_generation, queued_at, updated_at) VALUES "
         "('account.10', 'a-queued', 'e1', 'h', 1, 'conv', 'm1', 's', 'act', 'l1', 'queued', 'p', 'd', 's', 't', 1, 1, "
         "'q', 'old'), "
         "('account.10', 'a-running', 'e2', 'h', 1, 'conv', 'm2', 's', 'act', 'l2', 'running', 'p', 'd', 's', 't', 1, "
         "1, 'q', 'old'), "
         "('account.11', 'b-queued', 'e3', 'h', 1, 'conv', 'm3', 's', 'act', 'l3', 'queued', 'p', 'd', 's', 't', 1, 1, "
         "'q', 'old')");
    set_account_state(1, 10);
    set_durable_row("account.10", 2, "active");

    // No change of account: nothing is voided.
    ASSERT_TRUE(synchronize_with_account_state(*m_db));
    EXPECT_EQ(text("SELECT state FROM velmarr_remote_turns WHERE request_id = 'a-queued'"), "queued");

    set_account_state(1, 11);
    ASSERT_TRUE(synchronize_with_account_state(*m_db));
    EXPECT_EQ(text("SELECT state FROM velmarr_remote_turns WHERE request_id = 'a-queued'"), "voided_by_revocation");
    EXPECT_EQ(text("SELECT error_summary FROM velmarr_remote_turns WHERE request_id = 'a-queued'"), VOIDED_TURN_SUMMARY);
    const auto terminal = text("SELECT terminal_at FROM velmarr_remote_turns WHERE request_id = 'a-queued'");
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal, text("SELECT updated_at FROM velmarr_remote_turns WHERE request_id = 'a-queued'"));
    EXPECT_EQ(terminal, text("SELECT updated_at FROM ondova_account_authority"));
    for (const char* untouched : {"a-running", "b-queued"}) {
        SCOPED_TRACE(untouched);
        EXPECT_EQ(text(std::string("SELECT updated_at FROM velmarr_remote_turns WHERE request_id = '") + untouched + "'"),
                  "old");
        EXPECT_EQ(text(std::string("SELECT error_summary FROM velmarr_remote_turns WHERE request_id = '") + untouched + "'"),
                  std::nullopt);
    }
}

TEST_F(Synchronize, ChangesAccountWithoutTheRemoteTurnTable) {
    // A database from before the remote-turn table.
    exec("DROP TABLE velmarr_remote_turns");
    set_account_state(1, 10);
    set_durable_row("account.10", 2, "active");
    set_account_state(0, std::nullopt);
    EXPECT_EQ(synchronize_with_account_state(*m_db), 3);
}

using AdvanceRevision = WorkspaceDb;

TEST_F(AdvanceRevision, AdvancesByOneAndRefusesAtTheEnd) {
    struct Case {
        const char* what;
        std::optional<std::int64_t> revision;  // none: no durable row
        Result<std::int64_t> expected;
        std::int64_t stored_after;  // -1: no row
    };
    const Case cases[] = {
        {"ordinary", 4, 5, 5},
        {"one below the end", MAX - 1, MAX, MAX},
        {"at the end", MAX, fail(std::string(REVISION_EXHAUSTED)), MAX},
        {"no row", std::nullopt, fail(std::string(DURABLE_RECORD_MISSING)), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM ondova_account_authority");
        if (c.revision) set_durable_row("account.3", *c.revision, "active");
        EXPECT_EQ(advance_revision(*m_db), c.expected);
        EXPECT_EQ(durable_revision(), c.stored_after);
    }
}

// Busy handler of the second connection: reports (once) that it is waiting
// for the write lock, which it only asks for after its read, then retries.
struct BusySignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
};

int report_busy(void* context, int) {
    auto* signal = static_cast<BusySignal*>(context);
    {
        std::lock_guard lock(signal->mutex);
        signal->waiting = true;
    }
    signal->changed.notify_all();
    sqlite3_sleep(1);
    return 1;
}

TEST_F(AdvanceRevision, OfTwoRacingAdvancesOneWinsAndTheOtherMustRetry) {
    set_durable_row("account.3", 10, "active");
    auto second = open();
    ASSERT_TRUE(second) << second.error();
    BusySignal signal;
    sqlite3_busy_handler(second->handle(), report_busy, &signal);

    // This thread reads 10 and writes 11 inside its transaction; the other
    // thread reads the committed 10 and then waits for the write lock. Once
    // it waits, this thread commits, and the other's compare-and-set on 10
    // finds 11.
    auto transaction = storage::Transaction::begin(*m_db);
    ASSERT_TRUE(transaction) << transaction.error();
    EXPECT_EQ(advance_revision(*m_db), 11);

    Result<std::int64_t> loser = 0;
    std::thread racer([&] { loser = advance_revision(*second); });
    {
        std::unique_lock lock(signal.mutex);
        signal.changed.wait(lock, [&] { return signal.waiting; });
    }
    auto committed = transaction->commit();
    racer.join();
    ASSERT_TRUE(committed) << committed.error();

    ASSERT_FALSE(loser) << "both advances won; revision " << *loser;
    EXPECT_EQ(loser.error(), AUTHORITY_CHANGED);
    EXPECT_EQ(durable_revision(), 11);
}

using Lease = WorkspaceDb;

TEST_F(Lease, SignedOutLeaseCarriesTheRevisionAndNoticesASignIn) {
    set_durable_row(std::nullopt, 4, "signed_out");
    const auto lease = capture_account_authority_lease(*m_db);
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_FALSE(lease->authority);
    EXPECT_EQ(lease->authority_revision, 4);
    EXPECT_TRUE(assert_account_authority_lease(*m_db, *lease));

    set_account_state(1, 12);
    ASSERT_TRUE(synchronize_with_account_state(*m_db));
    auto result = assert_account_authority_lease(*m_db, *lease);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AUTHORITY_CHANGED);
}

TEST_F(Lease, SignedInLeaseNoticesEveryChange) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string_view error;
    };
    const Case cases[] = {
        {"explicit advance", [this] { ASSERT_TRUE(advance_revision(*m_db)); }, AUTHORITY_CHANGED},
        {"other account",
         [this] {
             set_account_state(1, 13);
             ASSERT_TRUE(synchronize_with_account_state(*m_db));
         },
         AUTHORITY_CHANGED},
        {"signed out",
         [this] {
             set_account_state(0, std::nullopt);
             ASSERT_TRUE(synchronize_with_account_state(*m_db));
         },
         AUTHORITY_CHANGED},
        {"durable row lost", [this] { exec("DELETE FROM ondova_account_authority"); }, DURABLE_RECORD_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_account_state(1, 12);
        set_durable_row("account.12", 7, "active");
        const auto lease = capture_account_authority_lease(*m_db);
        ASSERT_TRUE(lease) << lease.error();
        ASSERT_TRUE(lease->authority);
        EXPECT_EQ(*lease->authority, (ActiveAccountAuthority{"account.12", 12, 7}));
        EXPECT_EQ(lease->authority_revision, 7);
        EXPECT_TRUE(assert_account_authority_lease(*m_db, *lease));

        c.change();
        auto result = assert_account_authority_lease(*m_db, *lease);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

// The transition lock is process-wide, so each case breaks it and repairs it
// again before the next test takes it.
class TransitionLock : public ::testing::Test {
protected:
    void TearDown() override {
        auto guard = transition_lock().lock_ignoring_poison();
        transition_lock().clear_poison();
    }
};

TEST_F(TransitionLock, RefusesEveryTakerOnceAHolderFailed) {
    struct Case {
        const char* what;
        void (*fail_while_holding)();
    };
    const Case cases[] = {
        {"holder left by an exception",
         [] {
             try {
                 auto guard = transition();
                 ASSERT_TRUE(guard) << guard.error();
                 throw std::runtime_error("account change failed half way");
             } catch (const std::runtime_error&) {
             }
         }},
        {"holder marked its change broken",
         [] {
             auto guard = transition();
             ASSERT_TRUE(guard) << guard.error();
             guard->poison();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto healthy = transition();
            ASSERT_TRUE(healthy) << healthy.error();
        }
        c.fail_while_holding();

        auto here = transition();
        ASSERT_FALSE(here);
        EXPECT_EQ(here.error(), TRANSITION_POISONED);
        // Another thread is refused too, and is not left waiting: the lock
        // is released again by the refusal.
        Result<PoisonableMutex::Guard> there = fail("not run");
        std::thread([&] { there = transition(); }).join();
        ASSERT_FALSE(there);
        EXPECT_EQ(there.error(), TRANSITION_POISONED);

        auto repair = transition_lock().lock_ignoring_poison();
        transition_lock().clear_poison();
    }
}

TEST_F(TransitionLock, AHolderThatEndsNormallyLeavesItUsable) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto guard = transition();
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_TRUE(guard->owns_lock());
    }
    EXPECT_FALSE(transition_lock().is_poisoned());
}

}  // namespace authority_test
}  // namespace talix::accounts::authority
