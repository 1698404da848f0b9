// The account service client against the loopback HTTPS stand-in: every
// outcome of sign-in, refresh and sign-out, the wire format, the refusal of
// unsafe base addresses, certificate checks, redirects left unfollowed, and
// no token in any error sentence.
#include "accounts/service/corvantis_client.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "support/account_service_standin.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::accounts::service {
namespace corvantis_client_test {

using namespace std::chrono_literals;
using test::AccountServiceStandin;
using Fault = AccountServiceStandin::Fault;
using Route = AccountServiceStandin::Route;
using SessionState = AccountServiceStandin::SessionState;

constexpr std::string_view EMAIL = "ada@example.com";
constexpr std::string_view PASSWORD = "correct horse battery";

class CorvantisClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = AccountServiceStandin::start(std::string(EMAIL), std::string(PASSWORD), 7);
        ASSERT_TRUE(started) << started.error();
        m_standin = std::move(*started);
        m_settings.base_url = m_standin->base_url();
        m_settings.ca_file = m_standin->ca_file();
        // Short enough that the delay rows stay quick.
        m_settings.request_timeout = 1500ms;
        m_settings.probe_timeout = 1500ms;
    }

    // Remembers a text that will be shown to someone, for the token check.
    void shown(const std::string& text) { m_shown_texts.push_back(text); }

    void TearDown() override {
        // No issued token may appear in any sentence a test saw.
        if (!m_standin) return;
        for (const auto& token : m_standin->issued_tokens())
            for (const auto& text : m_shown_texts) EXPECT_EQ(text.find(token), std::string::npos) << text;
    }

    std::unique_ptr<AccountServiceStandin> m_standin;
    ServiceSettings m_settings;
    std::vector<std::string> m_shown_texts;
};

// Exact text when `prefix` is false, otherwise the start of the text.
struct Expected {
    std::string text;
    bool prefix = false;
};

void expect_error(const std::string& actual, const Expected& expected) {
    if (expected.prefix)
        EXPECT_TRUE(actual.starts_with(expected.text)) << actual;
    else
        EXPECT_EQ(actual, expected.text);
}

TEST_F(CorvantisClientTest, LoginIssuesASessionAndSpeaksTheWireFormat) {
    auto reply = corvantis_login(m_settings, EMAIL, SecretString(PASSWORD));
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE((*reply)["access_token"].is_string());
    const auto session = m_standin->session_by_access_token((*reply)["access_token"].get<std::string>());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->account_id, 7);
    EXPECT_EQ(session->state, SessionState::live);
    EXPECT_EQ((*reply)["refresh_token"].get<std::string>(), session->refresh_token);

    const auto requests = m_standin->server().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/auth/login");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "TALIX-OS/0.1");
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_EQ(request.body,
              R"({"device_id":"talix-os-desktop","device_name":"TALIX OS Desktop","email":"ada@example.com",)"
              R"("password":"correct horse battery"})");
}

