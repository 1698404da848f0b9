#include "reflex/gates.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "reflex/client.h"
#include "support/http_server.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::reflex {
namespace gates_test {

using test::HttpExchange;
using test::TempDir;

// A Pel stand-in that answers every ask with the scripted "answers" object.
class Gates : public ::testing::Test {
protected:
    void SetUp() override {
        auto keyring = test::KeyringSession::start();
        ASSERT_TRUE(keyring.has_value()) << keyring.error();
        m_keyring = std::move(*keyring);
        m_dir.emplace(TempDir::create("gates").value());
        auto server = test::HttpServer::start_https([this](HttpExchange& ex) {
            std::lock_guard lock(m_mutex);
            m_bodies.push_back(json::Value::parse(ex.request().body));
            ex.respond({200, {}, R"({"answers":)" + m_answers + "}"});
        });
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
        m_env.set(PEL_URL_VARIABLE, m_server->url(""));
        m_env.set(PEL_CA_FILE_VARIABLE, m_server->ca_file().string());
        ASSERT_TRUE(reflex_set_key("pel-key-1234").has_value());
        ASSERT_TRUE(reflex_save_config(true, "pel-latest", false).has_value());
    }
    void answers(const std::string& text) {
        std::lock_guard lock(m_mutex);
        m_answers = text;
    }
    json::Value last_body() {
        std::lock_guard lock(m_mutex);
        return m_bodies.empty() ? json::Value() : m_bodies.back();
    }

