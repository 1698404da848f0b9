// The delegate projection and adaptive model selection as decision tables
// over given availability and usage rows, and the probe cache under a burst
// of callers with a stand-in tool that counts its probes.
#include "velmarr/routing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/scoped_env.h"
#include "velmarr/runtime/runtime_fixture.h"

namespace talix::velmarr {
namespace {

ModelUsage row(std::string runtime, std::uint8_t remaining, std::optional<std::string> model = std::nullopt) {
    ModelUsage usage;
    usage.runtime = std::move(runtime);
    usage.model_id = std::move(model);
    usage.remaining_percent = remaining;
    usage.used_percent = static_cast<std::uint8_t>(100 - remaining);
    usage.window_label = "5-hour";
    return usage;
}

const std::string NONE_READY =
    "No execution runtime is ready. Delegate remains available, but no lane can be assigned until a runtime connects.";
const std::string FABLE_LEADS =
    "Fable orchestrates and reviews; Ziz is the preferred heavy-coding seat when the current harness can select it.";

TEST(DelegateProjection, RoutingSummaryFollowsAvailabilityReservesAndTheSeat) {
    struct Case {
        const char* name;
        RuntimeAvailability available;
        std::vector<ModelUsage> rows;
        std::string seated;
        std::string summary;
    };
    const Case cases[] = {
        {"only grok", {false, false, true}, {}, "claude-fable-5", NONE_READY},
        {"only claude", {true, false, false}, {}, "claude-fable-5",
         "Claude Code only: keep orchestration, bounded worker lanes, and review distinct inside the available Claude "
         "harness."},
        {"only codex", {false, true, true}, {}, "gpt-5.6-ziz",
         "Codex only: keep orchestration, bounded worker lanes, and review distinct inside the available Codex "
         "harness."},
        {"both low", {true, true, false}, {row("claude-code", 5), row("codex", 0)}, "claude-fable-5",
         "Both runtime reserves are protected at 5% remaining or less. Work solo unless the user explicitly "
         "authorizes reserve usage."},
        {"claude at 5% is low", {true, true, false}, {row("claude-code", 5), row("codex", 50)}, "claude-fable-5",
         "Codex primary: Claude Code is in protected reserve. Use Ziz for orchestration and heavy coding; consume "
         "Claude only with explicit user intent."},
        {"claude at 6% is not", {true, true, false}, {row("claude-code", 6)}, "claude-fable-5", FABLE_LEADS},
        {"codex low", {true, true, false}, {row("codex", 3)}, "gpt-5.6-ziz",
         "Claude primary: Codex is in protected reserve. Keep Fable in orchestration and use Opus for heavy coding "
         "when available; consume GPT only with explicit user intent."},
        {"fable low, fable seated", {true, true, false}, {row("claude-code", 50), row("claude-code", 4, "claude-fable-5")},
         "claude-fable-5", "Fable is in protected reserve. Use Ziz for orchestration and heavy coding; consume Fable "
                           "only with explicit user intent."},
        {"fable low, codex seated", {true, true, false}, {row("claude-code", 50), row("claude-code", 4, "claude-fable-5")},
         "gpt-5.6-ziz",
         "Ziz handles heavy coding; Fable is protected, so use another distinct reviewer or explicit self-review "
         "unless the user authorizes Fable."},
        {"codex seated", {true, true, false}, {}, "gpt-5.6-luna",
         "Ziz handles heavy coding; Fable is the preferred independent judge for consequential work when the current "
         "harness can select it."},
        {"other seat", {true, true, false}, {}, "claude-opus-5",
         "Use the seated model as orchestrator, the highest-headroom capable coder for implementation, and the "
         "strongest available distinct reviewer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto projection =
            project_delegate(c.available, CachedUsage{c.rows, 1000}, true, c.seated, 1000);
        EXPECT_EQ(projection.status.routing_summary, c.summary);
    }
}

TEST(DelegateProjection, CountsListsAndQuotaLines) {
    const auto only_grok = project_delegate({false, false, true}, std::nullopt, false, "claude-fable-5", 5000);
    EXPECT_EQ(delegate_status_json(only_grok.status).dump(),
              R"({"enabled":false,"readyRuntimeCount":1,"routingSummary":")" + NONE_READY + R"("})");
    EXPECT_EQ(only_grok.connected_runtimes, std::vector<std::string>{"grok-cli"});
    EXPECT_EQ(only_grok.usage_summary, (std::vector<std::string>{"Claude Code: NOT REPORTED", "Codex: NOT REPORTED",
                                                                 "Grok CLI: NOT REPORTED"}));

    // Rows that all carry model ids still give the runtime a figure; a cache
    // stamped after the clock reads 0 seconds.
    const auto both = project_delegate({true, true, false},
                                       CachedUsage{{row("codex", 30, "gpt-5.6-ziz"), row("codex", 20, "gpt-5.6-luna")},
                                                   9000},
                                       true, "claude-fable-5", 4000);
    EXPECT_EQ(both.status.ready_runtime_count, 2u);
    EXPECT_EQ(both.connected_runtimes, (std::vector<std::string>{"claude-code", "codex"}));
    EXPECT_EQ(both.usage_summary, (std::vector<std::string>{"Claude Code: NOT REPORTED", "Codex: 20% remaining",
                                                            "Grok CLI: NOT REPORTED", "Observed 0 seconds ago"}));
    const auto aged = project_delegate({true, true, false}, CachedUsage{{}, 1000}, true, "claude-fable-5", 62999);
    EXPECT_EQ(aged.usage_summary.back(), "Observed 61 seconds ago");
}

TEST(AdaptiveSelection, ModelFollowsWordsAvailabilityAndReserves) {
    struct Case {
        const char* name;
        std::string policy;
        std::string session_model;
        std::string text;
        bool claude;
        bool codex;
        std::vector<ModelUsage> rows;
        std::string expected;  // a model id, or the error sentence
    };
    const std::vector<ModelUsage> both_low = {row("claude-code", 2), row("codex", 1)};
    const Case cases[] = {
        {"fixed keeps its model with nothing ready", "fixed", "grok-4.6", "quick", false, false, {}, "grok-4.6"},
        {"adaptive without a runtime", "adaptive", "claude-fable-5", "x", false, false, {},
         std::string(NO_ADAPTIVE_RUNTIME)},
        {"quick word first", "adaptive", "claude-fable-5", "Quick REVIEW please", true, true, {}, "claude-haiku-4-5"},
        {"rename", "adaptive", "claude-fable-5", "rename the file", true, true, {}, "claude-haiku-4-5"},
        {"quick on codex", "adaptive", "claude-fable-5", "fix a typo", false, true, {}, "gpt-5.6-luna"},
        {"planner holds plan", "adaptive", "claude-fable-5", "ask the planner", true, true, {}, "claude-fable-5"},
        {"thorough with fable low", "adaptive", "claude-fable-5", "audit it", true, true,
         {row("claude-code", 50), row("claude-code", 3, "claude-fable-5")}, "gpt-5.6-ziz"},
        {"thorough, codex low", "adaptive", "claude-fable-5", "research", true, true,
         {row("claude-code", 50), row("claude-code", 3, "claude-fable-5"), row("codex", 2)}, "claude-opus-5"},
        {"thorough, only low codex keeps a codex model", "adaptive", "gpt-5.6-luna", "diagnose", false, true,
         {row("codex", 2)}, "gpt-5.6-luna"},
        {"no word", "adaptive", "claude-fable-5", "build the thing", true, true, {}, "gpt-5.6-ziz"},
        {"empty message", "adaptive", "claude-fable-5", "", true, true, {}, "gpt-5.6-ziz"},
        {"both low, quick, opus seat", "adaptive", "claude-opus-5", "small change", true, true, both_low,
         "claude-opus-5"},
        {"claude gone, codex low, fable seat", "adaptive", "claude-fable-5", "go", false, true, {row("codex", 1)},
         "gpt-5.6-ziz"},
        {"claude gone, codex low, luna seat", "adaptive", "gpt-5.6-luna", "go", false, true, {row("codex", 1)},
         "gpt-5.6-luna"},
        {"codex low, claude fine", "adaptive", "gpt-5.6-luna", "go", true, true, {row("codex", 1)}, "claude-opus-5"},
        {"claude low, codex gone, codex seat", "adaptive", "gpt-5.6-luna", "go", true, false, {row("claude-code", 1)},
         "claude-opus-5"},
        {"claude low, codex gone, other seat", "adaptive", "grok-4.6", "go", true, false, {row("claude-code", 1)},
         "claude-opus-5"},
        {"both low, other seat", "adaptive", "grok-4.6", "go", true, true, both_low, "gpt-5.6-ziz"},
        {"policy spelled otherwise", "Adaptive", "claude-opus-5", "quick", true, true, {}, "claude-opus-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodingSession session;
        session.model_id = c.session_model;
        session.model_policy = c.policy;
        const auto chosen = select_model(session, c.text, c.claude, c.codex, c.rows);
        EXPECT_EQ(chosen ? *chosen : chosen.error(), c.expected);
    }
}

// A stand-in Claude Code that appends a line to a file each time it is
// probed, so the test counts the probes the runtime ran.
class ProbeCache : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_tool = m_dir->path() / "claude";
        m_count = m_dir->path() / "probes";
        write_file(m_tool, "#!/bin/sh\necho probed >> '" + m_count.string() + "'\nsleep 0.3\nexit 0\n");
        std::filesystem::permissions(m_tool, std::filesystem::perms::owner_all);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", m_tool.string());
    }
    std::size_t probes() {
        auto text = read_file(m_count);
        return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
    }
    std::filesystem::path m_tool;
    std::filesystem::path m_count;
    talix::test::ScopedEnv m_env;
};

TEST_F(ProbeCache, ABurstOfCallersCausesOneProbeAndSharesItsAnswer) {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    std::vector<std::thread> callers;
    std::atomic<int> available{0};
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            if (runtime_available_for_target(*runtime, RuntimeKind::ClaudeCode)) ++available;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(available.load(), 6);
    EXPECT_EQ(probes(), 1u);
}

TEST_F(ProbeCache, UsageCacheIsEmptyUntilFilledAndStampsItsTime) {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    EXPECT_FALSE(cached_usage(*runtime));
    const std::uint64_t before = now_ms();
    cache_usage(*runtime, {row("codex", 42)});
    const auto cached = cached_usage(*runtime);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->rows, std::vector<ModelUsage>{row("codex", 42)});
    EXPECT_GE(cached->captured_at_ms, before);
}

}  // namespace
}  // namespace talix::velmarr
