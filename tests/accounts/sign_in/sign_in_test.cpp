// The sign-in command against the account-service stand-in, the real
// keyring and the real workspace database: each way out of a sign-in either
// binds the new server session or leaves it queued for revocation, which the
// stand-in's ledger shows after a retry pass.
#include <gtest/gtest.h>

#include <thread>

#include "accounts/account_state.h"
#include "accounts/service/account_connection.h"
#include "accounts/sign_in/sign_in_lease.h"
#include "dispatcher/record_codec.h"
#include "session_cleanup/staging_record.h"
#include "session_cleanup/staging_slots.h"
#include "accounts/sign_in/fixture.h"

namespace talix::accounts::sign_in::test {
namespace sign_in_test {

using Fault = AccountServiceStandin::Fault;
using Route = AccountServiceStandin::Route;

class SignInTest : public AccountTransitionTest {};

TEST_F(SignInTest, SignInBindsTheNewSessionAndAdvancesTheRevisionByOne) {
    const std::int64_t before = [&] {
        auto opened = workspace::initialize_workspace_at(m_root);
        EXPECT_TRUE(opened) << opened.error();
        return durable_revision();
    }();
    auto signed_in = sign_in("  ada@example.com ", ADA_PASSWORD);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_TRUE(signed_in->account.signed_in);
    EXPECT_EQ(signed_in->account.account_id, 7);
    EXPECT_EQ(signed_in->account.email, ADA);
    EXPECT_EQ(signed_in->account.status, "active");
    EXPECT_EQ(signed_in->account.message, SIGNED_IN_MESSAGE);
    EXPECT_EQ(durable_revision(), before + 1);
    EXPECT_EQ(stored_access_token(), m_service->sessions().back().access_token);
    // The candidate's slot is emptied once it is bound.
    for (std::uint32_t slot = 0; slot < session_cleanup::STAGING_SLOT_COUNT; ++slot) {
        auto held = session_cleanup::load_account_session_cleanup_staging_slot(slot);
        ASSERT_TRUE(held) << held.error();
        EXPECT_FALSE(*held) << "slot " << slot;
    }
    auto connection = db();
    auto proof = connection.query_one("SELECT proof FROM receipts WHERE action = 'Corvantis Account Sign In'",
                                      [](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(proof && *proof);
    EXPECT_EQ(**proof, "base_url=" + m_service->base_url() +
                           "\nlogin_endpoint=/api/v1/auth/login\nraw_tokens_logged=false");
    // No account of another workspace, nothing retired: nobody was signed in.
    EXPECT_EQ(m_recorder.calls(), (std::vector<std::string>{"clear_memory", "activate_memory 7", "front_door",
                                                            "claim_memory account.7", "open_ruvek account.7",
                                                            "repair_velmarr"}));
    settle();
    expect_ledger_settled();
}

TEST_F(SignInTest, SignInSeedsTheAccountsPhoneLinkSummaryInItsCommit) {
    auto opened = workspace::initialize_workspace_at(m_root);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_state"), 0) << "nobody is signed in yet";
    auto signed_in = sign_in(ADA, ADA_PASSWORD);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_state WHERE owner_account_ref = 'account.7'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_domains WHERE owner_account_ref = 'account.7'"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_summary WHERE owner_account_ref = 'account.7'"), 1);
    EXPECT_EQ(signed_in->ondova_sync["domains"].size(), 8u);
    EXPECT_EQ(signed_in->ondova_sync["pairingStatus"], "ready_to_pair");
    settle();
    expect_ledger_settled();
}

TEST_F(SignInTest, PasswordIsSentAsTypedAndOnlyTheHandleIsTrimmed) {
    auto signed_in = sign_in("\u3000bea@example.com\t", BEA_PASSWORD);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->account.account_id, 8);
    // The same password trimmed is a wrong password.
    auto trimmed = sign_in(BEA, "two blanks at the edges");
    ASSERT_FALSE(trimmed);
    EXPECT_EQ(trimmed.error(), "Invalid e-mail or password. (401 Unauthorized)");
}

TEST_F(SignInTest, BlankCredentialsFailBeforeAnyNetworkCall) {
    const struct {
        const char* handle;
        const char* password;
    } cases[] = {{"", ADA_PASSWORD}, {" \t\n", ADA_PASSWORD}, {"\u2003\u3000", ADA_PASSWORD},
                 {ADA, ""},          {ADA, "  \u00a0 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.handle) + "|" + c.password);
        auto result = sign_in(c.handle, c.password);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), CREDENTIALS_REQUIRED);
    }
    EXPECT_EQ(m_service->requests(Route::login), 0u);
}

