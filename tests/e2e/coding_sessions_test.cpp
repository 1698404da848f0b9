// The Agents area's coding-agent sessions end to end in the real window for
// account 7, with HOME holding a transcript the real Claude Code wrote
// offline against a loopback Messages stand-in: Attach shows the retention
// notice, the row shows the transcript's first message as its title once
// this test process has ticked the index, Seal shows Sealed, and Detach
// puts Claude Code's settings file back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "sessions/tick.h"
#include "storage/sqlite.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::e2e {
namespace coding_sessions_test {

namespace fs = std::filesystem;

constexpr const char* PROMPT = "Tidy the invoice exporter";
constexpr const char* SETTINGS = "{\n  \"cleanupPeriodDays\": 30,\n  \"theme\": \"dark\"\n}";

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

class CodingSessionsWindowTest : public SignedInWindowTest {
protected:
    void SetUp() override {
        if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(fs::path(TALIX_CLAUDE_CLI) / "claude"))
            GTEST_SKIP() << "the pinned Claude Code is not installed; run scripts/setup";
        SignedInWindowTest::SetUp();
    }

    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-coding-sessions-e2e")));
            m_home = fs::canonical(m_tree->path()) / "home";
            const fs::path project = m_home / "work" / "invoices";
            fs::create_directories(project);
            fs::create_directories(m_home / ".claude");
            {
                std::ofstream out(m_home / ".claude" / "settings.json", std::ios::binary);
                out << SETTINGS;
            }
            auto script = std::make_shared<test::ModelApiScript>();
            script->holding.store(false);
            m_server = TRY(test::HttpServer::start_http(test::messages_api(script)));
            const std::string tool = (fs::path(TALIX_CLAUDE_CLI) / "claude").string();
            auto ran = TRY(test::run_command(
                {"env", "HOME=" + m_home.string(), "IS_SANDBOX=1", "ANTHROPIC_BASE_URL=" + m_server->url(""),
                 "ANTHROPIC_API_KEY=sk-ant-offline-test-key", "HTTPS_PROXY=http://127.0.0.1:9", "NO_PROXY=127.0.0.1",
                 "sh", "-c", "cd '" + project.string() + "' && exec '" + tool + "' -p '" + PROMPT + "'"},
                std::chrono::seconds(180)));
            m_server->stop();
            if (ran.exit_code != 0) return fail("Claude Code failed: " + ran.output);
            return std::vector<std::pair<std::string, std::string>>{{"HOME", m_home.string()}};
        };
    }

    // Ticks the account's index from this process until no file waits.
    Result<void> tick_index() {
        const fs::path path = *m_harness->workspace_root() / "system" / "memory" / "accounts" / "account.7" / "talix.db";
        auto db = TRY(storage::Connection::open(path.string()));
        TRY(db.set_busy_timeout(5000));
        for (int i = 0; i < 50; ++i) {
            auto result = TRY(sessions::tick(db, 2097152, 200));
            if (result["discoveryComplete"] == true && result["filesPending"] == 0 && result["filesDiscovered"] != 0)
                return {};
        }
        return fail("the index did not reach the transcript");
    }

    std::optional<test::TempDir> m_tree;
    fs::path m_home;
    std::unique_ptr<test::HttpServer> m_server;
};

TEST_F(CodingSessionsWindowTest, AttachIndexSealAndDetachRestoresSettings) {
    ASSERT_TRUE(click("#nav-agents"));
    auto shown = settle({"#coding-sessions-title", "#source-claude-attach:not([disabled])"});
    ASSERT_TRUE(shown) << failure(shown.error());
    ASSERT_TRUE(click("#source-claude-attach"));
    auto noticed = wait_until("the attach notice", [&]() -> Result<bool> {
        auto notice = TRY(texts("#source-claude-notice"));
        return !notice.empty() &&
               notice[0] == "Claude transcript cleanup protected at 36500 days; previous setting restored on detach.";
    });
    ASSERT_TRUE(noticed) << failure(noticed.error());

    auto ticked = tick_index();
    ASSERT_TRUE(ticked) << ticked.error();
    ASSERT_TRUE(click("#session-refresh"));
    auto titled = wait_until("the session's title", [&]() -> Result<bool> {
        auto titles = TRY(texts(".session-list .session-title"));
        return titles == std::vector<std::string>{PROMPT};
    });
    ASSERT_TRUE(titled) << failure(titled.error());

    ASSERT_TRUE(click(".session-list tbody tr button"));
    auto sealed = wait_until("the Sealed badge", [&]() -> Result<bool> {
        auto badges = TRY(texts(".session-list .session-sealed"));
        return badges == std::vector<std::string>{"Sealed"};
    });
    ASSERT_TRUE(sealed) << failure(sealed.error());

    ASSERT_TRUE(click("#source-claude-detach"));
    auto detached = wait_until("the detach notice", [&]() -> Result<bool> {
        auto notice = TRY(texts("#source-claude-notice"));
        return !notice.empty() && notice[0].starts_with("Detached ");
    });
    ASSERT_TRUE(detached) << failure(detached.error());
    EXPECT_EQ(read_bytes(m_home / ".claude" / "settings.json"), SETTINGS);
}

}  // namespace coding_sessions_test
}  // namespace talix::e2e
