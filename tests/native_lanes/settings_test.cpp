// The lane settings store: the schema and its route migration on a database
// made before routes existed (written by the sqlite3 tool), the provider
// and route normalisation, the default read, and the save's refusals and
// stored rows in a real workspace.
#include "native_lanes/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lane_fixture.h"
#include "native_lanes/provider_state.h"
#include "native_lanes/schema.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::native_lanes {
namespace settings_test {

using test::LaneWorkspace;

TEST(LaneSchema, APreRouteDatabaseGainsTheRouteColumnWithItsRowsMapped) {
    auto dir = talix::test::TempDir::create("talix-lane-schema");
    ASSERT_TRUE(dir) << dir.error();
    const std::string path = (dir->path() / "talix.db").string();
    const std::string script =
        "CREATE TABLE native_lane_settings (owner_account_ref TEXT NOT NULL, lane TEXT NOT NULL CHECK (lane IN "
        "('node', 'zurirorer')), provider_id TEXT NOT NULL, model_id TEXT NOT NULL, updated_at TEXT NOT NULL, "
        "PRIMARY KEY (owner_account_ref, lane));"
        "INSERT INTO native_lane_settings VALUES ('account.1', 'node', 'inherit', '', 't1');"
        "INSERT INTO native_lane_settings VALUES ('account.1', 'zurirorer', 'codex-runtime', 'gpt-5', 't2');"
        "INSERT INTO native_lane_settings VALUES ('account.2', 'node', 'openai', 'gpt-5', 't3');"
        "INSERT INTO native_lane_settings VALUES ('account.2', 'zurirorer', 'claude-code-runtime', 'opus', 't4');";
    ASSERT_EQ(std::system(("sqlite3 '" + path + "' \"" + script + "\"").c_str()), 0);

    auto db = storage::Connection::open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(initialize_schema(*db));
    auto version = [&] {
        return db->query_one("PRAGMA schema_version", [](const storage::Statement& r) { return r.column_int64(0); })
            .value()
            .value();
    };
    const auto after_first = version();
    auto second = initialize_schema(*db);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(version(), after_first) << "a second run changed the schema";

    auto last_column = db->query_all("SELECT name FROM pragma_table_info('native_lane_settings') ORDER BY cid",
                                     [](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(last_column);
    EXPECT_EQ(last_column->back(), "route_kind");
    auto routes = db->query_all(
        "SELECT owner_account_ref || '/' || lane || '=' || route_kind FROM native_lane_settings ORDER BY 1",
        [](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(routes);
    EXPECT_EQ(*routes, (std::vector<std::string>{"account.1/node=follow_core", "account.1/zurirorer=runtime",
                                                 "account.2/node=", "account.2/zurirorer=runtime"}));
    EXPECT_TRUE(db->query_one("SELECT 1 FROM sqlite_master WHERE name = 'native_lane_execution_checks'",
                              [](const storage::Statement&) { return true; })
                    .value()
                    .has_value());
}

TEST(LaneNormalisation, ProvidersAndRoutesNormaliseOrAreRefusedWithTheirSentences) {
    struct ProviderCase {
        const char* raw;
        const char* expected;  // nullptr: refused
    };
    const ProviderCase providers[] = {
        {"", "inherit"},           {" INHERIT ", "inherit"}, {"Inherit", "inherit"},
        {"OpenAI", "openai"},      {"Grok / xAI", "grok"},   {"OpenRouter", "openrouter"},
        {"codex-runtime", "codex-runtime"},                  {"claude-code-runtime", "claude-code-runtime"},
        {"anthropic", nullptr},    {"Codex-Runtime", nullptr}, {"inherits", nullptr},
    };
    for (const auto& c : providers) {
        SCOPED_TRACE(c.raw);
        const auto got = normalize_provider_id(c.raw);
        if (c.expected) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.expected);
        } else {
            ASSERT_FALSE(got);
            const std::string trimmed = std::string(c.raw);
            EXPECT_EQ(got.error(), trimmed +
                                       " is not an execution provider for TALIX Node or Zurirorer. Choose inherit, "
                                       "OpenAI, OpenRouter, or Grok / xAI.");
        }
    }

    struct RouteCase {
        const char* provider;
        std::optional<std::string> requested;
        const char* expected;  // nullptr: refused naming `named`
        const char* named;
    };
    const RouteCase routes[] = {
        {"inherit", "api_key", "follow_core", nullptr},
        {"codex-runtime", "api_key", "runtime", nullptr},
        {"claude-code-runtime", std::nullopt, "runtime", nullptr},
        {"openai", std::nullopt, "", nullptr},
        {"openai", "  ", "", nullptr},
        {"openai", " oauth ", "oauth", nullptr},
        {"grok", "api_key", "api_key", nullptr},
        {"openai", "runtime", nullptr, "runtime"},
        {"openai", "OAuth", nullptr, "OAuth"},
        {"openrouter", "follow_core", nullptr, "follow_core"},
    };
    for (const auto& c : routes) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.requested.value_or("<none>"));
        const auto got = normalize_route_kind(c.provider, c.requested);
        if (c.expected) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), std::string(c.named) +
                                       " is not a route for TALIX Node or Zurirorer. Choose Follow TALIX Core, Local "
                                       "runtime, Provider sign-in, or API key.");
        }
    }
}