TEST_F(SignInTest, ArgumentsMustBeExactlyTwoTexts) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"handle":"a"})", "missing field `password`"},
        {R"({"password":"p"})", "missing field `handle`"},
        {R"({"handle":"a","password":"p","handle":"b"})", "duplicate field `handle`"},
        {R"({"handle":7,"password":"p"})", "invalid type"},
        {R"({"handle":"a","password":null})", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = dispatcher::read_text<AccountInput>(c.text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
    auto read = dispatcher::read_text<AccountInput>(R"({"handle":" a ","password":" p ","extra":1})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->password, " p ");
}

// Replies of the login that must leave the account signed out. `staged`:
// what the failure leaves for the cleanup worker.
TEST_F(SignInTest, UnusableLoginRepliesLeaveTheAccountUnchanged) {
    enum class Staged { nothing, unbound, bound };
    ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
    const std::string ok_head = R"({"ok":true,"access_token":"tok-)";
    const struct {
        const char* name;
        Fault fault;
        std::string expected;  // the start of the sentence
        Staged staged;
    } cases[] = {
        {"no access token", Fault::answer(200, R"({"ok":true,"account":{"id":7},"refresh_token":"r1"})"),
         "Corvantis response did not include access_token.", Staged::nothing},
        {"blank access token", Fault::answer(200, R"({"ok":true,"access_token":" \t","account":{"id":7}})"),
         "Corvantis response did not include access_token.", Staged::nothing},
        {"id 0", Fault::answer(200, ok_head + R"(a","refresh_token":"r-a","account":{"id":0}})"),
         std::string(NO_STABLE_ACCOUNT_ID), Staged::unbound},
        {"negative id", Fault::answer(200, ok_head + R"(b","account":{"id":-3}})"), std::string(NO_STABLE_ACCOUNT_ID),
         Staged::unbound},
        {"fractional id", Fault::answer(200, ok_head + R"(c","account":{"id":1.5}})"),
         std::string(NO_STABLE_ACCOUNT_ID), Staged::unbound},
        {"text id", Fault::answer(200, ok_head + R"(d","account":{"id":"7"}})"), std::string(NO_STABLE_ACCOUNT_ID),
         Staged::unbound},
        {"id above the signed range", Fault::answer(200, ok_head + R"(e","account":{"id":9223372036854775808}})"),
         std::string(NO_STABLE_ACCOUNT_ID), Staged::unbound},
        {"account without id", Fault::answer(200, ok_head + R"(f","account":{"email":"x@y"}})"),
         std::string(NO_STABLE_ACCOUNT_ID), Staged::unbound},
        {"no account", Fault::answer(200, ok_head + R"(g"})"), std::string(NO_STABLE_ACCOUNT_ID), Staged::unbound},
        {"no refresh token", Fault::answer(200, ok_head + R"(h","account":{"id":7}})"),
         "Corvantis response did not include refresh_token.", Staged::bound},
        {"error status", Fault::answer(503, R"({"ok":false,"error":"Service is <b>down</b>."})"),
         "Service is <b>down</b>. (503 Service Unavailable)", Staged::nothing},
        {"ok false", Fault::ok_false("Account is locked."), "Account is locked. (200 OK)", Staged::nothing},
        {"not JSON", Fault::non_json(200), "Corvantis returned non-JSON response (200 OK): ", Staged::nothing},
        {"oversize body", Fault::oversize(2 * 1024 * 1024, true), "Unable to read Corvantis response: ",
         Staged::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t unbound_before = count("SELECT COUNT(*) FROM unbound_account_session_cleanup_status");
        const std::int64_t bound_before = count("SELECT COUNT(*) FROM account_session_cleanup_status");
        m_service->fail_next(Route::login, c.fault);
        auto result = sign_in(ADA, ADA_PASSWORD);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << result.error();
        EXPECT_EQ(result.error().find("tok-"), std::string::npos) << result.error();
        EXPECT_EQ(result.error().find(ADA_PASSWORD), std::string::npos);
        auto connection = db();
        auto state = load_account_state(connection);
        ASSERT_TRUE(state) << state.error();
        EXPECT_FALSE(state->signed_in);
        EXPECT_FALSE(stored_session());
        EXPECT_EQ(count("SELECT COUNT(*) FROM unbound_account_session_cleanup_status"),
                  unbound_before + (c.staged == Staged::unbound ? 1 : 0));
        EXPECT_EQ(count("SELECT COUNT(*) FROM account_session_cleanup_status"),
                  bound_before + (c.staged == Staged::bound ? 1 : 0));
    }
    EXPECT_EQ(m_recorder.calls(), std::vector<std::string>{});
}

