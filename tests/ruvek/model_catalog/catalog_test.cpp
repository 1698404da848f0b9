// The built-in catalog and the pure list operations: filters, defaults, the
// offline fallback, the low-cost pick, de-duplication and the selection
// check's sentences.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ruvek/model_catalog/catalog.h"
#include "ruvek/model_catalog/selection.h"

namespace talix::ruvek::model_catalog {
namespace catalog_test {

const std::vector<std::string> PROVIDERS = {"openai", "openrouter", "grok", "anthropic", "gemini"};

std::vector<std::string> ids(const std::vector<ProviderModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.model_id);
    return out;
}

ProviderModel model(std::string id, std::vector<std::string> modes, bool selectable = true) {
    ProviderModel m;
    m.model_id = std::move(id);
    m.label = m.model_id;
    m.supported_auth_modes = std::move(modes);
    m.selectable = selectable;
    return m;
}

TEST(StaticCatalog, EveryProviderHasOneDefaultPerMethodAndStaticEntries) {
    for (const auto& provider : PROVIDERS) {
        SCOPED_TRACE(provider);
        const auto all = static_provider_models(provider);
        ASSERT_FALSE(all.empty());
        std::set<std::string> seen;
        for (const auto& m : all) {
            EXPECT_TRUE(seen.insert(m.model_id).second) << "repeated " << m.model_id;
            EXPECT_FALSE(m.label.empty());
            EXPECT_EQ(m.source, "static");
            EXPECT_TRUE(m.selectable);
            EXPECT_TRUE(m.execution_ready);
            EXPECT_FALSE(m.discovered_at.has_value());
            EXPECT_FALSE(m.origin.has_value());
            for (const auto& mode : m.supported_auth_modes) EXPECT_TRUE(mode == "oauth" || mode == "api_key") << mode;
        }
        for (const char* mode : {"oauth", "api_key"}) {
            const auto offered = models_for_auth_mode(provider, mode);
            if (offered.empty()) continue;
            int defaults = 0;
            for (const auto& m : offered) defaults += m.is_default ? 1 : 0;
            EXPECT_EQ(defaults, 1) << mode;
        }
    }
    EXPECT_TRUE(static_provider_models("local").empty());
    EXPECT_TRUE(static_provider_models("OpenAI").empty());
    EXPECT_TRUE(static_provider_models("").empty());
}

TEST(StaticCatalog, FiltersByMethodInCatalogOrder) {
    const struct {
        std::string provider;
        std::string mode;
        std::vector<std::string> expected;
    } cases[] = {
        {"openai", "oauth", {"gpt-5.6-luna", "gpt-5.4-mini", "gpt-5-mini"}},
        {"openai", "api_key", {"gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano", "gpt-5-mini", "gpt-5-nano", "gpt-4.1-mini"}},
        {"openrouter", "oauth", {}},
        {"openrouter", "api_key",
         {"openai/gpt-5", "openai/gpt-4.1-mini", "anthropic/claude-sonnet-4", "google/gemini-2.5-flash"}},
        {"grok", "oauth", {"grok-4", "grok-3"}},
        {"anthropic", "api_key",
         {"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-7-sonnet-20250219",
          "claude-3-5-haiku-20241022"}},
        {"gemini", "oauth", {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.0-flash"}},
        {"openai", "runtime", {}},
        {"openai", "OAUTH", {}},
        {"nobody", "api_key", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + "/" + c.mode);
        EXPECT_EQ(ids(models_for_auth_mode(c.provider, c.mode)), c.expected);
        EXPECT_EQ(ids(models_for_auth_mode(static_provider_models(c.provider), c.mode)), c.expected);
    }
    // The OAuth default of ChatGPT sign-in.
    const auto oauth = models_for_auth_mode("openai", "oauth");
    ASSERT_FALSE(oauth.empty());
    EXPECT_TRUE(oauth.front().is_default);
}

TEST(StaticCatalog, ListFilterKeepsOrderAndAnyMode) {
    const std::vector<ProviderModel> list = {model("a", {"runtime"}), model("b", {"api_key", "runtime"}),
                                             model("c", {"api_key"}), model("d", {})};
    EXPECT_EQ(ids(models_for_auth_mode(list, "runtime")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids(models_for_auth_mode(list, "api_key")), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(models_for_auth_mode(list, "").empty());
    EXPECT_TRUE(models_for_auth_mode(std::vector<ProviderModel>{}, "api_key").empty());
}

TEST(Dedupe, KeepsTheFirstOfEachIdInOrder) {
    const struct {
        std::string name;
        std::vector<ProviderModel> input;
        std::vector<std::string> expected;
        std::vector<std::string> first_modes_of_a;
    } cases[] = {
        {"empty", {}, {}, {}},
        {"no repeats", {model("a", {"x"}), model("b", {"y"})}, {"a", "b"}, {"x"}},
        {"later repeat dropped", {model("a", {"x"}), model("b", {}), model("a", {"y"}), model("c", {})},
         {"a", "b", "c"}, {"x"}},
        {"case differs", {model("a", {"x"}), model("A", {})}, {"a", "A"}, {"x"}},
        {"blank ids repeat too", {model("", {}), model("a", {"x"}), model("", {})}, {"", "a"}, {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = dedupe_provider_models(c.input);
        EXPECT_EQ(ids(out), c.expected);
        for (const auto& m : out) {
            if (m.model_id == "a") {
                EXPECT_EQ(m.supported_auth_modes, c.first_modes_of_a);
            }
        }
    }
}

TEST(OfflineFallback, OAuthModelsFirstThenApiKeyModelsEachOnce) {
    const struct {
        std::string provider;
        std::vector<std::string> expected;
    } cases[] = {
        {"openai",
         {"gpt-5.6-luna", "gpt-5.4-mini", "gpt-5-mini", "gpt-5.4", "gpt-5.4-nano", "gpt-5-nano", "gpt-4.1-mini"}},
        {"grok", {"grok-4", "grok-3", "grok-3-mini"}},
        {"gemini", {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.0-flash", "gemini-2.5-flash-lite"}},
        {"openrouter",
         {"openai/gpt-5", "openai/gpt-4.1-mini", "anthropic/claude-sonnet-4", "google/gemini-2.5-flash"}},
        {"unknown", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        EXPECT_EQ(ids(offline_fallback_models(c.provider)), c.expected);
    }
}

TEST(EconomyModel, TakesTheFirstCheapModelTheMethodOffersElseTheTrimmedSelection) {
    const struct {
        std::string provider;
        std::string method;
        std::string selected;
        std::string expected;
    } cases[] = {
        {"grok", "api_key", "grok-4", "grok-3-mini"},
        {"grok", "oauth", "grok-4", "grok-3"},
        {"gemini", "api_key", "gemini-2.5-pro", "gemini-2.5-flash-lite"},
        {"gemini", "oauth", "gemini-2.5-pro", "gemini-2.5-flash"},
        {"anthropic", "api_key", "claude-opus-4-20250514", "claude-3-5-haiku-20241022"},
        {"anthropic", "oauth", "  claude-opus-4-20250514\n", "claude-opus-4-20250514"},
        {"openrouter", "api_key", "x-ai/grok-4", "openai/gpt-5"},
        {"openrouter", "oauth", " x-ai/grok-4 ", "x-ai/grok-4"},
        {"openai", "api_key", "gpt-5.4", "gpt-5.4-nano"},
        {"openai", "oauth", "gpt-5.6-luna", "gpt-5.4-mini"},
        {"openai", "runtime", "\tgpt-5.4\t", "gpt-5.4"},
        {"local", "local", " tiny ", "tiny"},
        {"unknown", "api_key", "  ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + "/" + c.method + "/" + c.selected);
        EXPECT_EQ(economy_model(c.provider, c.method, c.selected), c.expected);
    }
}

TEST(ValidateModelSelection, AcceptsListedSelectableModelsOfTheMethodOrCustomWithTheFlag) {
    types::RuvekProviderState state;
    state.provider = "openai";
    state.method = "api_key";
    const std::vector<ProviderModel> list = {model("gpt-5.4", {"api_key"}), model("gpt-5.6-luna", {"oauth"}),
                                             model("hidden", {"api_key"}, false)};
    const std::string not_available_tail =
        " is not available for openai with api_key authentication. Choose a listed model, or enable Advanced "
        "custom model ID to save an unlisted model.";
    const struct {
        std::string name;
        std::string model;
        bool allow_custom;
        std::string expected;  // empty: accepted
    } cases[] = {
        {"listed", "gpt-5.4", false, ""},
        {"listed with white space", "  gpt-5.4\n", false, ""},
        {"blank", "   ", true, "Choose a Ruvek model before saving."},
        {"empty", "", false, "Choose a Ruvek model before saving."},
        {"other method", "gpt-5.6-luna", false, "'gpt-5.6-luna'" + not_available_tail},
        {"not selectable", "hidden", false, "'hidden'" + not_available_tail},
        {"case differs", "GPT-5.4", false, "'GPT-5.4'" + not_available_tail},
        {"unlisted, trimmed in the sentence", " my-model ", false, "'my-model'" + not_available_tail},
        {"unlisted with the flag", "my-model", true, ""},
        {"other method with the flag", "gpt-5.6-luna", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = validate_model_selection(state, list, c.model, c.allow_custom);
        if (c.expected.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.expected);
        }
    }
    state.provider = "grok";
    state.method = "oauth";
    const auto refused = validate_model_selection(state, {}, "grok-4", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "'grok-4' is not available for grok with oauth authentication. Choose a listed model, or enable "
              "Advanced custom model ID to save an unlisted model.");
}

// The settings start on an OpenRouter id; a verified OpenAI key used to
// send it unchanged on the OpenAI route.
TEST(ModelCatalog, AnotherRoutesBuiltInModelIsReplacedByTheRoutesOwnAndACustomIdIsKept) {
    struct Case {
        const char* name;
        const char* provider;
        const char* method;
        const char* model;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the starting default on OpenAI", "openai", "api_key", "openai/gpt-4.1-mini", "gpt-5.4"},
        {"an OpenAI id on Anthropic", "anthropic", "api_key", "gpt-5.4-mini",
         models_for_auth_mode("anthropic", "api_key").front().model_id},
        {"an API-key-only id on a sign-in route", "openai", "oauth", "gpt-5.4", "gpt-5.6-luna"},
        {"the default on OpenRouter, where it is offered", "openrouter", "api_key", "openai/gpt-4.1-mini", std::nullopt},
        {"an offered model", "openai", "api_key", "gpt-5.4-mini", std::nullopt},
        {"a custom id saved on purpose", "openai", "api_key", "ft:gpt-5.4:acme", std::nullopt},
        {"a route with nothing offered", "local", "local", "openai/gpt-4.1-mini", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        types::RuvekProviderState state;
        state.configured = true;
        state.provider = c.provider;
        state.method = c.method;
        state.status = "verified";
        state.assistant_available = true;
        const auto listed = models_for_auth_mode(c.provider, c.method);
        EXPECT_EQ(route_model_replacement(state, listed, c.model), c.expected);
    }
}

// Regression: an OpenAI-compatible endpoint whose catalog listed one model
// was verified with that model, and the picker then switched the chat to
// "gpt-5.4" from the built-in list, "the model the provider check uses".
TEST(ModelCatalog, TheModelTheProviderCheckProvedComesBeforeTheBuiltInList) {
    types::RuvekProviderState state;
    state.configured = true;
    state.provider = "openai";
    state.method = "api_key";
    state.status = "verified";
    state.assistant_available = true;
    auto listed = models_for_auth_mode("openai", "api_key");
    ProviderModel discovered = ProviderModel::discovered("gpt-journey-tiny", "gpt-journey-tiny", "api_key");
    discovered.source = SOURCE_CACHE;
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        std::string expected;
        bool proven;
    };
    const std::vector<Case> cases = {
        {"proven by the check's test prompt", std::string(ORIGIN_PROVIDER_CHECK), "gpt-journey-tiny", true},
        {"merely listed by the catalog", std::nullopt, "gpt-5.4", false},
        {"listed by another origin", std::string("Codex tool cache"), "gpt-5.4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto models = listed;
        ProviderModel entry = discovered;
        entry.origin = c.origin;
        models.push_back(entry);
        EXPECT_EQ(route_model_replacement(state, models, "openai/gpt-4.1-mini"), c.expected);
        EXPECT_EQ(proven_by_provider_check(entry), c.proven);
    }
}

// A model server answers only for what it lists: on its route any unlisted
// name is replaced (the model its check ran on first, else its first listed),
// and on a provider's route a model of the server last in use is too, while a
// custom id of no source stays. Regression: a server's model name kept after
// a Disconnect went to the OpenAI key that served next, and a name of another
// server stayed on this one.
TEST(ModelCatalog, AServersUnlistedModelAndAModelOfAServerNoLongerInUseAreReplaced) {
    const auto server_model = [](const char* id, bool proven) {
        ProviderModel m = ProviderModel::discovered(id, id, "api_key");
        m.source = SOURCE_CACHE;
        if (proven) m.origin = std::string(ORIGIN_PROVIDER_CHECK);
        return m;
    };
    struct Case {
        const char* name;
        const char* provider;
        std::vector<ProviderModel> listed;
        const char* model;
        std::vector<std::string> other_sources;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"another server's model on a server", "openai_compatible",
         {server_model("qwen2.5:7b", false), server_model("llama3.2:1b", true)}, "llama3.1:8b", {}, "llama3.2:1b"},
        {"an unlisted name on a server never checked with it", "openai_compatible", {server_model("qwen2.5:7b", false)},
         "mistral:7b", {}, "qwen2.5:7b"},
        {"a listed model on a server", "openai_compatible", {server_model("qwen2.5:7b", true)}, "qwen2.5:7b", {},
         std::nullopt},
        {"a server listing nothing", "openai_compatible", {}, "mistral:7b", {}, std::nullopt},
        {"the last server's model on OpenAI", "openai", models_for_auth_mode("openai", "api_key"), "qwen2.5:0.5b",
         {"qwen2.5:0.5b"}, "gpt-5.4"},
        {"a custom id of no source on OpenAI", "openai", models_for_auth_mode("openai", "api_key"), "ft:gpt-5.4:acme",
         {"qwen2.5:0.5b"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        types::RuvekProviderState state;
        state.configured = true;
        state.provider = c.provider;
        state.method = "api_key";
        state.status = "verified";
        state.assistant_available = true;
        EXPECT_EQ(route_model_replacement(state, c.listed, c.model, c.other_sources), c.expected);
    }
}

}  // namespace catalog_test
}  // namespace talix::ruvek::model_catalog