TEST_F(CorvantisClientTest, LoginFailuresGiveTheirSentences) {
    const struct {
        const char* name;
        std::optional<Fault> fault;
        std::string password;
        Expected error;
    } cases[] = {
        {"wrong password", std::nullopt, "wrong", {"Invalid e-mail or password. (401 Unauthorized)"}},
        {"ok false with a string error", Fault::ok_false("Account locked."), std::string(PASSWORD),
         {"Account locked. (200 OK)"}},
        {"ok false with an error object", Fault::answer(200, R"({"ok":false,"error":{"code":"locked"}})"),
         std::string(PASSWORD), {"Corvantis request failed. (200 OK)"}},
        {"error of another type is not passed over for message",
         Fault::answer(400, R"({"error":5,"message":"ignored"})"), std::string(PASSWORD),
         {"Corvantis request failed. (400 Bad Request)"}},
        {"message member", Fault::answer(403, R"({"message":"Sign-in is paused."})"), std::string(PASSWORD),
         {"Sign-in is paused. (403 Forbidden)"}},
        {"not an object", Fault::answer(500, R"([1,2])"), std::string(PASSWORD),
         {"Corvantis request failed. (500 Internal Server Error)"}},
        {"server error with an error object",
         Fault::answer(500, R"({"error":{"message":"Service exploded"}})"), std::string(PASSWORD),
         {"Corvantis request failed. (500 Internal Server Error)"}},
        {"non-JSON body", Fault::non_json(502), std::string(PASSWORD),
         {"Corvantis returned non-JSON response (502 Bad Gateway): invalid JSON: ", true}},
        {"redirect is not followed", Fault::redirect(), std::string(PASSWORD),
         {"Corvantis returned non-JSON response (302 Found): invalid JSON: ", true}},
        {"connection reset", Fault::reset(), std::string(PASSWORD), {"Unable to reach Corvantis sign-in: ", true}},
        {"answer after the time-out", Fault::delay_by(4s), std::string(PASSWORD),
         {"Unable to reach Corvantis sign-in: ", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) m_standin->fail_next(Route::login, *c.fault);
        auto reply = corvantis_login(m_settings, EMAIL, SecretString(c.password));
        ASSERT_FALSE(reply);
        shown(reply.error());
        expect_error(reply.error(), c.error);
        EXPECT_EQ(reply.error().find(c.password), std::string::npos);
    }
    EXPECT_EQ(m_standin->redirect_target_hits(), 0u);
    EXPECT_EQ(m_standin->live_session_count(), 0u);
}

TEST_F(CorvantisClientTest, RefreshRotatesTheSession) {
    const auto stored = m_standin->issue_session(7);
    auto refreshed = corvantis_refresh_reply(m_settings, 7, SecretString(stored.refresh_token));
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->account_id, 7);
    EXPECT_NE(refreshed->access_token.reveal(), stored.access_token);

    const auto renewed = m_standin->session_by_access_token(std::string(refreshed->access_token.reveal()));
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->state, SessionState::live);
    EXPECT_EQ(refreshed->reply["refresh_token"].get<std::string>(), renewed->refresh_token);
    EXPECT_NE(renewed->refresh_token, stored.refresh_token);
    EXPECT_EQ(m_standin->session_by_access_token(stored.access_token)->state, SessionState::rotated);

    const auto requests = m_standin->server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/auth/refresh");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"refresh_token":")" + stored.refresh_token + R"("})");

    // The rotated refresh token no longer works.
    auto again = corvantis_refresh_reply(m_settings, 7, SecretString(stored.refresh_token));
    ASSERT_FALSE(again);
    shown(again.error());
    EXPECT_EQ(again.error(), "Refresh token is invalid or expired. (401 Unauthorized)");
}

TEST_F(CorvantisClientTest, RefreshOfAStoredSessionGivesTheNewRecord) {
    const auto issued = m_standin->issue_session(7);
    accounts::session::AccountSessionSecret stored;
    stored.account_id = 7;
    stored.access_token = SecretString(issued.access_token);
    stored.refresh_token = SecretString(issued.refresh_token);
    stored.token_type = "Bearer";
    stored.expires_at = "2026-01-01T00:00:00Z";
    stored.refresh_expires_at = "2026-01-31T00:00:00Z";

    auto renewed = corvantis_refresh_account_session(m_settings, stored);
    ASSERT_TRUE(renewed) << renewed.error();
    const auto ledger = m_standin->session_by_access_token(std::string(renewed->access_token.reveal()));
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->state, SessionState::live);
    EXPECT_EQ(renewed->account_id, 7);
    EXPECT_EQ(renewed->refresh_token.reveal(), ledger->refresh_token);
    EXPECT_EQ(renewed->token_type, "Bearer");
    EXPECT_NE(renewed->expires_at, stored.expires_at);

    // The record also needs a refresh token; the account check still applies.
    const auto next = m_standin->issue_session(7);
    stored.refresh_token = SecretString(next.refresh_token);
    m_standin->fail_next(Route::refresh,
                         Fault::answer(200, R"({"account":{"id":7},"access_token":"new-access-token"})"));
    auto without_refresh = corvantis_refresh_account_session(m_settings, stored);
    ASSERT_FALSE(without_refresh);
    EXPECT_EQ(without_refresh.error(), "Corvantis response did not include refresh_token.");

    const auto third = m_standin->issue_session(7);
    stored.refresh_token = SecretString(third.refresh_token);
    m_standin->fail_next(Route::refresh, Fault::different_account());
    auto other = corvantis_refresh_account_session(m_settings, stored);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), DIFFERENT_ACCOUNT_AUTHORITY);
}