TEST_F(SignInTest, SameAccountAgainAdvancesTheRevisionAndRetiresNothing) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    const std::string first = stored_access_token();
    const std::int64_t revision = durable_revision();
    m_recorder.clear();
    auto again = sign_in(ADA, ADA_PASSWORD);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(durable_revision(), revision + 1);
    EXPECT_NE(stored_access_token(), first);
    EXPECT_EQ(m_recorder.calls(), (std::vector<std::string>{"clear_memory", "activate_memory 7", "front_door",
                                                            "claim_memory account.7", "open_ruvek account.7",
                                                            "repair_velmarr"}));
    settle();
    EXPECT_EQ(m_service->session_by_access_token(first)->state, SessionState::revoked);
    expect_ledger_settled();
}

TEST_F(SignInTest, AnotherAccountRetiresThePreviousAccountsWorkInOrder) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    m_recorder.clear();
    auto switched = sign_in(BEA, BEA_PASSWORD);
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(switched->account.account_id, 8);
    const auto calls = m_recorder.calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"retire_velmarr account.7", "cancel_ruvek account.7",
                                        "retire_pairing account.7", "clear_memory", "activate_memory 8"}));
    settle();
    expect_ledger_settled();
}

TEST_F(SignInTest, FailedTransitionRestoresThePreviousAccountAndAbandonsTheCandidate) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    const std::string first = stored_access_token();
    const std::int64_t revision = durable_revision();
    m_recorder.fail("activate_memory");
    auto failed = sign_in(BEA, BEA_PASSWORD);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "activate_memory refused the account change Previous local account authority "
                              "restoration failed in 1 step(s).");
    // The restoration re-activates account 7 and is refused too, so the
    // superseded session's cleanup stays prepared for reconciliation.
    EXPECT_EQ(stored_access_token(), first);
    EXPECT_EQ(durable_revision(), revision);
    auto connection = db();
    auto state = load_account_state(connection);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->account_id, 7);
    m_recorder.fail("");
    settle();
    expect_ledger_settled();
}

TEST_F(SignInTest, FailedTransitionWithFullRestorationCancelsThePreparedCleanup) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    const std::string first = stored_access_token();
    m_recorder.fail("retire_pairing");
    auto failed = sign_in(BEA, BEA_PASSWORD);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "retire_pairing refused the account change");
    EXPECT_EQ(stored_access_token(), first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_session_cleanup_status WHERE owner_account_id = 7"), 0);
    m_recorder.fail("");
    settle();
    expect_ledger_settled();
    EXPECT_EQ(m_service->session_by_access_token(first)->state, SessionState::live);
}

// A failing front door no longer turns a committed sign-in into a failure:
// the warning is reported and the superseded session is still revoked.
TEST_F(SignInTest, FrontDoorFailureIsAWarningOfACommittedSignIn) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    const std::string first = stored_access_token();
    m_recorder.fail("front_door");
    auto again = sign_in(ADA, ADA_PASSWORD);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->account.message.find(std::string(FRONT_DOOR_FAILED) + "front_door refused the account change"),
              std::string::npos)
        << again->account.message;
    settle();
    EXPECT_EQ(m_service->session_by_access_token(first)->state, SessionState::revoked);
    expect_ledger_settled();
}

