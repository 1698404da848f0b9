// The model catalog: labels, runtimes, the default model and policy, Grok ids
// from the CLI's output and the Codex catalog's ages.
#include "velmarr/backends/models.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talix::velmarr {
namespace models_test {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Each case starts with the Codex catalog as a process that never recorded
// one would see it: recorded long ago.
class ModelCatalog : public ::testing::Test {
protected:
    void SetUp() override { record_discovered_codex_models({}, steady_clock::now() - seconds(100000)); }
    void TearDown() override { SetUp(); }
};

TEST_F(ModelCatalog, LabelsComeFromTheTableNotTheId) {
    struct Case {
        std::string id;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"claude-opus-5", "Opus 5.5"},   {"claude-fable-5", "Fable 5.1"}, {"grok-4.6", "Grok 4.6"},
        {"Claude-Opus-5", "Claude-Opus-5"}, {"gpt-9", "gpt-9"},          {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(model_label(c.id), c.label);
    }
    EXPECT_EQ(default_model(), "claude-fable-5");
    EXPECT_EQ(default_model_policy(), "fixed");
}

TEST_F(ModelCatalog, RuntimeOfStaticIds) {
    struct Case {
        std::string id;
        std::optional<RuntimeKind> runtime;
    };
    const std::vector<Case> cases = {
        {"grok-4.5", RuntimeKind::GrokCli},      {"gpt-5.6-luna", RuntimeKind::Codex},
        {"claude-haiku-4-5", RuntimeKind::ClaudeCode}, {"claude-fable-5", RuntimeKind::ClaudeCode},
        {"claude-haiku-4-5-extra", std::nullopt}, {"GROK-4.5", std::nullopt},
        {"unknown", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(runtime_for_model(c.id), c.runtime);
    }
    ASSERT_EQ(static_models().size(), 9u);
    for (const VelmarrModel& model : static_models()) {
        SCOPED_TRACE(std::string(model.id));
        auto kind = runtime_for_model(model.id);
        ASSERT_TRUE(kind.has_value());
        EXPECT_EQ(runtime_id(*kind), model.runtime);
    }
}

TEST_F(ModelCatalog, CodexCatalogModelsAreKnownBelow1800Seconds) {
    const std::vector<DiscoveredModel> listed = {{"gpt-6-codex", "GPT-6 Codex"}};
    EXPECT_EQ(runtime_for_model("gpt-6-codex"), std::nullopt) << "before any recording";

    record_discovered_codex_models(listed, steady_clock::now() - seconds(1799));
    EXPECT_EQ(runtime_for_model("gpt-6-codex"), RuntimeKind::Codex);
    EXPECT_EQ(runtime_for_model("gpt-6-codex-mini"), std::nullopt);

    record_discovered_codex_models(listed, steady_clock::now() - seconds(1800));
    EXPECT_EQ(runtime_for_model("gpt-6-codex"), std::nullopt);

    record_discovered_codex_models(listed);
    EXPECT_TRUE(codex_catalog_younger_than(CODEX_CATALOG_REFRESH_AGE).has_value());
    record_discovered_codex_models(listed, steady_clock::now() - seconds(600));
    EXPECT_FALSE(codex_catalog_younger_than(CODEX_CATALOG_REFRESH_AGE).has_value());
    EXPECT_TRUE(codex_catalog_younger_than(CODEX_CATALOG_KNOWN_AGE).has_value());
}

TEST_F(ModelCatalog, GrokIdsAreWholeTokensInTableOrder) {
    struct Case {
        std::string name;
        std::string output;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"both, reversed", "Models: grok-4.5, grok-4.6\n", {"grok-4.6", "grok-4.5"}},
        {"in brackets", "[grok-4.6](default) (grok-4.5)", {"grok-4.6", "grok-4.5"}},
        {"glued to token characters", "grok-4.6-mini grok-4.5.1 xgrok-4.6 grok-4.5_b", {}},
        {"capitals", "GROK-4.6", {}},
        {"repeated", "grok-4.6 grok-4.6", {"grok-4.6"}},
        {"after non-ascii", "\u2022grok-4.5\u2022", {"grok-4.5"}},
        {"none", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_grok_models_output(c.output), c.ids);
    }
    remember_grok_model_ids({"grok-4.6"});
    EXPECT_EQ(grok_discovered_model_ids(), std::vector<std::string>{"grok-4.6"});
    remember_grok_model_ids(parse_grok_models_output("no models"));
    EXPECT_TRUE(grok_discovered_model_ids().empty());
}

TEST_F(ModelCatalog, ClaudeLabelsFollowTheFirstDiscoveredFamily) {
    json::Ordered models = static_model_objects();
    ASSERT_EQ(models.size(), 9u);
    // Keys in the order the interface reads them: id, label, role, runtime.
    EXPECT_EQ(models[0].dump(), R"({"id":"claude-fable-5","label":"Fable 5.1","role":"orchestration · judgment","runtime":"claude-code"})");

    apply_discovered_claude_labels(models, {{"CLAUDE-OPUS-5-20260101", "Opus (latest)"},
                                            {"claude-sonnet-5-a", "Sonnet A"},
                                            {"claude-sonnet-5-b", "Sonnet B"},
                                            {"gpt-5.6-ziz", "Ziz elsewhere"}});
    EXPECT_EQ(models[0]["label"], "Fable 5.1");
    EXPECT_EQ(models[1]["label"], "Opus (latest)");
    EXPECT_EQ(models[2]["label"], "Sonnet A");
    EXPECT_EQ(models[3]["label"], "Haiku 4.5");
    EXPECT_EQ(models[4]["label"], "GPT-5.6 Ziz") << "only Claude Code entries change";
}

TEST_F(ModelCatalog, DiscoveredCodexModelsAppendOncePerId) {
    json::Ordered models = static_model_objects();
    append_discovered_codex_models(models);
    EXPECT_EQ(models.size(), 9u) << "no recent catalog";

    record_discovered_codex_models({{"gpt-5.6-ziz", "Ziz again"}, {"gpt-7", "GPT-7"}, {"gpt-7", "GPT-7 twice"}});
    append_discovered_codex_models(models);
    ASSERT_EQ(models.size(), 10u);
    EXPECT_EQ(models[9].dump(),
              R"({"id":"gpt-7","label":"GPT-7","role":"discovered; suitability unverified","runtime":"codex"})");
    EXPECT_EQ(models[4]["label"], "GPT-5.6 Ziz");
}

}  // namespace models_test
}  // namespace talix::velmarr