TEST_F(CorvantisClientTest, RefreshFailuresGiveTheirSentences) {
    const struct {
        const char* name;
        Fault fault;
        std::int64_t stored_account;
        std::optional<Expected> error;  // none: the refresh succeeds
    } cases[] = {
        {"reply for another account", Fault::different_account(), 7,
         Expected{"Corvantis refresh returned a different account authority."}},
        {"reply without an access token", Fault::missing_access_token(), 7,
         Expected{"Corvantis response did not include access_token."}},
        {"reply without an account id is accepted",
         Fault::answer(200, R"({"ok":true,"access_token":"a-new-access-token","refresh_token":"a-new-refresh"})"), 7,
         std::nullopt},
        {"account id above the signed range is not checked",
         Fault::answer(200, R"({"account":{"id":18446744073709551615},"access_token":"t","refresh_token":"r"})"), 7,
         std::nullopt},
        {"fractional account id is not checked",
         Fault::answer(200, R"({"account":{"id":8.0},"access_token":"t","refresh_token":"r"})"), 7, std::nullopt},
        {"blank access token", Fault::answer(200, R"({"account":{"id":7},"access_token":"  ","refresh_token":"r"})"),
         7, Expected{"Corvantis response did not include access_token."}},
        {"non-JSON body", Fault::non_json(500), 7,
         Expected{"Corvantis returned non-JSON response (500 Internal Server Error): invalid JSON: ", true}},
        {"connection reset", Fault::reset(), 7,
         Expected{"Unable to refresh Corvantis session for sign-out: ", true}},
        {"answer after the time-out", Fault::delay_by(4s), 7,
         Expected{"Unable to refresh Corvantis session for sign-out: ", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = m_standin->issue_session(7);
        m_standin->fail_next(Route::refresh, c.fault);
        auto refreshed =
            corvantis_refresh_reply(m_settings, c.stored_account, SecretString(stored.refresh_token));
        if (!c.error) {
            EXPECT_TRUE(refreshed) << refreshed.error();
            continue;
        }
        ASSERT_FALSE(refreshed);
        shown(refreshed.error());
        expect_error(refreshed.error(), *c.error);
    }
}

TEST_F(CorvantisClientTest, LogoutDispositions) {
    const struct {
        const char* name;
        std::optional<Fault> fault;
        bool expire_first = false;
        bool revoke_first = false;
        LogoutDisposition disposition;
        std::optional<std::string> logout_error;  // corvantis_logout's sentence; none for success
        SessionState after;
    } cases[] = {
        {"live session", std::nullopt, false, false, Revoked{}, std::nullopt, SessionState::revoked},
        {"session already gone counts as revoked", std::nullopt, false, true, Revoked{}, std::nullopt,
         SessionState::revoked},
        {"expired access token", std::nullopt, true, false, AccessTokenExpired{},
         "Corvantis access token expired before sign-out.", SessionState::live},
        {"other 401 code", Fault::unauthorized("device_blocked", "Device is blocked."), false, false,
         Rejected{"Device is blocked. (401 Unauthorized)"}, "Device is blocked. (401 Unauthorized)",
         SessionState::live},
        {"500 with an error message", Fault::answer(500, R"({"error":{"message":"Service exploded"}})"), false,
         false, Rejected{"Service exploded (500 Internal Server Error)"},
         "Service exploded (500 Internal Server Error)", SessionState::live},
        {"2xx with ok false and no message", Fault::answer(200, R"({"ok":false})"), false, false,
         Rejected{"Corvantis sign-out failed. (200 OK)"}, "Corvantis sign-out failed. (200 OK)", SessionState::live},
        {"error member that is not text", Fault::answer(403, R"({"error":{"code":"x"},"message":"skipped"})"), false,
         false, Rejected{"Corvantis sign-out failed. (403 Forbidden)"}, "Corvantis sign-out failed. (403 Forbidden)",
         SessionState::live},
        {"message member", Fault::answer(409, R"({"message":"Try later."})"), false, false,
         Rejected{"Try later. (409 Conflict)"}, "Try later. (409 Conflict)", SessionState::live},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool through_logout : {false, true}) {
            const auto session = m_standin->issue_session(7);
            if (c.expire_first) m_standin->expire_access_token(session.access_token);
            if (c.revoke_first) m_standin->revoke(session.access_token);
            if (c.fault) m_standin->fail_next(Route::logout, *c.fault);
            const SecretString token(session.access_token);
            if (!through_logout) {
                auto disposition = corvantis_logout_disposition(m_settings, token);
                ASSERT_TRUE(disposition) << disposition.error();
                EXPECT_EQ(*disposition, c.disposition);
                if (auto* rejected = std::get_if<Rejected>(&*disposition)) shown(rejected->message);
            } else {
                auto done = corvantis_logout(m_settings, token);
                if (c.logout_error) {
                    ASSERT_FALSE(done);
                    shown(done.error());
                    EXPECT_EQ(done.error(), *c.logout_error);
                } else {
                    EXPECT_TRUE(done) << done.error();
                }
            }
            EXPECT_EQ(m_standin->session_by_access_token(session.access_token)->state, c.after);
        }
    }
    const auto requests = m_standin->server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/auth/logout");
    // No body: zero length and no content type (not an empty form).
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_FALSE(requests[0].header("Content-Type"));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + m_standin->sessions()[0].access_token);
    EXPECT_EQ(requests[0].header("User-Agent"), "TALIX-OS/0.1");
}

