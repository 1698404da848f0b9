// The account session record against a real gnome-keyring on a private bus:
// its exact stored form, the strict reader (and that its errors never echo
// token bytes), building from a login response, the previous-session check
// before a sign-in and the memory binding check.
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "accounts/account_session_secret.h"
#include "keyring/credential_store.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "user_profiles/active_workspace.h"
#include "user_profiles/registry.h"

namespace talix::accounts::session {
namespace account_session_secret_test {

using keyring::linux::Entry;

// Distinctive token texts, so an error that echoes any part of them shows.
const std::string ACCESS = "eyJhbGciOiJIUzI1NiJ9.QUNDRVNTLXBheWxvYWQtOTE3.c2lnbmF0dXJlLWJ5dGVz";
const std::string REFRESH = "rfr_Zq81mXvT4kLp0sWn7yHc";
const std::string LOAD_PREFIX = "Unable to load account session from OS credential store: ";
const std::string PARSE_PREFIX = "Unable to parse account session: ";

AccountSessionSecret make_session(std::int64_t account_id, std::string_view access = ACCESS,
                                  std::string_view refresh = REFRESH) {
    return AccountSessionSecret{account_id,
                                SecretString(access),
                                SecretString(refresh),
                                "Bearer",
                                "2026-12-16T21:45:00Z",
                                "2027-01-15T21:30:00Z"};
}

// The record's text as the keyring stores it, built by hand here so the test
// does not depend on the writer under test.
std::string record_text(std::int64_t account_id, std::string_view access, std::string_view refresh) {
    return "{\"accountId\":" + std::to_string(account_id) + ",\"accessToken\":\"" + std::string(access) +
           "\",\"refreshToken\":\"" + std::string(refresh) +
           "\",\"tokenType\":\"Bearer\",\"expiresAt\":\"2026-12-16T21:45:00Z\","
           "\"refreshExpiresAt\":\"2027-01-15T21:30:00Z\"}";
}

void expect_no_token_bytes(const std::string& text) {
    EXPECT_EQ(text.find(ACCESS.substr(0, 12)), std::string::npos) << text;
    EXPECT_EQ(text.find("QUNDRVNTLXBheWxvYWQ"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2lnbmF0dXJl"), std::string::npos) << text;
    EXPECT_EQ(text.find("Zq81mXvT4kLp"), std::string::npos) << text;
}

// Seconds since the epoch of "YYYY-MM-DDThh:mm:ssZ"; fails the test otherwise.
std::optional<std::int64_t> parse_rfc3339(const std::string& text) {
    std::tm parts{};
    char zone = 0;
    int consumed = 0;
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &consumed) != 7 ||
        zone != 'Z' || consumed != 20) {
        ADD_FAILURE() << "not RFC 3339 UTC with whole seconds: " << text;
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&parts));
}

// Account state facts for table rows; a null credential id is an absent one.
AccountStateFacts facts(bool signed_in, std::optional<std::int64_t> account_id, const char* credential_id) {
    AccountStateFacts state{signed_in, account_id, std::nullopt};
    if (credential_id != nullptr) state.session_credential_id = credential_id;
    return state;
}

std::int64_t now_seconds() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

class AccountSessionKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh anonymous kernel session keyring, so no legacy copy of the
        // session from outside this test can be found and moved over.
        ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
        auto session = talix::test::KeyringSession::start();
        ASSERT_TRUE(session.has_value()) << session.error();
        m_keyring = std::move(*session);
    }

    static Entry session_entry() {
        auto made = Entry::create(ACCOUNT_SESSION_SERVICE, ACCOUNT_SESSION_CREDENTIAL_ID);
        EXPECT_TRUE(made.has_value()) << made.error().text();
        return std::move(*made);
    }

    // Puts raw text where the current session lives.
    static void plant(const std::string& text) {
        auto written = session_entry().set_password(text);
        ASSERT_TRUE(written.has_value()) << written.error().text();
    }

    // The raw text stored for the current session, none when there is none.
    static std::optional<std::string> stored_text() {
        auto read = session_entry().get_password();
        if (!read) {
            EXPECT_TRUE(read.error().is_no_entry()) << read.error().text();
            return std::nullopt;
        }
        return std::string(read->reveal());
    }

    std::unique_ptr<talix::test::KeyringSession> m_keyring;
};

