// The Codex command-line tool itself reads every config.toml the core
// writes: each fixture is changed through the service on a real file, then
// the pinned tool (run without a network) must load it and still list the
// fixture's MCP server; a broken file is refused by it with line and column,
// so a passing load means something.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime_permissions/service.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::runtime_permissions {
namespace codex_cli_test {

namespace fs = std::filesystem;

class CodexCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
        if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(m_codex))
            GTEST_SKIP() << "the pinned Codex tool is not installed under '" << TALIX_CODEX_CLI
                         << "'; run scripts/setup";
        auto dir = test::TempDir::create("codex-cli");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    // `codex mcp list --json` with CODEX_HOME at `home`, in a network
    // namespace of its own so the tool cannot reach anything.
    Result<test::CommandOutput> list_servers(const fs::path& home) {
        return test::run_command({"unshare", "-n", "node", m_codex.string(), "mcp", "list", "--json"},
                                 std::chrono::seconds(60),
                                 std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin",
                                                          "HOME=" + m_dir->path().string(),
                                                          "CODEX_HOME=" + home.string()});
    }

    fs::path m_codex;
    std::optional<test::TempDir> m_dir;
};

TEST_F(CodexCliTest, TheToolLoadsEveryEditedConfiguration) {
    const std::string server = "[mcp_servers.fixture]\ncommand = \"echo\"\nargs = [\"hi\"]\n";
    const struct {
        const char* name;
        std::string before;
    } cases[] = {
        {"header first", server},
        {"comments, values over several lines",
         "# mine\nmodel = \"o3\"  # trailing\nnotes = \"\"\"\n[not_a_table]\n\"\"\"\nlist = [\n  \"a\",\n  # [x]\n]\n\n" + server},
        {"existing keys replaced in place", "approval_policy = \"never\"\nsandbox_mode = 'read-only'\n" + server},
        {"quoted keys", "\"approval_policy\" = \"untrusted\"\n" + server},
        {"CRLF", "model = \"o3\"\r\n[mcp_servers.fixture]\r\ncommand = \"echo\"\r\n"},
        {"no final newline", "model = \"o3\"\n[mcp_servers.fixture]\ncommand = \"echo\""},
        {"profile holding approval_policy", server + "[profiles.p]\napproval_policy = \"never\"\n"},
    };
    auto change = decode_change(json::Value::parse(
        R"({"runtime":"codex","approvalPolicy":"on-request","sandboxMode":"workspace-write","approvalsReviewer":"user"})"));
    ASSERT_TRUE(change);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = m_dir->path() / ("home" + std::to_string(n++));
        ASSERT_TRUE(m_dir->write_file(home.filename().string() + "/config.toml", c.before));
        const auto write = write_core("test", {"codex", home / "config.toml"}, *change);
        ASSERT_EQ(write.status, RuntimePermissionWriteStatus::verified) << write.detail;
        auto listed = list_servers(home);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(listed->exit_code, 0) << listed->output;
        EXPECT_NE(listed->output.find("\"name\": \"fixture\""), std::string::npos) << listed->output;
    }

    // The check has teeth: a broken file is refused with its position.
    const fs::path broken = m_dir->path() / "broken";
    ASSERT_TRUE(m_dir->write_file("broken/config.toml", "model = \"o3\"\n[mcp_servers.fixture]\nargs = [\"hi\"\n"));
    auto refused = list_servers(broken);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_NE(refused->exit_code, 0);
    EXPECT_NE(refused->output.find("config.toml:3:"), std::string::npos) << refused->output;
}

}  // namespace codex_cli_test
}  // namespace talix::runtime_permissions
