// The memory-session check: the record checks (tokens, token type, expiry
// with offsets and fractions) at a fixed instant, and the full check against a
// real gnome-keyring on a private bus and a real workspace database, down to
// each denial and a keyring that has gone away.
#include <gtest/gtest.h>

#include <functional>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/workspace_fixture.h"
#include "accounts/account_session.h"
#include "accounts/account_session_secret.h"
#include "keyring/credential_store.h"
#include "common/ids.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"

namespace talix::accounts {
namespace account_session_test {

using accounts::session::AccountSessionSecret;
using namespace std::chrono;

const std::string ACCESS = "eyJhbGciOiJIUzI1NiJ9.bWVtb3J5LXNlc3Npb24.c2lnbmF0dXJl";
const std::string REFRESH = "rfr_memory_8Hq2Lw";

AccountSessionSecret session_with(std::int64_t account_id, std::string access, std::string refresh,
                                  std::string token_type, std::string expires_at) {
    return AccountSessionSecret{account_id,           SecretString(access), SecretString(refresh),
                                std::move(token_type), std::move(expires_at), "2030-01-01T00:00:00Z"};
}

// The check's answer: a pass when `error` is none, otherwise that refusal.
void expect_outcome(const Result<void>& result, std::optional<std::string_view> error) {
    if (error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *error);
    } else {
        EXPECT_TRUE(result.has_value()) << result.error();
    }
}

// An instant given as UTC calendar fields plus nanoseconds.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
    const sys_days date = year{y} / month{mo} / day{d};
    return time_point_cast<system_clock::duration>(date + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns});
}