TEST_F(AccountSessionKeyringTest, StoresCompactRecordAndLoadsItBack) {
    struct Case {
        const char* name;
        std::int64_t account_id;
        std::string access;
        std::string refresh;
        std::string token_type;
        std::string stored;  // exact keyring text
    };
    const Case cases[] = {
        {"plain", 42, ACCESS, REFRESH, "Bearer",
         "{\"accountId\":42,\"accessToken\":\"" + ACCESS + "\",\"refreshToken\":\"" + REFRESH +
             "\",\"tokenType\":\"Bearer\",\"expiresAt\":\"2026-12-16T21:45:00Z\","
             "\"refreshExpiresAt\":\"2027-01-15T21:30:00Z\"}"},
        {"characters that need escaping", 9223372036854775807, "a\"b\\c\nd\x01", "p\u00e4ss \U0001F511", "",
         "{\"accountId\":9223372036854775807,\"accessToken\":\"a\\\"b\\\\c\\nd\\u0001\",\"refreshToken\":\"p\u00e4ss "
         "\U0001F511\",\"tokenType\":\"\",\"expiresAt\":\"2026-12-16T21:45:00Z\","
         "\"refreshExpiresAt\":\"2027-01-15T21:30:00Z\"}"},
        {"empty tokens, most negative id", std::numeric_limits<std::int64_t>::min(), "", "", "mac",
         "{\"accountId\":-9223372036854775808,\"accessToken\":\"\",\"refreshToken\":\"\",\"tokenType\":\"mac\","
         "\"expiresAt\":\"2026-12-16T21:45:00Z\",\"refreshExpiresAt\":\"2027-01-15T21:30:00Z\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make_session(c.account_id, c.access, c.refresh);
        session.token_type = c.token_type;
        auto stored = store_account_session(session);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        EXPECT_EQ(stored_text(), c.stored);

        auto loaded = load_account_session();
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_TRUE(*loaded == session);
        auto optional = load_account_session_optional();
        ASSERT_TRUE(optional.has_value()) << optional.error();
        ASSERT_TRUE(optional->has_value());
        EXPECT_TRUE(**optional == session);
    }

    // A later store replaces the whole record.
    auto replacement = make_session(43, "second-access-token", "second-refresh-token");
    ASSERT_TRUE(store_account_session(replacement).has_value());
    auto loaded = load_account_session();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(*loaded == replacement);
    EXPECT_FALSE(*loaded == make_session(42));
}

TEST_F(AccountSessionKeyringTest, MissingRecordAndDelete) {
    auto missing = load_account_session();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), LOAD_PREFIX + "No matching credential found");
    auto optional = load_account_session_optional();
    ASSERT_TRUE(optional.has_value()) << optional.error();
    EXPECT_FALSE(optional->has_value());
    ASSERT_TRUE(delete_account_session().has_value());

    ASSERT_TRUE(store_account_session(make_session(42)).has_value());
    ASSERT_TRUE(stored_text().has_value());
    auto deleted = delete_account_session();
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(stored_text(), std::nullopt);
    EXPECT_EQ(load_account_session().error(), LOAD_PREFIX + "No matching credential found");
    EXPECT_TRUE(delete_account_session().has_value());
}

