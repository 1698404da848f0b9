// The update and usage commands through the real dispatcher, JSON in and
// JSON out as the interface calls them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "background/runtime_usage.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "linux_updates/download.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::linux_updates {
namespace commands_test {

struct Answer {
    bool ok = false;
    std::string text;
};

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = dispatcher::Dispatcher::create(
            {command_table(ShellSeams{}), runtime_usage::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    Answer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        return {answers[0].status == dispatcher::ReplyStatus::resolved,
                answers[0].value.is_string() ? answers[0].value.get<std::string>() : answers[0].value.dump()};
    }

    test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(UpdateCommands, ArgumentsAndAnswersTravelAsTheInterfaceSendsThem) {
    struct Case {
        const char* name;
        const char* command;
        json::Value args;
        bool ok;
        std::string answer;  // whole text, or the start of an error sentence
    };
    // The progress answer names the manifest of the channel the core is set to.
    m_env.set("TALIX_RELEASE_URL", "https://127.0.0.1:8443");
    const std::vector<Case> cases = {
        {"an untouched kind is idle", "read_linux_update_progress", {{"kind", "appimage"}}, true,
         R"({"phase":"idle","received":0,"total":0,"download":null,"message":null,)"
         R"("manifestUrl":"https://127.0.0.1:8443/talix-os-downloads/linux/latest.json"})"},
        {"an unknown kind is refused by the bridge", "read_linux_update_progress", {{"kind", "rpm"}}, false,
         "invalid args `kind` for command `read_linux_update_progress`"},
        {"reveal of an id never downloaded", "reveal_linux_update_package", {{"downloadId", "x"}}, false,
         "Download and verify the package first."},
        {"install of an id never downloaded", "install_linux_update_package", {{"downloadId", "x"}}, false,
         "Download and verify the package first."},
        {"restart without an install", "restart_after_linux_update", json::Value::object(), false,
         "No newly installed update has been verified."},
        {"a check outside the channel", "check_update_manifest",
         {{"url", "http://www.corvantis.com/talix-os-downloads/linux/latest.json"}}, false,
         "Updates must be served over HTTPS."},
        {"an install from a manifest on another host", "install_update_from_manifest",
         {{"url", "https://www.corvantis.com/talix-os-downloads/linux/latest.json"}}, false,
         "Updates must be served from 127.0.0.1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok) << answer.text;
        if (c.ok) {
            EXPECT_EQ(answer.text, c.answer);
        } else {
            EXPECT_TRUE(answer.text.starts_with(c.answer)) << answer.text;
        }
    }
}

TEST_F(UpdateCommands, TheUsageCommandReadsTheStoredReportWithoutProbing) {
    auto home = test::TempDir::create("usage-command");
    ASSERT_TRUE(home.has_value());
    m_env.set("HOME", home->path().string());
    m_env.set("XDG_STATE_HOME", (home->path() / "state").string());
    auto answer = call("runtime_usage");
    ASSERT_TRUE(answer.ok) << answer.text;
    // The collector's own key order reaches the interface.
    EXPECT_TRUE(answer.text.starts_with(R"({"observed_at":)")) << answer.text;
    EXPECT_NE(answer.text.find(R"("runtimes":{"Claude":)"), std::string::npos);
    EXPECT_LT(answer.text.find("\"Grok\""), answer.text.find("\"Cursor\""));
    // A reading never refreshes, so it writes no snapshot.
    EXPECT_FALSE(std::filesystem::exists(home->path() / "state"));
}

}  // namespace commands_test
}  // namespace talix::linux_updates
