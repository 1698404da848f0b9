// A lane pinned to a coding-agent runtime, on the scripted Claude Code
// stand-in (the real tool's output formats, on loopback only): a model the
// runtime lists but no inference has proven yet may be tested; a successful
// test records the model's proof, and the verdict it returns is the current
// one, stored under the binding computed after the proof.
#include <gtest/gtest.h>

#include <filesystem>

#include "lane_fixture.h"
#include "native_lanes/execution.h"
#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/records.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "support/build_tree.h"

namespace talix::native_lanes {
namespace runtime_lane_test {

using test::Answer;

class RuntimeLane : public test::LaneWorkspace {
protected:
    void SetUp() override {
        test::LaneWorkspace::SetUp();
        if (HasFatalFailure()) return;
        const auto standins = std::filesystem::path(talix::test::in_source_tree("tests/ruvek/runtime_provider/standins"));
        auto script = talix::test::read_text_file(standins / "claude");
        ASSERT_TRUE(script) << script.error();
        ASSERT_TRUE(m_dir->write_file("bin/claude", *script, 0755));
        ASSERT_TRUE(m_dir->write_file("bin/claude.mode", ""));
        std::filesystem::create_directories(m_dir->path() / "tmp");
        m_env.set("PATH", (m_dir->path() / "bin").string() + ":/usr/bin:/bin");
        m_env.set("TMPDIR", (m_dir->path() / "tmp").string());

        // The tool as discovery finds it now: its catalog and its account's principal.
        auto option = ruvek::runtime_provider::discover_checked("claude-code", [] { return Result<void>(); });
        ASSERT_TRUE(option) << option.error();
        auto database = db();
        auto saved = ruvek::runtime_provider::save_catalog(database, test::OWNER, *option);
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_FALSE(option->models.empty());
        m_model = option->models.back().model_id;
        exec("INSERT INTO native_lane_settings (owner_account_ref, lane, provider_id, model_id, updated_at, route_kind)"
             " VALUES ('account.7', 'zurirorer', 'claude-code-runtime', '" + m_model + "', 't', 'runtime')");
    }
    std::string m_model;
};

TEST_F(RuntimeLane, AListedUnprovenModelIsTestedAndItsProofMakesTheLaneReady) {
    const Answer before = call("read_native_lanes_snapshot");
    ASSERT_TRUE(before.ok) << before.error();
    EXPECT_EQ(before.value.at("zurirorer").at("readiness"), "not_authorized");

    const Answer tested = call("test_native_lane_execution", {{"lane", "zurirorer"}});
    ASSERT_TRUE(tested.ok) << tested.error();
    ASSERT_TRUE(tested.value.at("executionCheck").is_object()) << tested.value.dump();
    EXPECT_EQ(tested.value.at("executionCheck").at("succeeded"), true) << tested.value.dump();
    EXPECT_EQ(tested.value.at("executionCheck").at("provider"), "claude-code-runtime");
    EXPECT_EQ(tested.value.at("readiness"), "ready");
    auto database = db();
    auto proven = ruvek::runtime_provider::runtime_model_verified(database, test::OWNER, "claude-code-runtime", m_model);
    ASSERT_TRUE(proven) << proven.error();
    EXPECT_TRUE(*proven);

    const Answer after = call("read_native_lanes_snapshot");
    ASSERT_TRUE(after.ok) << after.error();
    EXPECT_EQ(after.value.at("zurirorer").at("executionCheck"), tested.value.at("executionCheck"))
        << "the verdict was stored under a binding other than the current one";
}

TEST_F(RuntimeLane, AModelTheRuntimeDoesNotListIsRefusedWithTheReadinessSentence) {
    exec("UPDATE native_lane_settings SET model_id = 'not-listed' WHERE lane = 'zurirorer'");
    const Answer refused = call("test_native_lane_execution", {{"lane", "zurirorer"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(),
              "Zurirorer is connected to Claude Code, but this model has not yet produced a successful inference on "
              "this computer. Run Test connection here; a successful live response activates it for execution.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_execution_checks"), 0);
}

}  // namespace runtime_lane_test
}  // namespace talix::native_lanes
