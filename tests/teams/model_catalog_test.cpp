// The Codex model probe against a python3 stand-in of the application server
// named by TALIX_CODEX_BIN (pages and cursors, noise, rejections, line
// limits, early exit, silence with a child holding the pipe), the catalog
// command through the dispatcher, and the pinned real Codex tool in a
// network namespace of its own. After every probe no server, no child of it
// and no reader thread remains.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "teams/commands.h"
#include "teams/model_catalog.h"
#include "velmarr/backends/models.h"

#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::teams {
namespace model_catalog_test {

namespace fs = std::filesystem;

class TeamsProbe : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("teams-probe");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("HOME", (m_dir->path() / "home").string());
        m_env.set("TALIX_CODEX_BIN", talix::test::in_source_tree("tests/teams/codex_app_server_standin.py"));
        m_env.set("TEAMS_STANDIN_LOG", log_path().string());
        m_env.set("TEAMS_STANDIN_CHILD", (m_dir->path() / "child.pid").string());
    }
    void TearDown() override { wait_for_readers(); }

    fs::path log_path() const { return m_dir->path() / "requests.log"; }
    std::vector<json::Value> requests() const {
        std::vector<json::Value> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) out.push_back(json::Value::parse(line));
        return out;
    }
    // Reader threads end once the server's group is gone; wait for that.
    static void wait_for_readers() {
        for (int i = 0; i < 3000 && running_probe_readers() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(running_probe_readers(), 0);
    }

    talix::test::ScopedEnv m_env;
    std::optional<talix::test::TempDir> m_dir;
};

TEST_F(TeamsProbe, PagesFollowCursorsAndSkipNoise) {
    m_env.set("TEAMS_STANDIN_MODE", "pages");
    auto models = probe_team_model_catalog();
    ASSERT_TRUE(models) << models.error();
    const std::vector<TeamCatalogModel> expected{{"gpt-5", "GPT-5"}, {"o3", "o3"}, {"gpt-5", "GPT-5 again"}};
    EXPECT_EQ(*models, expected);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].dump(), R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"talix-teams","version":"0.2.50"}}})");
    EXPECT_EQ(sent[1].dump(), R"({"method":"initialized","params":{}})");
    EXPECT_EQ(sent[2].dump(), R"({"id":2,"method":"model/list","params":{"cursor":null,"includeHidden":false,"limit":100}})");
    EXPECT_EQ(sent[3]["params"]["cursor"], "page-2");
    EXPECT_EQ(sent[3]["id"], 3);
}

TEST_F(TeamsProbe, FailuresGiveTheirSentences) {
    struct Case {
        const char* mode;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"error_null", DISCOVERY_REJECTED},  {"no_result", DISCOVERY_NO_RESULT},
        {"no_list", DISCOVERY_NO_LIST},      {"endless", DISCOVERY_PAGE_LIMIT},
        {"over_line", DISCOVERY_TIMED_OUT},  {"exit", DISCOVERY_TIMED_OUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(log_path());
        m_env.set("TEAMS_STANDIN_MODE", c.mode);
        auto models = probe_team_model_catalog();
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error(), c.sentence);
        if (std::string_view(c.mode) == "endless") {
            const auto sent = requests();
            ASSERT_EQ(sent.size(), 2u + 19u);
            EXPECT_EQ(sent.back()["id"], 20);
        }
        wait_for_readers();
    }
    m_env.set("TEAMS_STANDIN_MODE", "exact_line");
    auto exact = probe_team_model_catalog();
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->at(0).id, "big");
}

// The server stays silent while a child of it holds the output pipe: the
// probe answers at its deadline, and the whole group is gone afterwards,
// so the reader meets the end of its stream.
TEST_F(TeamsProbe, SilenceEndsAtTheDeadlineAndLeavesNoProcess) {
    m_env.set("TEAMS_STANDIN_MODE", "silent");
    auto models = probe_team_model_catalog();
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), DISCOVERY_TIMED_OUT);
    std::ifstream in(m_dir->path() / "child.pid");
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    wait_for_readers();
    bool gone = ::kill(child, 0) != 0;
    if (!gone) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        gone = state == "Z";  // ended, waiting for its new parent to reap it
    }
    EXPECT_TRUE(gone) << "the server's child " << child << " outlived the probe";
}

TEST_F(TeamsProbe, CatalogCommandRecordsAListAndOtherwiseShowsTheVerdict) {
    dispatcher::testing::MainQueue main;
    auto executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [&main](dispatcher::Task task) { main.post(std::move(task)); });
    auto states = std::make_shared<dispatcher::StateRegistry>();
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    auto created = dispatcher::Dispatcher::create({command_table()}, states, executor);
    ASSERT_TRUE(created) << created.error();
    auto call = [&] {
        auto answers = dispatcher::testing::call_and_wait(*created, main, "team_model_catalog", json::Value::object(), app);
        EXPECT_EQ(answers.size(), 1u);
        return json::Value::parse(answers.at(0).value.dump());
    };

    m_env.set("TEAMS_STANDIN_MODE", "pages");
    const json::Value listed = call();
    EXPECT_EQ(listed["models"].size(), 3u);
    EXPECT_EQ(listed["detail"], CATALOG_LISTED);
    EXPECT_EQ(listed["checkedAt"].get<std::string>().size(), 24u);
    const auto recorded = velmarr::codex_catalog_younger_than(std::chrono::seconds(60));
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->size(), 3u);
    EXPECT_EQ(recorded->at(0).id, "gpt-5");

    m_env.set("TEAMS_STANDIN_MODE", "hidden");
    const json::Value empty = call();
    EXPECT_EQ(empty["models"], json::Value::array());
    EXPECT_EQ(empty["detail"], CATALOG_UNAVAILABLE);
    EXPECT_EQ(velmarr::codex_catalog_younger_than(std::chrono::seconds(60))->size(), 3u);  // kept

    m_env.unset("TALIX_CODEX_BIN");
    m_env.set("PATH", (m_dir->path() / "empty").string());
    EXPECT_EQ(probe_team_model_catalog().error(), CODEX_NOT_INSTALLED);
    EXPECT_EQ(call()["detail"], CATALOG_UNAVAILABLE);
    executor->shutdown();
}

// The pinned Codex tool itself, cut off from every network: a list, or one
// of the probe's own sentences, within the deadline.
TEST_F(TeamsProbe, PinnedCodexAnswersWithAListOrASentence) {
    const fs::path codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
    if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(codex)) {
        GTEST_SKIP() << "the pinned Codex tool is not installed; run scripts/setup";
    }
    const fs::path wrapper = m_dir->path() / "codex";
    {
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nexec unshare -n node '" << codex.string() << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    fs::create_directories(m_dir->path() / "codex-home");
    m_env.set("CODEX_HOME", (m_dir->path() / "codex-home").string());
    m_env.set("TALIX_CODEX_BIN", wrapper.string());
    auto models = probe_team_model_catalog();
    std::cout << "pinned Codex: " << (models ? std::to_string(models->size()) + " models" : models.error()) << "\n";
    if (models) {
        for (const auto& model : *models) EXPECT_FALSE(model.id.empty());
    } else {
        const std::string_view sentences[] = {DISCOVERY_TIMED_OUT, DISCOVERY_REJECTED, DISCOVERY_NO_RESULT,
                                              DISCOVERY_NO_LIST, DISCOVERY_PAGE_LIMIT};
        EXPECT_NE(std::find(std::begin(sentences), std::end(sentences), models.error()), std::end(sentences))
            << models.error();
    }
}

}  // namespace model_catalog_test
}  // namespace talix::teams
