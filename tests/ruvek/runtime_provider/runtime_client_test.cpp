#include "ruvek/runtime_provider/runtime_client.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "accounts/account_authority.h"
#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/guarded_codex.h"
#include "ruvek/runtime_provider/inference.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "ruvek/runtime_provider/workspace_fixture.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "ruvek/runtime_provider/private_dirs.h"

namespace talix::ruvek::runtime_provider {
namespace runtime_client_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RuntimeClientTest = test::RuntimeWorkspaceTest;
using test::CODEX_ACCOUNT;

TEST_F(RuntimeClientTest, SnapshotFormsAndBindingsAreCheckedFirst) {
    struct Case {
        const char* provider;
        std::optional<std::string> binding;
        std::string error;
    };
    const std::string claude_snapshot =
        R"({"account_ref":"account.7","authority_revision":1,"runtime_id":"claude-code","principal":"p","binding_revision":"r","selection_required":true})";
    const Case cases[] = {
        {"codex-runtime", std::nullopt, "Runtime account binding is missing"},
        {"codex-runtime", "{}", "Runtime account binding is malformed"},
        {"codex-runtime", claude_snapshot, "Runtime provider binding does not match"},
        {"openai", claude_snapshot, "Runtime provider binding does not match"},
        {"claude-code-runtime", claude_snapshot, "Runtime request cancelled because the active account changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto client = RuntimeProviderClient::from_snapshot(c.provider, c.binding);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), c.error);
    }
}

TEST_F(RuntimeClientTest, CurrencyRules) {
    const std::string principal = principal_of(CODEX_ACCOUNT);
    const RuntimeSnapshot base = choose("codex", principal);
    auto text = [](const RuntimeSnapshot& s) { return to_text(to_json(s)); };
    ASSERT_TRUE(RuntimeProviderClient::from_snapshot("codex-runtime", text(base)));
    struct Case {
        const char* name;
        std::function<void(RuntimeSnapshot&)> snapshot;
        std::function<void()> change;
        std::string error;
    };
    const Case cases[] = {
        {"older authority revision", [](RuntimeSnapshot& s) { --s.authority_revision; }, nullptr,
         "Runtime request cancelled because the active account changed"},
        {"another binding revision", [](RuntimeSnapshot& s) { s.binding_revision = "other"; }, nullptr,
         "Runtime request cancelled because its binding changed"},
        {"core choice moved to Claude Code", nullptr,
         [&] { ASSERT_TRUE(db().execute("UPDATE core_runtime_selection SET runtime_id='claude-code'")); },
         "Core runtime selection changed; request cancelled"},
        {"a named runtime ignores the core choice", [](RuntimeSnapshot& s) { s.selection_required = false; }, nullptr, ""},
        {"core choice cleared", nullptr, [&] { ASSERT_TRUE(db().execute("DELETE FROM core_runtime_selection")); },
         "Core runtime selection changed; request cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeSnapshot s = choose("codex", principal);
        if (c.change) c.change();
        if (c.snapshot) c.snapshot(s);
        auto client = RuntimeProviderClient::from_snapshot("codex-runtime", text(s));
        EXPECT_EQ(client.has_value(), c.error.empty());
        if (!client) EXPECT_EQ(client.error(), c.error);
    }
    {
        SCOPED_TRACE("the tool signed in as someone else");
        RuntimeSnapshot s = choose("codex", principal);
        s.selection_required = false;
        auto client = RuntimeProviderClient::from_snapshot("codex-runtime", text(s));
        ASSERT_TRUE(client);
        choose("codex", std::string(64, 'f'));
        EXPECT_EQ((*client)->check().error(), "Runtime request cancelled because its binding changed");
    }
    {
        SCOPED_TRACE("another account signed in");
        RuntimeSnapshot s = choose("codex", principal);
        auto client = RuntimeProviderClient::from_snapshot("codex-runtime", text(s));
        ASSERT_TRUE(client);
        sign_in(8);
        EXPECT_EQ((*client)->check().error(), "Runtime request cancelled because the active account changed");
    }
}

TEST_F(RuntimeClientTest, CompleteAnswersThroughEachStandIn) {
    for (const char* runtime : {"codex", "claude-code"}) {
        SCOPED_TRACE(runtime);
        const std::string principal =
            std::string_view(runtime) == "codex"
                ? principal_of(CODEX_ACCOUNT)
                : principal_of(json::Value{{"authMethod", "claude.ai"}, {"email", "user@example.test"}, {"orgId", "org-1"}});
        const auto snapshot = choose(runtime, principal);
        auto client = RuntimeProviderClient::from_snapshot(provider_id(runtime).value(), to_text(to_json(snapshot)));
        ASSERT_TRUE(client) << client.error();
        const std::string model = std::string_view(runtime) == "codex" ? "gpt-5.1-codex" : "claude-sonnet-4-5";
        ::testing::internal::CaptureStderr();
        auto answer = (*client)->complete(request(model), 20s, nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer) << answer.error() << "\n" << err;
        EXPECT_EQ(answer->content, "TALIX runtime ready.");
        EXPECT_EQ(answer->model, model);
        EXPECT_TRUE(answer->tool_calls.empty());
        EXPECT_EQ(leftovers(), 0);
        auto other = (*client)->complete(request("not-listed"), 20s, nullptr);
        EXPECT_EQ(other.error(), "The requested model is no longer in the runtime catalog");
        auto cased = (*client)->complete(request(std::string_view(runtime) == "codex" ? "GPT-5.1-codex" : "Claude-sonnet-4-5"),
                                         20s, nullptr);
        EXPECT_EQ(cased.error(), "The requested model is no longer in the runtime catalog");
    }
    auto user_auth = test::read_text_file(m_dir->path() / "home/.codex/auth.json");
    EXPECT_EQ(user_auth.value_or(""), "{\"tokens\":\"user\"}");
}

TEST_F(RuntimeClientTest, InferenceRefusalsFromTheStandIn) {
    const auto snapshot = choose("codex", principal_of(CODEX_ACCOUNT));
    auto client = RuntimeProviderClient::from_snapshot("codex-runtime", to_text(to_json(snapshot)));
    ASSERT_TRUE(client);
    struct Case {
        const char* mode;
        std::string error;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"tool-run", "Runtime attempted an executable tool", 20000ms},
        {"flood", "Runtime output exceeded its limit", 20000ms},
        {"slow", std::string(RUN_TIMED_OUT), 1500ms},
        {"grandchild", "", 20000ms},
        {"ignores-stdin", "", 20000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode("codex", c.mode);
        ::testing::internal::CaptureStderr();
        auto answer = (*client)->complete(request("gpt-5.1-codex"), c.limit, nullptr);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.has_value(), c.error.empty());
        if (!answer) EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(leftovers(), 0);
    }
}

TEST_F(RuntimeClientTest, FencesDuringInference) {
    const auto snapshot = choose("codex", principal_of(CODEX_ACCOUNT));
    auto client = RuntimeProviderClient::from_snapshot("codex-runtime", to_text(to_json(snapshot)));
    ASSERT_TRUE(client);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string error;
    };
    const Case cases[] = {
        {"a second choice", [&] { ASSERT_TRUE(db().execute("UPDATE core_runtime_selection SET runtime_id='claude-code'")); },
         "Core runtime selection changed; request cancelled"},
        {"an account switch", [&] { sign_in(8); }, "Runtime request cancelled because the active account changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_mode("codex", "slow");
        // The change happens once the tool is running: the caller's check
        // makes it when the stand-in has logged its inference call.
        bool changed = false;
        auto answer = (*client)->complete(request("gpt-5.1-codex"), 20s, [&]() -> Result<void> {
            if (!changed && calls("codex").find("exec\n") != std::string::npos && calls("codex").find("mcp") != std::string::npos &&
                calls("codex").rfind("exec\n") > calls("codex").rfind("mcp")) {
                changed = true;
                c.change();
            }
            return {};
        });
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_TRUE(changed);
        EXPECT_EQ(leftovers(), 0);
        sign_in(7);
        choose("codex", principal_of(CODEX_ACCOUNT));
    }
}

TEST_F(RuntimeClientTest, CallerCheckAfterTheAnswerDropsIt) {
    const auto snapshot = choose("claude-code", principal_of(json::Value{
                                                    {"authMethod", "claude.ai"}, {"email", "user@example.test"}, {"orgId", "org-1"}}));
    auto client = RuntimeProviderClient::from_snapshot("claude-code-runtime", to_text(to_json(snapshot)));
    ASSERT_TRUE(client);
    auto answer = (*client)->complete(request("claude-sonnet-4-5"), 20s, [&]() -> Result<void> {
        // Refuses once the second discovery has asked the tool again.
        const std::string log = calls("claude");
        if (log.find("inference\n") != std::string::npos && log.rfind("catalog") > log.find("inference"))
            return fail("Local control client disconnected; provider choice cancelled");
        return {};
    });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Local control client disconnected; provider choice cancelled");
}

TEST_F(RuntimeClientTest, PrivateCatalogTakesTheFirstEntryWithDirectSettings) {
    auto dir = PrivateDirectory::create();
    ASSERT_TRUE(dir);
    ASSERT_TRUE(prepare_codex_inference_catalog(dir->path(), "gpt-5.1-codex"));
    auto text = test::read_text_file(dir->path() / "runtime-model.json");
    ASSERT_TRUE(text);
    auto catalog = json::parse_strict(*text).value();
    ASSERT_EQ(catalog["models"].size(), 1u);
    const auto& model = catalog["models"][0];
    EXPECT_EQ(model["tool_mode"], "direct");
    EXPECT_EQ(model["display_name"], "GPT-5.1 Codex");
    EXPECT_TRUE(model["apply_patch_tool_type"].is_null());
    EXPECT_EQ(model["experimental_supported_tools"], json::Value::array());
    EXPECT_EQ(model["supports_search_tool"], false);
    struct Case {
        const char* name;
        std::string cache;
        const char* model;
        std::string error;
    };
    const Case cases[] = {
        {"missing model", R"({"models":[{"slug":"a"}]})", "b", "Selected model has no current Codex metadata; refresh discovery"},
        {"non-string slug", R"({"models":[{"slug":7}]})", "7", "Selected model has no current Codex metadata; refresh discovery"},
        {"not JSON", "{", "a", "Codex model metadata is malformed"},
        {"exactly 4 MiB", R"({"models":[{"slug":"a"}]})" + std::string(4194304 - 25, ' '), "a", ""},
        {"4 MiB + 1", R"({"models":[{"slug":"a"}]})" + std::string(4194305 - 25, ' '), "a", "Codex model metadata exceeds its limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_dir->write_file("home/.codex/models_cache.json", c.cache));
        auto prepared = prepare_codex_inference_catalog(dir->path(), c.model);
        EXPECT_EQ(prepared.has_value(), c.error.empty());
        if (!prepared) EXPECT_EQ(prepared.error(), c.error);
    }
    fs::remove(m_dir->path() / "home/.codex/models_cache.json");
    EXPECT_EQ(prepare_codex_inference_catalog(dir->path(), "a").error(),
              "Codex model metadata is unavailable; refresh runtime discovery");
}

TEST_F(RuntimeClientTest, InferRefusesBadModelsAndRuntimesBeforeAnyFolder) {
    auto bad_model = infer("codex", request("-x"), 5s, nullptr);
    EXPECT_EQ(bad_model.error(), "Invalid runtime model ID");
    auto bad_runtime = infer("gemini", request("m"), 5s, nullptr);
    EXPECT_EQ(bad_runtime.error(), "Unsupported inference runtime");
    EXPECT_EQ(leftovers(), 0);
}

}  // namespace runtime_client_test
}  // namespace talix::ruvek::runtime_provider