TEST_F(CorvantisClientTest, LogoutFailuresAreErrorsNotDispositions) {
    const struct {
        const char* name;
        Fault fault;
        Expected error;
    } cases[] = {
        {"500 with an empty body", Fault::answer(500, ""),
         {"Corvantis returned non-JSON sign-out response (500 Internal Server Error): invalid JSON: ", true}},
        {"non-JSON body", Fault::non_json(200),
         {"Corvantis returned non-JSON sign-out response (200 OK): invalid JSON: ", true}},
        {"redirect is not followed", Fault::redirect(),
         {"Corvantis returned non-JSON sign-out response (302 Found): invalid JSON: ", true}},
        {"connection reset", Fault::reset(), {"Unable to reach Corvantis sign-out: ", true}},
        {"answer after the time-out", Fault::delay_by(4s), {"Unable to reach Corvantis sign-out: ", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = m_standin->issue_session(7);
        m_standin->fail_next(Route::logout, c.fault);
        auto disposition = corvantis_logout_disposition(m_settings, SecretString(session.access_token));
        ASSERT_FALSE(disposition);
        shown(disposition.error());
        expect_error(disposition.error(), c.error);
        EXPECT_EQ(m_standin->session_by_access_token(session.access_token)->state, SessionState::live);
    }
    EXPECT_EQ(m_standin->redirect_target_hits(), 0u);
}

TEST_F(CorvantisClientTest, ParseErrorsNeverRepeatTheReply) {
    // A broken reply that carries a live token: the sentence names the kind
    // of fault and its byte offset only.
    const auto session = m_standin->issue_session(7);
    const std::string broken = R"({"access_token":")" + session.access_token + R"(","refresh_token":)";
    m_standin->fail_next(Route::login, Fault::answer(200, broken));
    auto login = corvantis_login(m_settings, EMAIL, SecretString(PASSWORD));
    ASSERT_FALSE(login);
    shown(login.error());
    EXPECT_EQ(login.error(), fmt::format("Corvantis returned non-JSON response (200 OK): invalid JSON: "
                                         "unexpected end of input at byte {}",
                                         broken.size()))
        << "the wording of the JSON reader may differ; the offset and no token must remain";

    m_standin->fail_next(Route::logout, Fault::answer(500, broken));
    auto logout = corvantis_logout_disposition(m_settings, SecretString(session.access_token));
    ASSERT_FALSE(logout);
    shown(logout.error());
    EXPECT_TRUE(logout.error().starts_with("Corvantis returned non-JSON sign-out response (500 Internal Server Error)"));
}

TEST_F(CorvantisClientTest, ProbeReadsTheStatusWithoutFollowingOrIdentifying) {
    const auto live = m_standin->issue_session(7);
    const auto gone = m_standin->issue_session(7);
    m_standin->revoke(gone.access_token);

    const struct {
        const char* name;
        std::optional<Fault> fault;
        std::string token;
        std::optional<long> status;
    } cases[] = {
        {"live session", std::nullopt, live.access_token, 200},
        {"revoked session", std::nullopt, gone.access_token, 401},
        {"redirect is reported, not followed", Fault::redirect(), live.access_token, 302},
        {"server error", Fault::non_json(503), live.access_token, 503},
        {"connection reset", Fault::reset(), live.access_token, std::nullopt},
        {"answer after the time-out", Fault::delay_by(4s), live.access_token, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) m_standin->fail_next(Route::probe, *c.fault);
        auto answer = probe_session(m_settings, SecretString(c.token));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, c.status);
    }
    EXPECT_EQ(m_standin->redirect_target_hits(), 0u);
    const auto requests = m_standin->server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, SESSION_PROBE_PATH);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + live.access_token);
    EXPECT_FALSE(requests[0].header("User-Agent"));
}