TEST(MemorySessionRecord, TokensTypeAndExpiry) {
    const auto now = utc(2026, 6, 1, 12, 0, 0);
    const std::string later = "2026-06-01T13:00:00Z";
    struct Case {
        const char* name;
        std::string access;
        std::string refresh;
        std::string token_type;
        std::string expires_at;
        system_clock::time_point now;
        std::optional<std::string_view> error;
    };
    const std::vector<Case> cases = {
        {"Bearer passes", ACCESS, REFRESH, "Bearer", later, now, std::nullopt},
        {"BEARER passes", ACCESS, REFRESH, "BEARER", later, now, std::nullopt},
        {"bearer passes", ACCESS, REFRESH, "bearer", later, now, std::nullopt},
        {"bearer with a trailing space", ACCESS, REFRESH, "bearer ", later, now, MEMORY_SESSION_INCOMPLETE},
        {"other token type", ACCESS, REFRESH, "Basic", later, now, MEMORY_SESSION_INCOMPLETE},
        {"empty token type", ACCESS, REFRESH, "", later, now, MEMORY_SESSION_INCOMPLETE},
        {"access of spaces only", "   ", REFRESH, "Bearer", later, now, MEMORY_SESSION_INCOMPLETE},
        {"empty refresh", ACCESS, "", "Bearer", later, now, MEMORY_SESSION_INCOMPLETE},
        {"refresh of Unicode white space", ACCESS, "\t\u3000\u00A0", "Bearer", later, now,
         MEMORY_SESSION_INCOMPLETE},
        {"incomplete is reported before a bad expiry", " ", REFRESH, "Bearer", "soon", now,
         MEMORY_SESSION_INCOMPLETE},
        {"expiry not a date", ACCESS, REFRESH, "Bearer", "tomorrow", now, MEMORY_SESSION_EXPIRY_INVALID},
        {"expiry without offset", ACCESS, REFRESH, "Bearer", "2026-06-01T13:00:00", now,
         MEMORY_SESSION_EXPIRY_INVALID},
        {"expiry date only", ACCESS, REFRESH, "Bearer", "2026-06-02", now, MEMORY_SESSION_EXPIRY_INVALID},
        {"expiry on 30 February", ACCESS, REFRESH, "Bearer", "2027-02-30T00:00:00Z", now,
         MEMORY_SESSION_EXPIRY_INVALID},
        {"expiry hour 24", ACCESS, REFRESH, "Bearer", "2026-06-01T24:00:00Z", now, MEMORY_SESSION_EXPIRY_INVALID},
        {"expiry with an empty fraction", ACCESS, REFRESH, "Bearer", "2026-06-01T13:00:00.Z", now,
         MEMORY_SESSION_EXPIRY_INVALID},
        {"expiry with trailing text", ACCESS, REFRESH, "Bearer", "2026-06-01T13:00:00Z ", now,
         MEMORY_SESSION_EXPIRY_INVALID},
        {"expiry with a short offset", ACCESS, REFRESH, "Bearer", "2026-06-01T13:00:00+02", now,
         MEMORY_SESSION_EXPIRY_INVALID},
        {"lower-case t and z", ACCESS, REFRESH, "Bearer", "2026-06-01t13:00:00z", now, std::nullopt},
        {"29 February of a leap year", ACCESS, REFRESH, "Bearer", "2028-02-29T00:00:00Z", now, std::nullopt},
        {"expiry in the past", ACCESS, REFRESH, "Bearer", "2026-06-01T11:59:59Z", now, MEMORY_SESSION_EXPIRED},
        {"expiry equal to now", ACCESS, REFRESH, "Bearer", "2026-06-01T12:00:00Z", now, MEMORY_SESSION_EXPIRED},
        // +02:00 makes it the instant 2019-12-31T22:00:00Z.
        {"offset: a nanosecond before the instant", ACCESS, REFRESH, "Bearer", "2020-01-01T00:00:00+02:00",
         utc(2019, 12, 31, 21, 59, 59, 999'999'999), std::nullopt},
        {"offset: at the instant", ACCESS, REFRESH, "Bearer", "2020-01-01T00:00:00+02:00",
         utc(2019, 12, 31, 22, 0, 0), MEMORY_SESSION_EXPIRED},
        {"negative offset is later", ACCESS, REFRESH, "Bearer", "2026-06-01T11:30:00-01:00", now, std::nullopt},
        {"fraction: expiry half a second after now", ACCESS, REFRESH, "Bearer", "2026-06-01T12:00:00.5Z", now,
         std::nullopt},
        {"fraction: now just before", ACCESS, REFRESH, "Bearer", "2026-06-01T12:00:00.5Z",
         utc(2026, 6, 1, 12, 0, 0, 499'999'999), std::nullopt},
        {"fraction: equal", ACCESS, REFRESH, "Bearer", "2026-06-01T12:00:00.500Z",
         utc(2026, 6, 1, 12, 0, 0, 500'000'000), MEMORY_SESSION_EXPIRED},
        {"fraction longer than nanoseconds", ACCESS, REFRESH, "Bearer", "2026-06-01T12:00:00.0000000019Z",
         utc(2026, 6, 1, 12, 0, 0, 1), MEMORY_SESSION_EXPIRED},
        {"leap second before the next minute", ACCESS, REFRESH, "Bearer", "2026-06-01T11:59:60Z", now,
         MEMORY_SESSION_EXPIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            check_memory_session_record(session_with(7, c.access, c.refresh, c.token_type, c.expires_at), c.now);
        expect_outcome(result, c.error);
    }
}

// A real keyring and a workspace database at <root>/system/talix.db (the
// fixture's database reached through a "system" link), with
// TALIX_OS_WORKSPACE_ROOT pointing at the root.
class MemorySessionValidation : public testing::WorkspaceDb {
protected:
    void SetUp() override {
        WorkspaceDb::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
        ASSERT_NO_FATAL_FAILURE(start_keyring());
        m_root = m_dir->path() / "root";
        std::filesystem::create_directory(m_root);
        std::filesystem::create_directory_symlink(m_dir->path(), m_root / "system");
        m_env.set(workspace::WORKSPACE_ROOT_VARIABLE, m_root.string());
    }

    // A fresh keyring daemon in place of the one running (if any).
    void start_keyring() {
        m_keyring.reset();
        auto keyring = test::KeyringSession::start();
        ASSERT_TRUE(keyring.has_value()) << keyring.error();
        m_keyring = std::move(*keyring);
    }

    static std::string in_one_hour() { return rfc3339_from(system_clock::now() + hours{1}); }

    static void store(const AccountSessionSecret& session) {
        auto stored = accounts::session::store_account_session(session);
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }

    std::unique_ptr<test::KeyringSession> m_keyring;
    std::filesystem::path m_root;
    test::ScopedEnv m_env;
};

TEST_F(MemorySessionValidation, Outcomes) {
    const std::string own = accounts::session::account_session_credential_id();
    struct Case {
        const char* name;
        std::optional<std::string> planted;        // raw keyring text, instead of a session
        std::optional<std::int64_t> session_account;  // none: nothing stored
        std::string expires_at;
        std::int64_t signed_in;
        std::optional<std::int64_t> state_account;
        std::optional<std::string> credential;
        std::string reference;
        std::optional<std::string_view> error;
    };
    const std::string later = in_one_hour();
    const std::vector<Case> cases = {
        {"bound session", std::nullopt, 42, later, 1, 42, own, "account.42", std::nullopt},
        {"no stored session", std::nullopt, std::nullopt, later, 1, 42, own, "account.42",
         MEMORY_SESSION_UNAVAILABLE},
        {"stored text is not JSON", std::string("{\"accountId\":42,"), std::nullopt, later, 1, 42, own,
         "account.42", MEMORY_SESSION_UNAVAILABLE},
        {"expired session", std::nullopt, 42, "2020-01-01T00:00:00Z", 1, 42, own, "account.42",
         MEMORY_SESSION_EXPIRED},
        {"request for another account", std::nullopt, 42, later, 1, 42, own, "account.43",
         accounts::session::BINDING_CHANGED},
        {"session of another account", std::nullopt, 43, later, 1, 42, own, "account.42",
         accounts::session::BINDING_CHANGED},
        {"state names another profile's session", std::nullopt, 42, later, 1, 42, own + ":work", "account.42",
         accounts::session::BINDING_CHANGED},
        {"signed out with the id still set", std::nullopt, 42, later, 0, 42, own, "account.42",
         accounts::session::BINDING_CHANGED},
        {"state without an account id", std::nullopt, 42, later, 1, std::nullopt, own, "account.42",
         accounts::session::BINDING_NO_ACCOUNT_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(accounts::session::delete_account_session().has_value());
        if (c.planted) {
            auto entry = keyring::linux::Entry::create(accounts::session::ACCOUNT_SESSION_SERVICE, own);
            ASSERT_TRUE(entry.has_value()) << entry.error().text();
            ASSERT_TRUE(entry->set_password(*c.planted).has_value());
        } else if (c.session_account) {
            store(session_with(*c.session_account, ACCESS, REFRESH, "Bearer", c.expires_at));
        }
        set_account_state(c.signed_in, c.state_account, c.credential);

        const auto result = validate_memory_account_session_during_transition(c.reference);
        expect_outcome(result, c.error);
    }
}

TEST_F(MemorySessionValidation, ReadsOnlyAndLeavesEverythingAsItWas) {
    const std::string own = accounts::session::account_session_credential_id();
    store(session_with(42, ACCESS, REFRESH, "Bearer", in_one_hour()));
    set_account_state(1, 42, own);
    // data_version moves when another connection commits to the file.
    const auto version_before = integer("PRAGMA data_version");
    const auto state_before = text("SELECT updated_at || signed_in || account_id FROM account_state");

    EXPECT_FALSE(validate_memory_account_session_during_transition("account.9").has_value());
    EXPECT_TRUE(validate_memory_account_session_during_transition("account.42").has_value());

    EXPECT_EQ(text("SELECT updated_at || signed_in || account_id FROM account_state"), state_before);
    EXPECT_EQ(integer("PRAGMA data_version"), version_before);
    auto loaded = accounts::session::load_account_session();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, session_with(42, ACCESS, REFRESH, "Bearer", loaded->expires_at));
}

// The check is asked before every account-scoped command; a pass is kept so
// that the next one reads the database only. With the keyring gone, a check
// that still passes proves it did not read the keyring; each change that can
// make the session invalid (the account rows, the authority's revision, a
// session stored by this process) makes it read again.
TEST_F(MemorySessionValidation, APassIsKeptUntilTheAccountRowsOrTheStoredSessionChange) {
    const std::string own = accounts::session::account_session_credential_id();
    // The connection the rows are read on: the check's own, or one the caller
    // holds across checks (the scheduler's).
    std::optional<storage::Connection> held;
    const auto connection = [&]() -> storage::Connection& {
        if (held) return *held;
        auto db = workspace::open_database(m_root);
        EXPECT_TRUE(db) << db.error();
        return held.emplace(std::move(*db));
    };
    struct Case {
        const char* name;
        std::function<void(storage::Connection& check_connection)> change;
        std::optional<std::string_view> error;  // none: the kept pass answers
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](storage::Connection&) {}, std::nullopt},
        {"signed out", [&, this](storage::Connection&) { set_account_state(0, 42, own); }, MEMORY_SESSION_UNAVAILABLE},
        // The connection the check reads on wrote it: nobody else committed,
        // and the rows are still read again.
        {"signed out through the check's connection",
         [](storage::Connection& check_connection) {
             ASSERT_TRUE(check_connection.execute("UPDATE account_state SET signed_in = 0 WHERE id = 'default'"));
         },
         MEMORY_SESSION_UNAVAILABLE},
        {"another credential", [&, this](storage::Connection&) { set_account_state(1, 42, own + ":work"); },
         MEMORY_SESSION_UNAVAILABLE},
        {"the authority's revision moved", [this](storage::Connection&) { set_durable_row("account.42", 8, "active"); },
         MEMORY_SESSION_UNAVAILABLE},
    };
    for (const bool callers : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (callers ? ", on the caller's connection" : ", on its own"));
            held.reset();
            storage::Connection* given = callers ? &connection() : nullptr;
            const auto check = [&](std::string_view account) {
                return validate_memory_account_session_reading_rows_on(account, given);
            };
            ASSERT_NO_FATAL_FAILURE(start_keyring());
            store(session_with(42, ACCESS, REFRESH, "Bearer", in_one_hour()));
            set_account_state(1, 42, own);
            set_durable_row("account.42", 7, "active");
            const auto first = check("account.42");
            ASSERT_TRUE(first.has_value()) << first.error();
            m_keyring->stop_keyring_daemon();
            if (callers) {
                c.change(*given);
            } else {
                // The check's own connection is the kept one it opens.
                auto own_connection = workspace::open_database(m_root);
                ASSERT_TRUE(own_connection) << own_connection.error();
                c.change(*own_connection);
            }
            const auto again = check("account.42");
            expect_outcome(again, c.error);
            // The kept pass is for one account only.
            EXPECT_FALSE(check("account.43").has_value());
        }
    }
    held.reset();

    // A session this process stores (here one of another account) is read again.
    ASSERT_NO_FATAL_FAILURE(start_keyring());
    store(session_with(42, ACCESS, REFRESH, "Bearer", in_one_hour()));
    set_account_state(1, 42, own);
    ASSERT_TRUE(validate_memory_account_session_during_transition("account.42").has_value());
    store(session_with(43, ACCESS, REFRESH, "Bearer", in_one_hour()));
    const auto replaced = validate_memory_account_session_during_transition("account.42");
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), accounts::session::BINDING_CHANGED);
}