// Fills every staging slot so that the escrow cannot stage the candidate.
class FullSlots {
public:
    FullSlots() {
        for (std::uint32_t i = 0; i < session_cleanup::STAGING_SLOT_COUNT; ++i) {
            const std::string token = "filler-" + std::to_string(i);
            session_cleanup::AccountSessionCleanupStagingRecord record{session_cleanup::BoundToken{
                *session_cleanup::account_session_cleanup_ref(99, token), "sign_out", 99, SecretString(token)}};
            auto slot = session_cleanup::reserve_account_session_cleanup_staging_slot(record, false);
            EXPECT_TRUE(slot) << slot.error();
            m_records.push_back(std::move(record));
        }
    }
    ~FullSlots() {
        for (std::uint32_t i = 0; i < m_records.size(); ++i)
            (void)session_cleanup::delete_account_session_cleanup_staging_slot(i, m_records[i]);
    }

private:
    std::vector<session_cleanup::AccountSessionCleanupStagingRecord> m_records;
};

TEST_F(SignInTest, EscrowFailureRollsTheNewSessionBack) {
    ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
    {
        FullSlots full;
        auto confirmed = sign_in(ADA, ADA_PASSWORD);
        ASSERT_FALSE(confirmed);
        EXPECT_EQ(confirmed.error(), "account_session_cleanup_staging_capacity_exhausted The new server session could "
                                     "not be durably escrowed. The new server session was rolled back.");
        EXPECT_EQ(m_service->sessions().back().state, SessionState::revoked);

        m_service->fail_next(Route::logout, Fault::answer(500, R"({"ok":false,"error":"busy"})"));
        auto unconfirmed = sign_in(ADA, ADA_PASSWORD);
        ASSERT_FALSE(unconfirmed);
        // Staging needs a slot too, so the sentence says the session is not tracked.
        EXPECT_EQ(unconfirmed.error().rfind("account_session_cleanup_staging_capacity_exhausted The new server "
                                            "session could not be durably escrowed. The new server session "
                                            "rollback could not be confirmed. New server session cleanup requires "
                                            "attention: ",
                                            0),
                  0u)
            << unconfirmed.error();
        m_service->revoke(m_service->sessions().back().access_token);
    }
    EXPECT_FALSE(stored_session());
}

// An unconfirmed rollback stages the new session through the post-login
// abort, so a later retry pass revokes it.
TEST_F(SignInTest, UnconfirmedRollbackQueuesTheNewSessionForRevocation) {
    ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
    const auto database = workspace::database_path(m_root);
    const auto moved = m_root / "moved-away.db";
    m_service->fail_next(Route::login, Fault::delay_by(std::chrono::milliseconds(1500)));
    m_service->fail_next(Route::logout, Fault::reset());
    std::thread swap([&] {
        for (int i = 0; i < 2000 && m_service->requests(Route::login) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The workspace database goes away while the login is in flight.
        std::filesystem::rename(database, moved);
        std::filesystem::create_directory(database);
    });
    auto failed = sign_in(ADA, ADA_PASSWORD);
    swap.join();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("The new server session rollback could not be confirmed."), std::string::npos)
        << failed.error();
    // The failure wakes the retry worker, which opens the database. Put the
    // file back only once it is idle: a connection it opened on the empty
    // path in between would be renamed over, and closing it would delete the
    // write-ahead log that still holds the moved file's tables.
    wait_for_retry_worker();
    std::filesystem::remove(database);
    std::filesystem::rename(moved, database);
    EXPECT_EQ(m_service->sessions().back().state, SessionState::live);
    settle();
    expect_ledger_settled();
    EXPECT_EQ(m_service->sessions().back().state, SessionState::revoked);
}

TEST_F(SignInTest, RefusedWhileAccountCommandsAreDisabled) {
    m_enabled = false;
    auto result = sign_in(ADA, ADA_PASSWORD);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), service::COMMANDS_DISABLED);
    EXPECT_EQ(m_service->requests(Route::login), 0u);
}

}  // namespace sign_in_test
}  // namespace talix::accounts::sign_in::test