// Every call reads its reply only up to the cap. The stand-in streams a body
// far larger than the cap (without holding it), chunked or with its length
// announced up front; the client must stop reading at the cap and say so.
TEST_F(CorvantisClientTest, RepliesLargerThanTheCapAreCutOffOnEveryCall) {
    constexpr std::size_t STREAMED = 256u * 1024 * 1024;
    const std::string too_large = "the reply is larger than 1 MiB";
    const auto session = m_standin->issue_session(7);
    const struct {
        const char* name;
        Route route;
        std::function<std::string()> call;  // the outcome as text
        std::string expected;
    } calls[] = {
        {"sign-in", Route::login,
         [&] {
             auto reply = corvantis_login(m_settings, EMAIL, SecretString(PASSWORD));
             return reply ? std::string("success") : reply.error();
         },
         "Unable to read Corvantis response: " + too_large},
        {"refresh", Route::refresh,
         [&] {
             auto reply = corvantis_refresh_reply(m_settings, 7, SecretString(session.refresh_token));
             return reply ? std::string("success") : reply.error();
         },
         "Unable to read Corvantis response: " + too_large},
        {"sign-out", Route::logout,
         [&] {
             auto reply = corvantis_logout_disposition(m_settings, SecretString(session.access_token));
             return reply ? std::string("disposition") : reply.error();
         },
         "Unable to read Corvantis sign-out response: " + too_large},
        // The probe reads only the status; its body is thrown away, and also
        // only up to the cap.
        {"session probe", Route::probe,
         [&] {
             auto answer = probe_session(m_settings, SecretString(session.access_token));
             if (!answer) return answer.error();
             return answer->status ? fmt::format("status {}", *answer->status) : std::string("no status");
         },
         "status 200"},
    };
    for (const bool announce_length : {false, true}) {
        for (const auto& c : calls) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, announce_length ? "length announced" : "chunked"));
            m_standin->fail_next(c.route, Fault::oversize(STREAMED, announce_length));
            const std::string outcome = c.call();
            shown(outcome);
            EXPECT_EQ(outcome, c.expected);
            // The client went away long before the stand-in could send it all.
            EXPECT_LT(m_standin->streamed_bytes(), STREAMED / 8);
        }
    }
    EXPECT_EQ(m_standin->session_by_access_token(session.access_token)->state, SessionState::live);
}

TEST_F(CorvantisClientTest, ReplyOfExactlyTheCapIsRead) {
    // A sign-in reply padded with white space to the cap, then one byte more.
    const auto issued = m_standin->issue_session(7);
    const std::string reply = json::Value{{"ok", true},
                                          {"account", {{"id", 7}}},
                                          {"access_token", issued.access_token},
                                          {"refresh_token", issued.refresh_token}}
                                  .dump();
    const std::size_t cap = m_settings.max_reply_bytes;
    ASSERT_EQ(cap, 1024u * 1024);
    m_standin->fail_next(Route::login, Fault::answer(200, reply + std::string(cap - reply.size(), ' ')));
    auto at_cap = corvantis_login(m_settings, EMAIL, SecretString(PASSWORD));
    ASSERT_TRUE(at_cap) << at_cap.error();
    EXPECT_EQ((*at_cap)["access_token"], issued.access_token);

    m_standin->fail_next(Route::login, Fault::answer(200, reply + std::string(cap - reply.size() + 1, ' ')));
    auto past_cap = corvantis_login(m_settings, EMAIL, SecretString(PASSWORD));
    ASSERT_FALSE(past_cap);
    shown(past_cap.error());
    EXPECT_EQ(past_cap.error(), "Unable to read Corvantis response: the reply is larger than 1 MiB");
}