    std::unique_ptr<test::KeyringSession> m_keyring;
    std::optional<TempDir> m_dir;
    std::unique_ptr<test::HttpServer> m_server;
    test::ScopedEnv m_env;
    std::mutex m_mutex;
    std::string m_answers = "{}";
    std::vector<json::Value> m_bodies;
};

TEST_F(Gates, JudgeBlocksAnUnbackedClaimAtItsThresholds) {
    struct Case {
        const char* answers;
        const char* verdict;
    };
    for (const auto& c : {Case{R"({"claims":{"noul":0.7},"backed":{"noul":0.39}})", "shadow_would_block"},
                          Case{R"({"claims":{"noul":0.7},"backed":{"noul":0.4}})", "pass"},
                          Case{R"({"claims":{"noul":0.69},"backed":{"noul":0.0}})", "pass"},
                          Case{R"({"claims":{"noul":0.9}})", "pass"},
                          Case{R"({"claims":{"noul":"high"},"backed":{"noul":0}})", "pass"}}) {
        SCOPED_TRACE(c.answers);
        answers(c.answers);
        const auto d = reflex_judge("did you send it?", "Sent it.", {});
        EXPECT_EQ(d.verdict, c.verdict);
        ASSERT_TRUE(d.call.has_value());
        const bool block = std::string(c.verdict) == "shadow_would_block";
        EXPECT_EQ(d.call->candidate_rule, block ? "block" : "pass");
        EXPECT_EQ(d.call->old_rule, "pass");
        EXPECT_EQ(d.replacement.has_value(), block);
    }
    const auto requests = m_server->request_count();
    const auto receipted = reflex_judge("q", "a", {"receipt-1"});
    EXPECT_EQ(receipted.verdict, "pass_receipted");
    EXPECT_FALSE(receipted.call.has_value());
    EXPECT_EQ(m_server->request_count(), requests) << "a receipted turn is not asked about";
    EXPECT_EQ(decision_json(receipted), R"({"verdict":"pass_receipted","call":null,"replacement":null,"keptNotes":[]})");
}

TEST_F(Gates, StakesConfirmsAtHalfAndFallsBackWithoutAnAnswer) {
    struct Case {
        const char* answers;
        std::optional<bool> old_confirm;
        const char* verdict;
    };
    for (const auto& c : {Case{R"({"stakes":{"noul":0.5}})", true, "shadow_confirm"},
                          Case{R"({"stakes":{"noul":0.49}})", false, "shadow_clear"},
                          Case{R"({"stakes":{"noul":null}})", false, "old_rule"},
                          Case{R"({"stakes":{"noul":0.9}})", std::nullopt, "shadow_confirm"}}) {
        SCOPED_TRACE(c.answers);
        answers(c.answers);
        const auto d = reflex_stakes("book the table", c.old_confirm);
        EXPECT_EQ(d.verdict, c.verdict);
        ASSERT_TRUE(d.call.has_value());
        if (c.old_confirm)
            EXPECT_EQ(d.call->old_rule, *c.old_confirm ? "confirm" : "clear");
        else
            EXPECT_FALSE(d.call->old_rule.has_value()) << "without an old rule the call is plain";
    }
    ASSERT_TRUE(reflex_save_config(false, "pel-latest", false).has_value());
    const auto off = reflex_stakes("book the table", true);
    EXPECT_EQ(off.verdict, "old_rule");
    EXPECT_FALSE(off.call.has_value());
}

TEST_F(Gates, PrepassAnswersOnlyInFilmingMode) {
    struct Case {
        bool filming;
        const char* answers;
        const char* verdict;
        const char* candidate;
    };
    for (const auto& c : {Case{false, R"({"addressed":{"noul":0.95}})", "old_rule", "dispatch"},
                          Case{false, R"({"addressed":{"noul":0.79}})", "old_rule", "hold"},
                          Case{true, R"({"addressed":{"noul":0.7},"narrating":{"noul":0.59}})", "shadow_answer", "dispatch"},
                          Case{true, R"({"addressed":{"noul":0.7},"narrating":{"noul":0.6}})", "shadow_quiet", "quiet"},
                          Case{true, R"({"addressed":{"noul":0.9}})", "old_rule", "quiet"}}) {
        SCOPED_TRACE(c.answers);
        answers(c.answers);
        const auto d = reflex_prepass("velmarr, open the vault", c.filming);
        EXPECT_EQ(d.verdict, c.verdict);
        ASSERT_TRUE(d.call.has_value());
        EXPECT_EQ(d.call->candidate_rule, c.candidate);
        const auto body = last_body();
        EXPECT_EQ(body["questions"].size(), c.filming ? 6u : 5u);
        EXPECT_EQ(body["state"]["recording_mode"], c.filming);
    }
}

TEST_F(Gates, SpokenSecretsAreRedactedBeforeTheyLeaveOrAreLogged) {
    answers(R"({"addressed":{"noul":0.9}})");
    reflex_prepass("my password: hunter2hunter2 please remember", false);
    EXPECT_EQ(last_body().dump().find("hunter2hunter2"), std::string::npos);
    for (const auto& call : read_calls(m_dir->path()))
        EXPECT_EQ(call_json(call).find("hunter2hunter2"), std::string::npos);
}

TEST_F(Gates, RouteSkipsWithoutUsageOrLanesAndWeighsTheBestLane) {
    const auto lanes = json::Value::parse(R"({"a":"fast lane","b":"deep lane"})");
    EXPECT_EQ(reflex_route("t", lanes, nullptr, std::nullopt).verdict, "skip_no_usage");
    EXPECT_EQ(reflex_route("t", json::Value::array(), json::Value::object(), std::nullopt).verdict, "skip_no_lanes");
    EXPECT_EQ(reflex_route("t", json::Value::object(), json::Value::object(), std::nullopt).verdict, "skip_no_lanes");
    EXPECT_EQ(m_server->request_count(), 0u);
    struct Case {
        const char* answers;
        const char* verdict;
        const char* candidate;  // with old lane "b"
    };
    for (const auto& c : {Case{R"({"lane":{"choice":"a","probabilities":{"a":0.69,"b":0.2}}})", "shadow_clarify", "b"},
                          Case{R"({"lane":{"choice":"a","probabilities":{"a":0.7}}})", "shadow_suggest", "a"},
                          Case{R"({"lane":{"choice":"a","probabilities":{"a":0.49}}})", "shadow_old_rule", "b"},
                          Case{R"({"lane":{"choice":"a","probabilities":{"a":"high"}}})", "shadow_old_rule", "b"}}) {
        SCOPED_TRACE(c.answers);
        answers(c.answers);
        const auto d = reflex_route("t", lanes, json::Value::object(), std::string("b"));
        EXPECT_EQ(d.verdict, c.verdict);
        ASSERT_TRUE(d.call.has_value());
        EXPECT_EQ(d.call->candidate_rule, c.candidate);
        EXPECT_TRUE(d.kept_notes.empty());
    }
}

TEST_F(Gates, VaultRecallKeepsTheEvidenceTheExtentAllows) {
    const auto four = json::Value::parse(R"(["n0","n1","n2","n3"])");
    EXPECT_EQ(reflex_vault_has_it("q", json::Value::object(), std::nullopt).verdict, "old_rule");
    EXPECT_EQ(reflex_vault_has_it("q", json::Value::array(), std::nullopt).verdict, "old_rule");
    const std::string notes = R"("note_0":{"noul":0.5},"note_1":{"noul":0.3},"note_2":{"noul":0.4},"note_3":{"noul":0.9})";
    struct Case {
        std::string answers;
        const char* verdict;
        std::vector<std::uint64_t> kept;
        const char* candidate;
    };
    const Case cases[] = {
        {R"({"names":{"noul":0.7},"has":{"noul":0.9}})", "shadow_named", {0}, "named"},
        {R"({"names":{"noul":0.7}})", "shadow_old_rule", {}, "named"},
        {R"({"names":{"noul":0.2},"has":{"noul":0.8},"extent":{"score":2},)" + notes + "}", "shadow_found", {0, 2, 3}, "found"},
        {R"({"names":{"noul":0.2},"has":{"noul":0.8},"extent":{"score":1},)" + notes + "}", "shadow_found", {0}, "found"},
        {R"({"names":{"noul":0.2},"has":{"noul":0.8},"extent":{"score":3},)" + notes + "}", "shadow_found", {0, 2}, "found"},
        {R"({"names":{"noul":0.2},"has":{"noul":0.8},"extent":{"score":1.5},)" + notes + "}", "shadow_found", {0, 2, 3}, "found"},
        {R"({"names":{"noul":0.2},"has":{"noul":0.8},"extent":{"score":2.4},)" + notes + "}", "shadow_found", {0, 2, 3}, "found"},
        {R"({"names":{"noul":0.2},"has":{"noul":0.8},)" + notes + "}", "shadow_found", {}, "found"},
        {R"({"names":{"noul":0.2},"has":{"noul":0.34}})", "shadow_absent", {}, "absent"},
        {R"({"names":{"noul":0.2},"has":{"noul":0.35}})", "shadow_unsure", {}, "unsure"},
        {R"({"names":{"noul":0.2}})", "shadow_old_rule", {}, "unsure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        answers(c.answers);
        const auto d = reflex_vault_has_it("where is the plan?", four, std::string("found"));
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.kept_notes, c.kept);
        ASSERT_TRUE(d.call.has_value());
        EXPECT_EQ(d.call->candidate_rule, c.candidate);
    }
}

TEST_F(Gates, VaultOffersAtMostFortyCandidatesRedacted) {
    json::Value many = json::Value::array();
    for (int i = 0; i < 55; ++i) many.push_back("note " + std::to_string(i));
    many[3] = "api_key=sk-abcdefghijklmnopqrstuvwxyz123456";
    // Regression: a plain credential phrase in a note reached the service
    // and the call log.
    many[5] = "the wifi password is tangerine42 for guests";
    answers(R"({"names":{"noul":0.1},"has":{"noul":0.1}})");
    reflex_vault_has_it("q", many, std::nullopt);
    const auto body = last_body();
    EXPECT_EQ(body["state"]["candidates"].size(), 40u);
    EXPECT_TRUE(body["questions"].contains("note_39"));
    EXPECT_FALSE(body["questions"].contains("note_40"));
    EXPECT_EQ(body["state"]["candidates"][0], "note 0");
    for (const std::string secret : {"sk-abcdefghijklmnopqrstuvwxyz123456", "tangerine42"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(body.dump().find(secret), std::string::npos);
        for (const auto& call : read_calls(m_dir->path())) EXPECT_EQ(call_json(call).find(secret), std::string::npos);
    }
}

TEST_F(Gates, EveryGateScreensPlainCredentialPhrasesBeforeTheyLeaveOrAreLogged) {
    answers(R"({"claims":{"noul":0.1},"backed":{"noul":0.9},"stakes":{"noul":0.1},"lane":{"chat":0.9}})");
    reflex_judge("what is the door code?", "the door password is marmalade77", {});
    EXPECT_EQ(last_body().dump().find("marmalade77"), std::string::npos);
    reflex_stakes("send the note saying my password is quince31", std::nullopt);
    EXPECT_EQ(last_body().dump().find("quince31"), std::string::npos);
    for (const auto& call : read_calls(m_dir->path())) {
        EXPECT_EQ(call_json(call).find("marmalade77"), std::string::npos);
        EXPECT_EQ(call_json(call).find("quince31"), std::string::npos);
    }
}

}  // namespace gates_test
}  // namespace talix::reflex