TEST_F(AccountSessionKeyringTest, StoredTextIsReadStrictly) {
    const std::string tail =
        ",\"tokenType\":\"Bearer\",\"expiresAt\":\"2026-12-16T21:45:00Z\","
        "\"refreshExpiresAt\":\"2027-01-15T21:30:00Z\"}";
    const std::string tokens = "\"accessToken\":\"" + ACCESS + "\",\"refreshToken\":\"" + REFRESH + "\"";
    const std::string good = record_text(42, ACCESS, REFRESH);
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::int64_t> account_id;  // loads with this id
        std::string error;                       // otherwise the error after PARSE_PREFIX starts with this
    };
    const Case cases[] = {
        {"extra keys are ignored",
         "{\"accountId\":42,\"note\":{\"x\":[1,2]}," + tokens + tail.substr(0, tail.size() - 1) + ",\"more\":null}",
         42, ""},
        {"keys in another order, white space around",
         " \n{\"tokenType\":\"Bearer\"," + tokens +
             ",\"refreshExpiresAt\":\"2027-01-15T21:30:00Z\",\"expiresAt\":\"2026-12-16T21:45:00Z\","
             "\"accountId\":42}\t\n",
         42, ""},
        {"negative account id inside the 64-bit range", record_text(-5, ACCESS, REFRESH), -5, ""},
        {"missing tokenType", "{\"accountId\":42," + tokens + ",\"expiresAt\":\"x\",\"refreshExpiresAt\":\"y\"}",
         std::nullopt, "missing key tokenType"},
        {"missing accountId", "{" + tokens + tail, std::nullopt, "missing key accountId"},
        {"missing refreshExpiresAt",
         "{\"accountId\":42," + tokens + ",\"tokenType\":\"Bearer\",\"expiresAt\":\"x\"}", std::nullopt,
         "missing key refreshExpiresAt"},
        {"access token given twice",
         "{\"accountId\":42," + tokens + ",\"accessToken\":\"" + ACCESS + "x\"" + tail, std::nullopt,
         "invalid JSON: duplicate object key at byte "},
        {"account id given twice", "{\"accountId\":42,\"accountId\":43," + tokens + tail, std::nullopt,
         "invalid JSON: duplicate object key at byte "},
        {"key repeated inside an ignored member", "{\"extra\":{\"a\":1,\"a\":2},\"accountId\":42," + tokens + tail,
         std::nullopt, "invalid JSON: duplicate object key at byte "},
        {"account id as a string", "{\"accountId\":\"42\"," + tokens + tail, std::nullopt,
         "key accountId is not a signed 64-bit integer"},
        {"account id as a fraction", "{\"accountId\":42.0," + tokens + tail, std::nullopt,
         "key accountId is not a signed 64-bit integer"},
        {"account id above the 64-bit range", record_text(0, ACCESS, REFRESH).replace(13, 1, "9223372036854775808"),
         std::nullopt, "key accountId is not a signed 64-bit integer"},
        {"access token as a number", "{\"accountId\":42,\"accessToken\":7,\"refreshToken\":\"" + REFRESH + "\"" + tail,
         std::nullopt, "key accessToken is not a string"},
        {"token type null", "{\"accountId\":42," + tokens +
                                ",\"tokenType\":null,\"expiresAt\":\"x\",\"refreshExpiresAt\":\"y\"}",
         std::nullopt, "key tokenType is not a string"},
        {"text after the object", good + "x", std::nullopt, "invalid JSON: "},
        {"a second object after the first", good + good, std::nullopt, "invalid JSON: "},
        {"an array, not an object", "[" + good + "]", std::nullopt, "account session is not a JSON object"},
        {"cut off inside the access token", good.substr(0, 60), std::nullopt, "invalid JSON: "},
        {"bad escape inside the refresh token",
         "{\"accountId\":42,\"accessToken\":\"" + ACCESS + "\",\"refreshToken\":\"" + REFRESH + "\\q" + REFRESH +
             "\"" + tail,
         std::nullopt, "invalid JSON: "},
        {"control character inside the access token",
         "{\"accountId\":42,\"accessToken\":\"" + ACCESS + "\n" + ACCESS + "\",\"refreshToken\":\"r\"" + tail,
         std::nullopt, "invalid JSON: "},
        {"bare token, not JSON", ACCESS, std::nullopt, "invalid JSON: "},
        {"empty text", "", std::nullopt, "invalid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.text);
        auto loaded = load_account_session();
        auto optional = load_account_session_optional();
        if (c.account_id) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_EQ(loaded->account_id, *c.account_id);
            EXPECT_EQ(loaded->access_token.reveal(), ACCESS);
            EXPECT_EQ(loaded->refresh_token.reveal(), REFRESH);
            EXPECT_EQ(loaded->token_type, "Bearer");
            EXPECT_EQ(loaded->expires_at, "2026-12-16T21:45:00Z");
            EXPECT_EQ(loaded->refresh_expires_at, "2027-01-15T21:30:00Z");
            ASSERT_TRUE(optional.has_value()) << optional.error();
            ASSERT_TRUE(optional->has_value());
            EXPECT_TRUE(**optional == *loaded);
            continue;
        }
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().starts_with(PARSE_PREFIX + c.error)) << loaded.error();
        expect_no_token_bytes(loaded.error());
        ASSERT_FALSE(optional.has_value());
        EXPECT_EQ(optional.error(), loaded.error());
    }
}