TEST(LaneUpdateRecord, MissingKeysAreNamedInOrderAndARepeatedKeyIsRefused) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({})", "missing field `lane`"},
        {R"({"modelId":"m"})", "missing field `lane`"},
        {R"({"lane":"node"})", "missing field `providerId`"},
        {R"({"lane":"node","providerId":"openai"})", "missing field `modelId`"},
        {R"({"lane":"node","lane":"node","providerId":"openai","modelId":"m"})", "duplicate field `lane`"},
        {R"(["node","openai"])", "invalid length 2"},
        {R"(["node","openai","m",null,false,1])", "trailing characters"},
        {R"({"lane":"Node","providerId":"openai","modelId":"m"})", "unknown variant `Node`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = dispatcher::read_text<NativeLaneSettingsUpdate>(c.text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
    const auto array = dispatcher::read_text<NativeLaneSettingsUpdate>(R"(["zurirorer","openai","m",null,true])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->lane, NativeLane::zurirorer);
    EXPECT_FALSE(array->route_kind);
    EXPECT_TRUE(array->allow_custom_model);
}

class LaneSettings : public LaneWorkspace {};

TEST_F(LaneSettings, AnUnsavedLaneReadsItsDefaultsWithoutWritingAndADamagedRouteReadsEmpty) {
    auto database = db();
    const auto first = read_lane_settings(database, test::OWNER, NativeLane::zurirorer);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->provider_id, "inherit");
    EXPECT_EQ(first->model_id, "");
    EXPECT_EQ(first->route_kind, "follow_core");
    EXPECT_EQ(first->updated_at.size(), std::string("2026-01-01T00:00:00.000Z").size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_settings"), 0);

    exec("INSERT INTO native_lane_settings (owner_account_ref, lane, provider_id, model_id, updated_at, route_kind) "
         "VALUES ('account.7', 'node', 'openai', 'gpt-5', 't', 'runtime')");
    const auto damaged = read_lane_settings(database, test::OWNER, NativeLane::node);
    ASSERT_TRUE(damaged) << damaged.error();
    EXPECT_EQ(damaged->route_kind, "");
    EXPECT_EQ(damaged->updated_at, "t");

    const auto bad_owner = read_lane_settings(database, "account.07", NativeLane::node);
    ASSERT_FALSE(bad_owner);
    EXPECT_TRUE(bad_owner.error().starts_with("Unable to read TALIX Node settings: ")) << bad_owner.error();
}

TEST_F(LaneSettings, SavesStoreTheNormalisedRouteOrAreRefusedWritingNothing) {
    // A verified OpenAI API key in the vault; nothing else is connected.
    add_vault_entry("e-key", "openai", "openai", "api_key", "active", "verified");
    struct Case {
        const char* name;
        NativeLaneSettingsUpdate update;
        const char* provider;  // nullptr: refused with `error`
        const char* route;
        const char* model;
        const char* error;
    };
    const Case cases[] = {
        {"blank provider is a core override", {NativeLane::node, " ", " my-model ", "api_key", false}, "inherit",
         "follow_core", "my-model", nullptr},
        {"inherit in capitals", {NativeLane::zurirorer, "INHERIT", "", std::nullopt, false}, "inherit", "follow_core",
         "", nullptr},
        {"unconnected provider with a model is stored unchecked",
         {NativeLane::zurirorer, "Grok / xAI", "grok-4", "oauth", false}, "grok", "oauth", "grok-4", nullptr},
        {"route absent stores the empty route", {NativeLane::node, "grok", "grok-4", std::nullopt, false}, "grok", "",
         "grok-4", nullptr},
        {"unconnected provider without a model",
         {NativeLane::zurirorer, "openai", "  ", "oauth", false}, nullptr, nullptr, nullptr,
         "Choose a OpenAI model before pinning Zurirorer."},
        {"runtime route for openai", {NativeLane::node, "openai", "gpt-5", "runtime", false}, nullptr, nullptr, nullptr,
         "runtime is not a route for TALIX Node or Zurirorer. Choose Follow TALIX Core, Local runtime, Provider "
         "sign-in, or API key."},
        {"not an execution provider", {NativeLane::node, "anthropic", "claude", std::nullopt, false}, nullptr, nullptr,
         nullptr,
         "anthropic is not an execution provider for TALIX Node or Zurirorer. Choose inherit, OpenAI, OpenRouter, or "
         "Grok / xAI."},
        {"verified provider, model off the catalog",
         {NativeLane::node, "openai", "my-private-model", "api_key", false}, nullptr, nullptr, nullptr,
         "'my-private-model' is not available for openai with api_key authentication. Choose a listed model, or "
         "enable Advanced custom model ID to save an unlisted model."},
        {"verified provider, custom model allowed",
         {NativeLane::node, "openai", "my-private-model", "api_key", true}, "openai", "api_key", "my-private-model",
         nullptr},
        {"verified provider, blank model",
         {NativeLane::zurirorer, "openai", "", "api_key", true}, nullptr, nullptr, nullptr,
         "Choose a Ruvek model before saving."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM native_lane_settings");
        auto database = db();
        const auto saved = save_lane_settings(database, test::OWNER, c.update);
        if (c.provider) {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(saved->provider_id, c.provider);
            EXPECT_EQ(saved->route_kind, c.route);
            EXPECT_EQ(saved->model_id, c.model);
            EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_settings"), 1);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), c.error);
            EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_settings"), 0);
        }
    }
}

// Regression: the lanes' sentences named an API-key provider by its stored
// id ("configured on openai · gpt-5.4", "API key · openai · gpt-5.4").
TEST(LaneProviderNames, SentencesNameAProviderAsThePageDoes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"openai", "OpenAI"},         {"grok", "Grok / xAI"},          {"openrouter", "OpenRouter"},
        {"codex-runtime", "Codex"},   {"claude-code-runtime", "Claude Code"}, {"anthropic", "Anthropic"},
        {"gemini", "Google Gemini"},  {"Work key", "Work key"},        {"", ""},
    };
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(provider_display_name(stored), shown);
    }
}

}  // namespace settings_test
}  // namespace talix::native_lanes