// A renewal this process stored for the record the kept pass was made for
// carries the pass to the renewal's expiry: past the old record's expiry,
// with the keyring gone, the check still passes. A renewal of another
// account, of another record, after a session was stored, or one the check
// would refuse carries nothing, and the check reads the keyring again.
TEST_F(MemorySessionValidation, ARenewalOfTheCheckedRecordKeepsThePassUntilItExpires) {
    const std::string own = accounts::session::account_session_credential_id();
    struct Case {
        const char* name;
        bool store_between;           // a session stored by this process after the pass
        bool renews_stored;           // the renewal is noted as replacing the record the pass read
        std::int64_t renewal_account;
        std::string renewal_access;
        std::optional<std::string_view> error;  // none: the carried pass answers
    };
    const std::vector<Case> cases = {
        {"the renewal of the checked record", false, true, 42, ACCESS, std::nullopt},
        {"a renewal for another account", false, true, 43, ACCESS, MEMORY_SESSION_UNAVAILABLE},
        {"a renewal of another record", false, false, 42, ACCESS, MEMORY_SESSION_UNAVAILABLE},
        {"a session stored after the pass", true, true, 42, ACCESS, MEMORY_SESSION_UNAVAILABLE},
        {"a renewal without an access token", false, true, 42, " ", MEMORY_SESSION_UNAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_keyring());
        // Whole seconds, as the service gives them; soon enough to wait for.
        const auto soon = time_point_cast<seconds>(system_clock::now()) + seconds{2};
        const AccountSessionSecret checked = session_with(42, ACCESS, REFRESH, "Bearer", rfc3339_from(soon));
        store(checked);
        set_account_state(1, 42, own);
        const auto first = validate_memory_account_session_during_transition("account.42");
        ASSERT_TRUE(first.has_value()) << first.error();
        if (c.store_between) store(checked);

        const AccountSessionSecret renewal =
            session_with(c.renewal_account, c.renewal_access, "rfr_renewed", "Bearer", in_one_hour());
        const AccountSessionSecret other = session_with(42, ACCESS, REFRESH, "Bearer", in_one_hour());
        auto swapped = accounts::session::replace_account_session_if_unchanged(checked, renewal);
        ASSERT_TRUE(swapped.has_value()) << swapped.error();
        ASSERT_TRUE(*swapped);
        note_renewed_account_session(c.renews_stored ? checked : other, renewal);

        m_keyring->stop_keyring_daemon();
        while (system_clock::now() <= soon) std::this_thread::sleep_for(milliseconds{50});
        const auto again = validate_memory_account_session_during_transition("account.42");
        expect_outcome(again, c.error);
    }
}

TEST_F(MemorySessionValidation, KeyringGoneIsUnavailable) {
    const std::string own = accounts::session::account_session_credential_id();
    store(session_with(42, ACCESS, REFRESH, "Bearer", in_one_hour()));
    set_account_state(1, 42, own);
    m_keyring->stop_keyring_daemon();

    const auto result = validate_memory_account_session_during_transition("account.42");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), MEMORY_SESSION_UNAVAILABLE);
}

TEST_F(MemorySessionValidation, WorkspaceDatabaseErrorPassesUnchanged) {
    store(session_with(42, ACCESS, REFRESH, "Bearer", in_one_hour()));
    // A root without a "system" folder has no database to open.
    m_env.set(workspace::WORKSPACE_ROOT_VARIABLE, (m_dir->path() / "elsewhere").string());

    const auto result = validate_memory_account_session_during_transition("account.42");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unable to open database file");
}

}  // namespace account_session_test
}  // namespace talix::accounts
