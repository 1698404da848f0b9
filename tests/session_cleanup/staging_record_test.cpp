#include <gtest/gtest.h>

#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/staging_record.h"
#include "fixture.h"

namespace talix::session_cleanup::test {
namespace staging_record_test {

std::string ref(std::int64_t id, const std::string& token) { return *account_session_cleanup_ref(id, token); }

AccountSessionCleanupStagingRecord bound_token(std::int64_t id, const std::string& token) {
    return {BoundToken{ref(id, token), "post_login_abort", id, SecretString(token)}};
}

AccountSessionCleanupStagingRecord bound_full(std::int64_t id, const std::string& token,
                                              std::optional<AccountSessionCleanupDelegation> from = std::nullopt) {
    return {BoundFull{ref(id, token), "post_login_abort", make_session(id, token), std::move(from)}};
}

AccountSessionCleanupStagingRecord unbound(const std::string& token, std::optional<std::string> refresh) {
    UnboundAccountSessionCleanupSecret secret{SecretString(token), std::nullopt};
    if (refresh) secret.refresh_token = SecretString(*refresh);
    return {Unbound{*unbound_account_session_cleanup_ref(token), std::move(secret)}};
}

AccountSessionCleanupStagingRecord candidate(std::int64_t id, const std::string& token,
                                             std::optional<AccountSessionCleanupPredecessor> predecessor) {
    return {SignInCandidate{ref(id, token), make_session(id, token), std::move(predecessor), std::nullopt}};
}

TEST(StagingRecord, EveryKindRoundTrips) {
    std::vector<AccountSessionCleanupStagingRecord> records;
    records.push_back(bound_token(3, "a"));
    records.push_back(bound_full(3, "b"));
    records.push_back(bound_full(3, "c", AccountSessionCleanupDelegation{AccountSessionCleanupDelegation::Bound{3, ref(3, "b")}}));
    records.push_back(bound_full(3, "d", AccountSessionCleanupDelegation{
                                              AccountSessionCleanupDelegation::Unbound{*unbound_account_session_cleanup_ref("u")}}));
    records.push_back(unbound("e", std::nullopt));
    records.push_back(unbound("f", "rf"));
    records.push_back(candidate(3, "g", std::nullopt));
    records.push_back(candidate(3, "h", AccountSessionCleanupPredecessor{3, ref(3, "g")}));
    auto with_workspace = candidate(4, "i", std::nullopt);
    std::get<SignInCandidate>(with_workspace.value).workspace = "w1";
    records.push_back(std::move(with_workspace));
    for (const auto& record : records) {
        SCOPED_TRACE(record.kind());
        ASSERT_TRUE(validate_account_session_cleanup_staging_record(record));
        auto text = staging_record_to_json(record);
        ASSERT_TRUE(text) << text.error();
        auto back = staging_record_from_json(text->reveal());
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(*back == record);
    }
}

TEST(StagingRecord, BoundTokenKeyOrderIsFixed) {
    auto text = staging_record_to_json(bound_token(3, "tok"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->reveal(), "{\"kind\":\"bound_token\",\"cleanup_ref\":\"" + ref(3, "tok") +
                                  "\",\"reason\":\"post_login_abort\",\"account_id\":3,\"access_token\":\"tok\"}");
}

TEST(StagingRecord, ReaderToleranceAndRefusals) {
    const std::string r = ref(3, "tok");
    const std::string session = std::string(accounts::session::account_session_to_json(make_session(3, "tok"))->reveal());
    const std::string full = "{\"kind\":\"bound_full\",\"cleanup_ref\":\"" + r +
                             "\",\"reason\":\"sign_out\",\"session\":" + session;
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    } cases[] = {
        {"null delegation", full + ",\"delegated_from\":null}", true},
        {"missing delegation", full + "}", true},
        {"extra key", full + ",\"colour\":1}", true},
        {"white space around", "\n " + full + "} \t", true},
        {"kind last", "{\"cleanup_ref\":\"" + r + "\",\"reason\":\"sign_out\",\"account_id\":3,\"access_token\":\"t\","
                      "\"kind\":\"bound_token\"}", true},
        {"not JSON", "slot text", false},
        {"repeated reason", full + ",\"reason\":\"sign_out\"}", false},
        {"repeated kind", full + ",\"kind\":\"bound_full\"}", false},
        {"tag bound", "{\"kind\":\"bound\",\"cleanup_ref\":\"" + r + "\",\"account_id\":3}", false},
        {"missing kind", "{\"cleanup_ref\":\"" + r + "\"}", false},
        {"missing session", "{\"kind\":\"bound_full\",\"cleanup_ref\":\"" + r + "\",\"reason\":\"sign_out\"}", false},
        {"account id text", "{\"kind\":\"bound_token\",\"cleanup_ref\":\"" + r +
                            "\",\"reason\":\"sign_out\",\"account_id\":\"3\",\"access_token\":\"t\"}", false},
        {"account id fraction", "{\"kind\":\"bound_token\",\"cleanup_ref\":\"" + r +
                                "\",\"reason\":\"sign_out\",\"account_id\":3.5,\"access_token\":\"t\"}", false},
        {"two values", full + "} {}", false},
        {"delegation kind other", full + ",\"delegated_from\":{\"kind\":\"other\",\"cleanup_ref\":\"x\"}}", false},
        {"unbound without access token", "{\"kind\":\"unbound\",\"cleanup_ref\":\"x\",\"secret\":{\"refresh_token\":null}}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = staging_record_from_json(c.text);
        EXPECT_EQ(read.has_value(), c.readable);
        if (!read) { EXPECT_EQ(read.error().find("tok"), std::string::npos); }
    }
    auto a = staging_record_from_json(full + ",\"delegated_from\":null}");
    auto b = staging_record_from_json(full + "}");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
}

TEST(StagingRecord, ValidationCodes) {
    auto blank_refresh = bound_full(3, "tok");
    std::get<BoundFull>(blank_refresh.value).session.refresh_token = SecretString(std::string_view("   "));
    auto other_token = bound_full(3, "tok");
    std::get<BoundFull>(other_token.value).cleanup_ref = ref(3, "other");
    auto bad_reason = bound_token(3, "tok");
    std::get<BoundToken>(bad_reason.value).reason = "Sign_Out";
    auto token_other = bound_token(3, "tok");
    std::get<BoundToken>(token_other.value).access_token = SecretString(std::string_view("other"));
    auto unbound_other = unbound("tok", std::nullopt);
    std::get<Unbound>(unbound_other.value).secret.access_token = SecretString(std::string_view("other"));
    auto bad_delegation = bound_full(3, "tok", AccountSessionCleanupDelegation{AccountSessionCleanupDelegation::Bound{3, "x"}});
    struct Case {
        std::string name;
        AccountSessionCleanupStagingRecord record;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"blank refresh token", std::move(blank_refresh), std::string(STAGING_IDENTITY_INVALID)});
    cases.push_back({"another token's reference", std::move(other_token), std::string(STAGING_IDENTITY_INVALID)});
    cases.push_back({"reason in other case", std::move(bad_reason), std::string(REASON_INVALID)});
    cases.push_back({"token of another reference", std::move(token_other), std::string(STAGING_IDENTITY_INVALID)});
    cases.push_back({"unbound other token", std::move(unbound_other), std::string(STAGING_IDENTITY_INVALID)});
    cases.push_back({"malformed delegation", std::move(bad_delegation), std::string(AUTHORITY_INVALID)});
    cases.push_back({"self predecessor", candidate(3, "tok", AccountSessionCleanupPredecessor{3, ref(3, "tok")}),
                     std::string(STAGING_PREDECESSOR_INVALID)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = validate_account_session_cleanup_staging_record(c.record);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.expected);
    }
    EXPECT_TRUE(validate_account_session_cleanup_staging_record(
        candidate(3, "tok", AccountSessionCleanupPredecessor{3, ref(3, "older")})));
}

TEST(StagingRecord, UnboundSecretNullAndMissingRefreshReadAlike) {
    auto a = unbound_secret_from_json("{\"access_token\":\"a\",\"refresh_token\":null}");
    auto b = unbound_secret_from_json("{\"access_token\":\"a\",\"extra\":[1]}");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(a->refresh_token);
    EXPECT_FALSE(unbound_secret_from_json("{\"access_token\":\"a\",\"access_token\":\"b\"}"));
    EXPECT_FALSE(unbound_secret_from_json("{\"refresh_token\":\"r\"}"));
    EXPECT_FALSE(unbound_secret_from_json("{\"access_token\":\"a\",\"refresh_token\":5}"));
}

}  // namespace staging_record_test
}  // namespace talix::session_cleanup::test