TEST_F(AccountSessionKeyringTest, TextThatIsNotUtf8IsNotStored) {
    auto session = make_session(42, ACCESS + "\xff", REFRESH);
    auto stored = store_account_session(session);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "Unable to write JSON string: invalid UTF-8");
    EXPECT_EQ(stored_text(), std::nullopt);
}

TEST_F(AccountSessionKeyringTest, PreviousSessionBeforeSignIn) {
    struct Case {
        const char* name;
        bool signed_in;
        std::optional<std::int64_t> state_account;
        const char* stored;                            // raw keyring text, null for no record
        std::optional<std::int64_t> returned_account;  // the session returned
        std::string error;                             // else this error; both empty: none returned
    };
    const std::string match = record_text(42, ACCESS, REFRESH);
    const std::string other_account = record_text(43, ACCESS, REFRESH);
    const std::string blank_access = record_text(42, " \\t\\n", REFRESH);
    const std::string blank_refresh = record_text(42, ACCESS, "\\u3000 ");
    const std::string no_refresh = record_text(42, ACCESS, " ");
    const std::string account_zero = record_text(0, ACCESS, REFRESH);
    const std::string account_negative = record_text(-1, ACCESS, REFRESH);
    const std::string signed_out_blank_access = record_text(42, "  ", REFRESH);
    const Case cases[] = {
        {"signed in, matching session", true, 42, match.c_str(), 42, ""},
        {"signed in, no account id", true, std::nullopt, match.c_str(), std::nullopt,
         std::string(PREVIOUS_NO_ACCOUNT_ID)},
        {"signed in, account id 0", true, 0, match.c_str(), std::nullopt, std::string(PREVIOUS_NO_ACCOUNT_ID)},
        {"signed in, no stored session", true, 42, nullptr, std::nullopt, std::string(PREVIOUS_UNAVAILABLE)},
        {"signed in, session of another account", true, 42, other_account.c_str(), std::nullopt,
         std::string(PREVIOUS_MISMATCH)},
        {"signed in, blank access token", true, 42, blank_access.c_str(), std::nullopt,
         std::string(PREVIOUS_MISMATCH)},
        {"signed in, blank refresh token", true, 42, blank_refresh.c_str(), std::nullopt,
         std::string(PREVIOUS_MISMATCH)},
        {"signed in, unreadable record: the load error first", true, std::nullopt, "{", std::nullopt,
         PARSE_PREFIX + "invalid JSON: "},
        {"signed out, no stored session", false, std::nullopt, nullptr, std::nullopt, ""},
        {"signed out, session without refresh token", false, std::nullopt, no_refresh.c_str(), 42, ""},
        {"signed out, session of account 0", false, std::nullopt, account_zero.c_str(), std::nullopt,
         std::string(PREVIOUS_INCOMPLETE)},
        {"signed out, negative account id", false, std::nullopt, account_negative.c_str(), std::nullopt,
         std::string(PREVIOUS_INCOMPLETE)},
        {"signed out, blank access token", false, std::nullopt, signed_out_blank_access.c_str(), std::nullopt,
         std::string(PREVIOUS_INCOMPLETE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(delete_account_session().has_value());
        if (c.stored != nullptr) plant(c.stored);
        auto previous =
            load_previous_account_session(facts(c.signed_in, c.state_account, "account:corvantis:session"));
        if (!c.error.empty()) {
            ASSERT_FALSE(previous.has_value());
            EXPECT_TRUE(previous.error().starts_with(c.error)) << previous.error();
            expect_no_token_bytes(previous.error());
            continue;
        }
        ASSERT_TRUE(previous.has_value()) << previous.error();
        if (!c.returned_account) {
            EXPECT_FALSE(previous->has_value());
            continue;
        }
        ASSERT_TRUE(previous->has_value());
        EXPECT_EQ((*previous)->account_id, *c.returned_account);
        EXPECT_EQ((*previous)->access_token.reveal(), ACCESS);
        // Reading is all it does: the record is still there, unchanged.
        EXPECT_EQ(stored_text(), std::string(c.stored));
    }
}

// A signed-in state whose keyring record no longer agrees with it (another
// local profile's sign-in overwrote a shared record, or it went missing) must
// not lock the user out: sign-in, sign-out and reconnect read the replaced
// session with this, and only a keyring failure may still stop them.
TEST_F(AccountSessionKeyringTest, ReplacedSessionNeverRefusesASignedInStateOutOfStep) {
    struct Case {
        const char* name;
        bool signed_in;
        std::optional<std::int64_t> state_account;
        const char* stored;                            // raw keyring text, null for no record
        std::optional<std::int64_t> returned_account;  // the session returned, else none
        std::string error;                             // or this error
    };
    const std::string match = record_text(42, ACCESS, REFRESH);
    const std::string other_account = record_text(43, ACCESS, REFRESH);
    const std::string blank_access = record_text(42, " ", REFRESH);
    const std::string blank_refresh = record_text(42, ACCESS, " ");
    const std::string account_zero = record_text(0, ACCESS, REFRESH);
    const Case cases[] = {
        {"signed in, matching session", true, 42, match.c_str(), 42, ""},
        {"signed in, another account's session is revoked, not kept", true, 42, other_account.c_str(), 43, ""},
        {"signed in, no stored session", true, 42, nullptr, std::nullopt, ""},
        {"signed in, no account id", true, std::nullopt, match.c_str(), 42, ""},
        {"signed in, blank access token", true, 42, blank_access.c_str(), std::nullopt, ""},
        {"signed in, blank refresh token still revocable", true, 42, blank_refresh.c_str(), 42, ""},
        {"signed in, account 0 record", true, 42, account_zero.c_str(), std::nullopt, ""},
        {"signed in, unreadable record", true, 42, "{", std::nullopt, ""},
        {"signed out, bad record still refused", false, std::nullopt, account_zero.c_str(), std::nullopt,
         std::string(PREVIOUS_INCOMPLETE)},
        {"signed out, unreadable record still refused", false, std::nullopt, "{", std::nullopt,
         PARSE_PREFIX + "invalid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(delete_account_session().has_value());
        if (c.stored != nullptr) plant(c.stored);
        auto replaced =
            load_replaced_account_session(facts(c.signed_in, c.state_account, "account:corvantis:session"));
        if (!c.error.empty()) {
            ASSERT_FALSE(replaced.has_value());
            EXPECT_TRUE(replaced.error().starts_with(c.error)) << replaced.error();
            continue;
        }
        ASSERT_TRUE(replaced.has_value()) << replaced.error();
        ASSERT_EQ(replaced->has_value(), c.returned_account.has_value());
        if (c.returned_account) EXPECT_EQ((*replaced)->account_id, *c.returned_account);
        // Reading changes nothing in the keyring.
        EXPECT_EQ(stored_text(), c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
    }
    // With the keyring unreachable it still fails: the record may hold a
    // live session that must not be forgotten.
    m_keyring->stop_keyring_daemon();
    auto unreachable = load_replaced_account_session(facts(true, 42, "account:corvantis:session"));
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().starts_with("Unable to load account session from OS credential store: "))
        << unreachable.error();
}

// With the keyring gone every operation fails with its own step's sentence;
// none of them may read the failure as "no session" or "already deleted".
TEST_F(AccountSessionKeyringTest, KeyringGoneFailsEachStepWithItsSentence) {
    ASSERT_TRUE(store_account_session(make_session(42)).has_value());
    m_keyring->stop_keyring_daemon();
    struct Case {
        const char* name;
        std::function<Result<void>()> run;
        std::string prefix;
    };
    const Case cases[] = {
        {"store", [] { return store_account_session(make_session(42)); },
         "Unable to save account session in OS credential store: "},
        {"load",
         []() -> Result<void> {
             TRY(load_account_session());
             return {};
         },
         LOAD_PREFIX},
        {"optional load",
         []() -> Result<void> {
             auto loaded = TRY(load_account_session_optional());
             if (!loaded) return fail("read as no session");
             return {};
         },
         LOAD_PREFIX},
        {"previous session",
         []() -> Result<void> {
             TRY(load_previous_account_session(facts(false, std::nullopt, nullptr)));
             return {};
         },
         LOAD_PREFIX},
        {"delete", [] { return delete_account_session(); },
         "Unable to delete account session from OS credential store: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = c.run();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().starts_with(c.prefix)) << outcome.error();
        EXPECT_EQ(outcome.error().find("No matching credential found"), std::string::npos) << outcome.error();
        expect_no_token_bytes(outcome.error());
    }
}

TEST(AccountSessionCredentialId, FollowsTheLocalProfile) {
    struct Case {
        std::optional<std::string_view> profile;
        std::string id;
    };
    const Case cases[] = {
        {std::nullopt, "account:corvantis:session"},
        {"default", "account:corvantis:session"},
        {"Default", "account:corvantis:session:Default"},
        {"work", "account:corvantis:session:work"},
        {"profile.5f1c", "account:corvantis:session:profile.5f1c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile.value_or("(none)"));
        EXPECT_EQ(account_session_credential_id_for(c.profile), c.id);
    }
    // This test process has opened no local profile.
    EXPECT_EQ(account_session_credential_id(), "account:corvantis:session");
}

// Regression: the current session's name ignored the profile the process had
// opened, so a second person's sign-in on their own profile overwrote the
// first person's session. The opened profile is fixed for the life of a
// process, hence a child per profile.
TEST(AccountSessionCredentialId, NamesTheSessionOfTheProfileThisProcessOpened) {
    struct Case {
        const char* profile;
        const char* id;
    };
    const Case cases[] = {
        {"default", "account:corvantis:session"},
        {"user-0123456789abcdef", "account:corvantis:session:user-0123456789abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        auto install = talix::test::TempDir::create("talix-session-profile");
        ASSERT_TRUE(install.has_value()) << install.error();
        user_profiles::ProfileRegistry registry;
        registry.active_profile_id = c.profile;
        registry.profiles.push_back(user_profiles::new_profile("default", "2026-01-01T00:00:00Z"));
        if (std::string_view(c.profile) != "default")
            registry.profiles.push_back(user_profiles::new_profile(c.profile, "2026-01-01T00:00:00Z"));
        // The install root sits below a maker's folder of its own, as a real
        // one does: opening a profile makes the folders from the one above
        // the install root down owner-only, which must never be /tmp.
        const std::filesystem::path root = install->path() / "maker" / "talix-os";
        std::filesystem::create_directories(root);
        ASSERT_TRUE(user_profiles::write_registry(root, registry).has_value());
        const std::string expected = c.id;
        EXPECT_EXIT(
            {
                auto opened = user_profiles::active_workspace_root(root);
                _exit(opened && account_session_credential_id() == expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(AccountSessionFromLogin, DefaultsAndLifetimes) {
    struct Case {
        const char* name;
        std::string response;
        std::string token_type;
        std::int64_t access_lifetime;
        std::int64_t refresh_lifetime;
    };
    const Case cases[] = {
        {"nothing but a refresh token", R"({"refresh_token":"r-1"})", "Bearer", 900, 2592000},
        {"all given", R"({"refresh_token":"r-1","token_type":"DPoP","expires_in":3600,"refresh_expires_in":86400})",
         "DPoP", 3600, 86400},
        {"empty token type is kept", R"({"refresh_token":"r-1","token_type":""})", "", 900, 2592000},
        {"token type not a string", R"({"refresh_token":"r-1","token_type":5})", "Bearer", 900, 2592000},
        {"fractional lifetimes", R"({"refresh_token":"r-1","expires_in":1.5,"refresh_expires_in":60.0})", "Bearer",
         900, 2592000},
        {"lifetimes as strings", R"({"refresh_token":"r-1","expires_in":"3600","refresh_expires_in":"86400"})",
         "Bearer", 900, 2592000},
        {"lifetimes null", R"({"refresh_token":"r-1","expires_in":null,"refresh_expires_in":null})", "Bearer", 900,
         2592000},
        {"negative lifetime gives a past expiry", R"({"refresh_token":"r-1","expires_in":-120})", "Bearer", -120,
         2592000},
        {"lifetime beyond signed 64 bits", R"({"refresh_token":"r-1","expires_in":18446744073709551615})", "Bearer",
         900, 2592000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = json::parse_strict(c.response);
        ASSERT_TRUE(response.has_value()) << response.error();
        const auto before = now_seconds();
        auto session = account_session_from_login(*response, 77, SecretString(ACCESS));
        const auto after = now_seconds();
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_EQ(session->account_id, 77);
        EXPECT_EQ(session->access_token.reveal(), ACCESS);
        EXPECT_EQ(session->refresh_token.reveal(), "r-1");
        EXPECT_EQ(session->token_type, c.token_type);
        auto expires = parse_rfc3339(session->expires_at);
        auto refresh_expires = parse_rfc3339(session->refresh_expires_at);
        ASSERT_TRUE(expires && refresh_expires);
        EXPECT_GE(*expires, before + c.access_lifetime);
        EXPECT_LE(*expires, after + c.access_lifetime);
        EXPECT_GE(*refresh_expires, before + c.refresh_lifetime);
        EXPECT_LE(*refresh_expires, after + c.refresh_lifetime);
    }
}

TEST(AccountSessionFromLogin, RefreshTokenKeptUntrimmed) {
    auto response = json::parse_strict(R"({"refresh_token":"  r-2 \n"})");
    ASSERT_TRUE(response.has_value());
    auto session = account_session_from_login(*response, 1, SecretString(ACCESS));
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->refresh_token.reveal(), "  r-2 \n");
}

TEST(AccountSessionFromLogin, Refusals) {
    struct Case {
        const char* name;
        std::string response;
        std::string error;
    };
    const std::string no_refresh = "Corvantis response did not include refresh_token.";
    const Case cases[] = {
        {"no refresh token", R"({"access_token":"a"})", no_refresh},
        {"empty refresh token", R"({"refresh_token":""})", no_refresh},
        {"blank refresh token", R"({"refresh_token":" \t\u00a0"})", no_refresh},
        {"refresh token not a string", R"({"refresh_token":7})", no_refresh},
        {"response not an object", R"(["refresh_token"])", no_refresh},
        {"access expiry past the clock's range", R"({"refresh_token":"r","expires_in":9223372036854775807})",
         std::string(LIFETIME_OUT_OF_RANGE)},
        {"refresh expiry before the clock's range",
         R"({"refresh_token":"r","refresh_expires_in":-9223372036854775808})", std::string(LIFETIME_OUT_OF_RANGE)},
        {"access expiry just past year 2262", R"({"refresh_token":"r","expires_in":9300000000})",
         std::string(LIFETIME_OUT_OF_RANGE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = json::parse_strict(c.response);
        ASSERT_TRUE(response.has_value()) << response.error();
        auto session = account_session_from_login(*response, 77, SecretString(ACCESS));
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.error);
    }
}

TEST(AccountSessionBinding, Table) {
    struct Case {
        const char* name;
        std::int64_t session_account;
        bool signed_in;
        std::optional<std::int64_t> state_account;
        const char* credential_id;  // null: absent
        std::string expected_ref;
        std::string error;  // empty: bound
    };
    const char* id = "account:corvantis:session";
    const char* other_profile = "account:corvantis:session:work";
    const std::string changed(BINDING_CHANGED);
    const std::string absent(BINDING_NO_ACCOUNT_ID);
    const Case cases[] = {
        {"bound", 7, true, 7, id, "account.7", ""},
        {"bound, largest id", 9223372036854775807, true, 9223372036854775807, id, "account.9223372036854775807", ""},
        {"signed out", 7, false, 7, id, "account.7", changed},
        {"no session credential id", 7, true, 7, nullptr, "account.7", changed},
        {"another profile's credential id", 7, true, 7, other_profile, "account.7", changed},
        {"session of another account", 8, true, 7, id, "account.7", changed},
        {"caller expects another account", 7, true, 7, id, "account.8", changed},
        {"caller's reference not canonical", 7, true, 7, id, "account.07", changed},
        {"caller's reference with trailing space", 7, true, 7, id, "account.7 ", changed},
        {"no account id", 7, true, std::nullopt, id, "account.7", absent},
        {"account id 0", 0, true, 0, id, "account.0", absent},
        {"negative account id", -7, true, -7, id, "account.-7", absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bound = validate_account_session_binding(c.session_account,
                                                      facts(c.signed_in, c.state_account, c.credential_id),
                                                      c.expected_ref);
        if (c.error.empty()) {
            EXPECT_TRUE(bound.has_value()) << bound.error();
        } else {
            ASSERT_FALSE(bound.has_value());
            EXPECT_EQ(bound.error(), c.error);
        }
    }
}

}  // namespace account_session_secret_test
}  // namespace talix::accounts::session
