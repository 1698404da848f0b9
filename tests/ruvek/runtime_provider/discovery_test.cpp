#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/failure_words.h"

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "process/capture.h"
#include "process/command.h"
#include "ruvek/runtime_provider/standin_fixture.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::ruvek::runtime_provider {
namespace discovery_test {

TEST(DiscoveryPartsTest, PrincipalHashesCompactSortedJson) {
    const json::Value account = json::parse_strict(R"({"type":"chatgpt","email":"a@b","plan":{"z":1,"a":[2,{"y":1,"b":0}]}})").value();
    EXPECT_EQ(principal_of(account),
              crypto::sha256_hex(R"({"email":"a@b","plan":{"a":[2,{"b":0,"y":1}],"z":1},"type":"chatgpt"})"));
    EXPECT_EQ(principal_of(account).size(), 64u);
    auto with_org = claude_identity(R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b","orgId":"o1"})");
    auto without_org = claude_identity(R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b"})");
    ASSERT_TRUE(with_org && without_org);
    EXPECT_EQ(principal_of(*without_org), crypto::sha256_hex(R"({"authMethod":"claude.ai","email":"a@b","orgId":null})"));
    EXPECT_NE(principal_of(*with_org), principal_of(*without_org));
}

TEST(DiscoveryPartsTest, ClaudeAuthStatusTable) {
    const std::string sign_in(CLAUDE_NOT_SIGNED_IN);
    struct Case {
        const char* output;
        std::string error;
    };
    const Case cases[] = {
        {R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b"})", ""},
        {R"({"loggedIn":false})", sign_in},
        {R"({"loggedIn":"true","authMethod":"claude.ai","email":"a@b"})", sign_in},
        {R"({"loggedIn":true,"authMethod":"console","email":"a@b"})", std::string(CLAUDE_OTHER_SIGN_IN)},
        {R"({"loggedIn":true,"authMethod":"Claude.ai","email":"a@b"})", std::string(CLAUDE_OTHER_SIGN_IN)},
        {R"({"loggedIn":true,"authMethod":"claude.ai","email":""})", "Claude did not identify the signed-in account"},
        {R"({"loggedIn":true,"authMethod":"claude.ai","email":7})", "Claude did not identify the signed-in account"},
        {"Not logged in", "Claude authentication response is malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        auto identity = claude_identity(c.output);
        EXPECT_EQ(identity.has_value(), c.error.empty());
        if (!identity) EXPECT_EQ(identity.error(), c.error);
    }
    EXPECT_EQ(CLAUDE_CATALOG_REQUEST.size(), 93u);
}

TEST(DiscoveryPartsTest, ClaudeCatalogTable) {
    const std::string answer =
        R"({"type":"control_response","response":{"request_id":"talix_discovery","response":{"models":[{"resolvedModel":"b"},{"resolvedModel":"a","displayName":"A"},{"value":"x"},{"resolvedModel":"-bad"}]}}})";
    struct Case {
        const char* name;
        std::string output;
        std::string result;  // ids joined by ",", or the error
    };
    const Case cases[] = {
        {"answer", "{\"type\":\"system\"}\n" + answer + "\n", "b,a"},
        {"other request id ignored",
         R"({"type":"control_response","response":{"request_id":"other","response":{"models":[{"resolvedModel":"z"}]}}})", ""},
        {"no control response", "{\"type\":\"system\"}\n", ""},
        {"line not JSON after a good answer", answer + "\nnot json\n", "Claude catalog response is malformed"},
        {"models not an array",
         R"({"type":"control_response","response":{"request_id":"talix_discovery","response":{"models":{}}}})",
         "Claude catalog is unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto models = claude_catalog(c.output);
        std::string got;
        if (!models) {
            got = models.error();
        } else {
            for (const auto& m : *models) got += (got.empty() ? "" : ",") + m.model_id;
        }
        EXPECT_EQ(got, c.result);
    }
    auto labelled = claude_catalog(answer);
    ASSERT_TRUE(labelled);
    EXPECT_EQ((*labelled)[0].label, "b");
    EXPECT_EQ((*labelled)[1].label, "A");
}

TEST(DiscoveryPartsTest, SortAndDedupe) {
    std::vector<model_catalog::ProviderModel> models;
    for (const char* id : {"b", "a", "b", "a-1", "A"}) models.push_back(model_catalog::ProviderModel::discovered(id, id, "runtime"));
    models[2].label = "second b";
    sort_and_dedupe(models);
    std::vector<std::string> ids, labels;
    for (const auto& m : models) {
        ids.push_back(m.model_id);
        labels.push_back(m.label);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "a", "a-1", "b"}));
    EXPECT_EQ(labels.back(), "b");
}

using DiscoveryTest = test::StandinFixture;

TEST_F(DiscoveryTest, BothStandInsAreDiscovered) {
    set_mode("codex", "");
    set_mode("claude", "");
    auto codex = discover_checked("codex", nullptr);
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ(codex->provider_id, "codex-runtime");
    EXPECT_EQ(codex->label, "Codex");
    EXPECT_EQ(codex->status, "available");
    EXPECT_EQ(codex->message, DISCOVERED_MESSAGE);
    EXPECT_EQ(codex->model_source, "runtime");
    ASSERT_EQ(codex->models.size(), 2u);
    EXPECT_EQ(codex->models[0].model_id, "gpt-5.1-codex");
    EXPECT_EQ(codex->principal,
              principal_of(json::parse_strict(R"({"type":"chatgpt","email":"user@example.test","planType":"plus"})").value()));
    EXPECT_EQ(calls("codex"), "--version\nexec --help\nfull-argv\nprobe\napp-server\n");

    auto claude = discover_checked("claude-code", nullptr);
    ASSERT_TRUE(claude) << claude.error();
    EXPECT_EQ(claude->label, "Claude Code");
    ASSERT_EQ(claude->models.size(), 2u);
    EXPECT_EQ(claude->models[0].model_id, "claude-opus-4-1");
    EXPECT_EQ(claude->models[1].label, "Sonnet 4.5");
    EXPECT_EQ(claude->principal, principal_of(json::Value{
                                     {"authMethod", "claude.ai"}, {"email", "user@example.test"}, {"orgId", "org-1"}}));
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(DiscoveryTest, RefusalsLeaveNoPrivateFolder) {
    struct Case {
        const char* runtime;
        const char* codex_mode;
        const char* claude_mode;
        std::string error;
    };
    const Case cases[] = {
        {"Codex", "", "", "Unsupported inference runtime"},
        {"claude", "", "", "Unsupported inference runtime"},
        {"claude_code", "", "", "Unsupported inference runtime"},
        {"", "", "", "Unsupported inference runtime"},
        {"codex", "signed-out", "", std::string(CODEX_NOT_SIGNED_IN)},
        {"codex", "old-version", "", "Update Codex to use it with TALIX Core"},
        {"claude-code", "", "signed-out", std::string(CLAUDE_NOT_SIGNED_IN)},
        {"claude-code", "", "api-key", std::string(CLAUDE_API_KEY_SIGN_IN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.runtime) + " " + c.codex_mode + c.claude_mode);
        set_mode("codex", c.codex_mode);
        set_mode("claude", c.claude_mode);
        ::testing::internal::CaptureStderr();
        auto found = discover_checked(c.runtime, nullptr);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.error);
        EXPECT_EQ(leftovers(), 0);
    }
}

}  // namespace discovery_test
}  // namespace talix::ruvek::runtime_provider