// A reply that keeps coming, a byte at a time, is cut by the total time limit
// even though it never reaches the size cap.
TEST_F(CorvantisClientTest, ReplyThatNeverEndsIsCutByTheTimeLimit) {
    const auto session = m_standin->issue_session(7);
    m_standin->fail_next(Route::login, Fault::trickle(100ms));
    auto login = corvantis_login(m_settings, EMAIL, SecretString(PASSWORD));
    ASSERT_FALSE(login);
    shown(login.error());
    EXPECT_TRUE(login.error().starts_with("Unable to read Corvantis response: ")) << login.error();
    EXPECT_NE(login.error().find("timed out"), std::string::npos) << login.error();

    m_standin->fail_next(Route::logout, Fault::trickle(100ms));
    auto logout = corvantis_logout_disposition(m_settings, SecretString(session.access_token));
    ASSERT_FALSE(logout);
    shown(logout.error());
    EXPECT_TRUE(logout.error().starts_with("Unable to read Corvantis sign-out response: ")) << logout.error();
    EXPECT_NE(logout.error().find("timed out"), std::string::npos) << logout.error();
}

TEST_F(CorvantisClientTest, CertificateChecksStayOn) {
    // Without the stand-in's CA the system roots do not trust it.
    ServiceSettings untrusting = m_settings;
    untrusting.ca_file.clear();
    auto login = corvantis_login(untrusting, EMAIL, SecretString(PASSWORD));
    ASSERT_FALSE(login);
    EXPECT_TRUE(login.error().starts_with("Unable to reach Corvantis sign-in: ")) << login.error();

    const auto session = m_standin->issue_session(7);
    auto probe = probe_session(untrusting, SecretString(session.access_token));
    ASSERT_TRUE(probe);
    EXPECT_FALSE(probe->status);
    EXPECT_EQ(m_standin->server().request_count(), 0u);
    EXPECT_EQ(m_standin->live_session_count(), 1u);
}

TEST_F(CorvantisClientTest, UnusableCaFileIsAClientErrorBeforeAnyRequest) {
    auto dir = test::TempDir::create("corvantis-ca");
    ASSERT_TRUE(dir) << dir.error();
    auto written = dir->write_file("not-a-certificate.pem", "-----BEGIN NOTHING-----\n");
    ASSERT_TRUE(written) << written.error();
    const std::string not_pem = written->string();
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {dir->file("missing.pem"), "the certificate authority file " + dir->file("missing.pem") + " cannot be read"},
        {not_pem, "the certificate authority file " + not_pem + " holds no certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ServiceSettings settings = m_settings;
        settings.ca_file = c.file;
        auto login = corvantis_login(settings, EMAIL, SecretString(PASSWORD));
        ASSERT_FALSE(login);
        EXPECT_EQ(login.error(), "Unable to create Corvantis API client: " + c.error);
        auto probe = probe_session(settings, SecretString(std::string_view("token")));
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error(), "Unable to create Corvantis API client: " + c.error);
    }
    EXPECT_EQ(m_standin->server().request_count(), 0u);
}

TEST(ServiceAddressTest, OnlyHttpsOriginsAreAccepted) {
    const struct {
        std::string address;
        std::optional<std::string> accepted;  // the normalised address, none when refused
    } cases[] = {
        {"https://accounts.corvantis.com", "https://accounts.corvantis.com"},
        {"https://accounts.corvantis.com/", "https://accounts.corvantis.com"},
        {"https://accounts.corvantis.com:8443", "https://accounts.corvantis.com:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://localhost:9000", "http://localhost:9000"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        // The scheme is matched without regard to case and given back as the
        // client speaks it; so are the loopback names and numbers.
        {"HTTPS://accounts.corvantis.com", "https://accounts.corvantis.com"},
        {"HTTP://127.0.0.1", "http://127.0.0.1"},
        {"HtTp://LOCALHOST:9000/", "http://LOCALHOST:9000"},
        {"http://127.1:8080", "http://127.0.0.1:8080"},
        {"http://[0:0::1]:9000", "http://[::1]:9000"},
        {"http://accounts.corvantis.com", std::nullopt},
        {"HTTP://accounts.corvantis.com", std::nullopt},
        {"http://127.0.0.1.example.com", std::nullopt},
        {"http://localhost.example.com", std::nullopt},
        {"ftp://accounts.corvantis.com", std::nullopt},
        // No authority: one slash, none, or three.
        {"http:/127.0.0.1", std::nullopt},
        {"http:127.0.0.1", std::nullopt},
        {"https:/accounts.corvantis.com", std::nullopt},
        {"https:///accounts.corvantis.com", std::nullopt},
        {"https://", std::nullopt},
        {"https://accounts.corvantis.com/api", std::nullopt},
        {"https://user:pw@accounts.corvantis.com", std::nullopt},
        {"https://@accounts.corvantis.com", std::nullopt},
        {"https://accounts.corvantis.com?next=x", std::nullopt},
        {"https://accounts.corvantis.com#x", std::nullopt},
        {"https://accounts.corvantis.com/?", std::nullopt},
        {"https://accounts.corvantis.com#", std::nullopt},
        {"https://accounts.corvantis.com:0", std::nullopt},
        {"https://accounts.corvantis.com:99999", std::nullopt},
        {"http://[::1%25lo]:9000", std::nullopt},
        {" https://accounts.corvantis.com", std::nullopt},
        {"accounts.corvantis.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto validated = validate_base_url(c.address);
        if (c.accepted) {
            ASSERT_TRUE(validated) << validated.error();
            EXPECT_EQ(*validated, *c.accepted);
        } else {
            ASSERT_FALSE(validated) << *validated;
            EXPECT_EQ(validated.error(), ADDRESS_NOT_HTTPS);
        }
    }
}

TEST_F(CorvantisClientTest, PlainHttpBaseAddressIsRefusedBeforeAnyRequest) {
    ServiceSettings plain = m_settings;
    plain.base_url = "http://accounts.corvantis.com";
    const auto session = m_standin->issue_session(7);
    const std::string expected = "Unable to create Corvantis API client: " + std::string(ADDRESS_NOT_HTTPS);

    auto login = corvantis_login(plain, EMAIL, SecretString(PASSWORD));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), expected);
    auto refresh = corvantis_refresh_reply(plain, 7, SecretString(session.refresh_token));
    ASSERT_FALSE(refresh);
    EXPECT_EQ(refresh.error(), expected);
    auto logout = corvantis_logout_disposition(plain, SecretString(session.access_token));
    ASSERT_FALSE(logout);
    EXPECT_EQ(logout.error(), expected);
    auto probe = probe_session(plain, SecretString(session.access_token));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(), expected);
}

// What the check accepts is what the client speaks: unusual spellings of a
// valid origin reach the service.
TEST_F(CorvantisClientTest, AcceptedSpellingsOfTheOriginAreSpoken) {
    const auto session = m_standin->issue_session(7);
    const std::string port = std::to_string(m_standin->server().port());
    for (const std::string& base : {"HTTPS://127.0.0.1:" + port, "hTTpS://127.1:" + port + "/"}) {
        SCOPED_TRACE(base);
        ServiceSettings settings = m_settings;
        settings.base_url = base;
        auto probe = probe_session(settings, SecretString(session.access_token));
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_EQ(probe->status, 200);
    }

    // Plain http to loopback, with the scheme in capitals.
    auto plain = test::HttpServer::start_http(test::respond_with([](const test::HttpRequest&) {
        return test::HttpResponse{204, {}, {}};
    }));
    ASSERT_TRUE(plain) << plain.error();
    ServiceSettings settings = m_settings;
    settings.base_url = "HTTP://127.0.0.1:" + std::to_string((*plain)->port());
    auto probe = probe_session(settings, SecretString(session.access_token));
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->status, 204);
    EXPECT_EQ((*plain)->request_count(), 1u);
}

TEST(ServiceAddressTest, TheEnvironmentOverridesTheDefault) {
    test::ScopedEnv env;
    env.unset(std::string(ACCOUNT_SERVICE_URL_VARIABLE));
    EXPECT_EQ(service_settings_from_environment().base_url, DEFAULT_ACCOUNT_SERVICE_URL);
    env.set(std::string(ACCOUNT_SERVICE_URL_VARIABLE), "https://accounts.example.test");
    const auto settings = service_settings_from_environment();
    EXPECT_EQ(settings.base_url, "https://accounts.example.test");
    EXPECT_EQ(settings.request_timeout, 20s);
    EXPECT_EQ(settings.probe_timeout, 15s);
    EXPECT_EQ(settings.max_reply_bytes, 1024u * 1024);
    EXPECT_TRUE(settings.ca_file.empty());
}

TEST(StatusTextTest, StatusAndReasonPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(302), "302 Found");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(599), "599");
}

}  // namespace corvantis_client_test
}  // namespace talix::accounts::service
