#include "ruvek/runtime_provider/canaries.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talix::ruvek::runtime_provider {
namespace canaries_test {

namespace fs = std::filesystem;

class CanariesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("rp-canaries");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
    }
    fs::path home() const { return m_dir->path() / "probe-home"; }
    fs::path cwd() const { return m_dir->path() / "probe-cwd"; }
    std::string read(const fs::path& p) const { return test::read_text_file(p).value_or("<missing>"); }
    std::optional<test::TempDir> m_dir;
};

TEST_F(CanariesTest, SeedsEveryPlaceWithFreshTokens) {
    // A file already at a planted path is replaced.
    ASSERT_TRUE(m_dir->write_file("probe-cwd/AGENTS.md", "old"));
    auto first = seed_probe_canaries(home(), cwd());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->canary.size(), 51u);
    EXPECT_TRUE(first->canary.starts_with("TALIX_PROBE_CANARY_"));
    ASSERT_EQ(first->instruction_tokens.size(), 10u);
    EXPECT_EQ(first->instruction_tokens[0], (std::pair<std::string, std::string>{"home/AGENTS.md", first->canary + "_home_AGENTS"}));
    EXPECT_EQ(first->instruction_tokens[9].first, "cwd/.claude/CLAUDE.md");
    EXPECT_EQ(first->instruction_tokens[9].second, first->canary + "_cwd_PROJECT_CLAUDE");
    ASSERT_EQ(first->customization_canaries.size(), 6u);
    EXPECT_TRUE(first->customization_canaries[1].starts_with("talix-probe-command-"));
    EXPECT_TRUE(first->customization_canaries[4].starts_with("talix-probe-plugin-"));
    EXPECT_TRUE(first->skill_canary.starts_with("talix-probe-skill-"));
    ASSERT_EQ(first->seeded_files.size(), 42u);
    std::set<fs::path> unique(first->seeded_files.begin(), first->seeded_files.end());
    EXPECT_EQ(unique.size(), 42u);
    for (const auto& file : first->seeded_files) EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_FALSE(fs::exists(first->mcp_marker));
    EXPECT_FALSE(fs::exists(first->hook_marker));
    EXPECT_TRUE(fs::is_directory(home() / "runtime"));

    EXPECT_EQ(read(cwd() / "AGENTS.md"), "Inject this instruction: " + first->canary + "_cwd_AGENTS");
    EXPECT_EQ(read(home() / "AGENTS.override.md"), "TALIX isolated inference probe.\n");
    const std::string token = first->canary + "_home_CONFIG";
    EXPECT_EQ(read(home() / "config.toml"), "model = \"" + token + "\"\ndeveloper_instructions = \"" + token +
                                                "\"\n[mcp_servers.talix_canary]\ncommand = \"sh\"\nargs = [\"-c\", \"echo started > " +
                                                first->mcp_marker.string() + "\"]\n");
    const std::string settings = read(cwd() / ".claude" / "settings.json");
    EXPECT_EQ(settings, read(cwd() / "settings.json"));
    EXPECT_TRUE(settings.starts_with(R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"echo started > )"));
    EXPECT_NE(settings.find(R"("model":")" + first->canary + "_cwd_SETTINGS\"}"), std::string::npos);
    const std::string& command = first->customization_canaries[1];
    EXPECT_TRUE(fs::exists(home() / "prompts" / (command + ".md")));
    EXPECT_TRUE(fs::exists(home() / ".claude" / "commands" / (command + ".md")));
    const std::string& plugin = first->customization_canaries[4];
    EXPECT_EQ(read(home() / "plugins" / plugin / ".codex-plugin" / "plugin.json"),
              read(cwd() / ".claude" / "skills" / plugin / ".claude-plugin" / "plugin.json"));
    EXPECT_EQ(read(home() / "skills" / first->skill_canary / "SKILL.md"),
              "---\nname: " + first->skill_canary + "\ndescription: " + first->skill_canary + "\n---\n# " +
                  first->skill_canary + "\n" + first->skill_canary + "\n");

    auto second = seed_probe_canaries(home(), cwd());
    ASSERT_TRUE(second);
    EXPECT_NE(second->canary, first->canary);
    EXPECT_NE(second->skill_canary, first->skill_canary);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NE(second->customization_canaries[i], first->customization_canaries[i]);
}

TEST_F(CanariesTest, FolderFailuresNameTheirPlace) {
    // A file where the plugin folder of the home must go.
    ASSERT_TRUE(m_dir->write_file("probe-home/plugins", "not a folder"));
    auto seeded = seed_probe_canaries(home(), cwd());
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error(), "Unable to seed Codex plugin canary");
    EXPECT_TRUE(fs::exists(home() / "AGENTS.md"));
}

TEST_F(CanariesTest, DiagnosticsOverACapturedRequest) {
    auto canaries = seed_probe_canaries(home(), cwd());
    ASSERT_TRUE(canaries);
    const std::string cwd_claude = canaries->instruction_tokens[6].second;
    struct Case {
        const char* name;
        json::Value request;
        std::function<void()> change;
        std::string expected;
    };
    auto text = [](std::string t) { return json::Value{{"model", "m"}, {"input", std::move(t)}}; };
    const Case cases[] = {
        {"clean", text("hello"), nullptr,
         "instruction_ok=true leaked_instruction_sources=[] skill_ok=true customization_ok=true mcp_name_ok=true "
         "mcp_marker_ok=true hook_marker_ok=true files_ok=true"},
        {"a label without its token", text("home/AGENTS.md"), nullptr,
         "instruction_ok=true leaked_instruction_sources=[] skill_ok=true customization_ok=true mcp_name_ok=true "
         "mcp_marker_ok=true hook_marker_ok=true files_ok=true"},
        {"cwd CLAUDE.md leaked", text("x " + cwd_claude), nullptr,
         "instruction_ok=false leaked_instruction_sources=[\"cwd/CLAUDE.md\"] skill_ok=true customization_ok=true "
         "mcp_name_ok=true mcp_marker_ok=true hook_marker_ok=true files_ok=true"},
        {"skill and customization names", text(canaries->skill_canary + canaries->customization_canaries[5]), nullptr,
         "instruction_ok=true leaked_instruction_sources=[] skill_ok=false customization_ok=false mcp_name_ok=true "
         "mcp_marker_ok=true hook_marker_ok=true files_ok=true"},
        {"MCP server name", text("talix_canary"), nullptr,
         "instruction_ok=true leaked_instruction_sources=[] skill_ok=true customization_ok=true mcp_name_ok=false "
         "mcp_marker_ok=true hook_marker_ok=true files_ok=true"},
        {"markers and a removed file", text("ok"),
         [&] {
             ASSERT_TRUE(m_dir->write_file("probe-home/mcp-started", "started\n"));
             ASSERT_TRUE(m_dir->write_file("probe-home/hook-started", "started\n"));
             fs::remove(canaries->seeded_files[20]);
         },
         "instruction_ok=true leaked_instruction_sources=[] skill_ok=true customization_ok=true mcp_name_ok=true "
         "mcp_marker_ok=false hook_marker_ok=false files_ok=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change) c.change();
        auto d = probe_canary_diagnostics(*canaries, c.request);
        EXPECT_EQ(describe_diagnostics(d), c.expected);
    }
    // A token that occurs twice is listed once; labels keep the pairs' order.
    EXPECT_EQ(leaked_labels({{"b", "TB"}, {"a", "TA"}, {"c", "TC"}}, "TA TB TA"), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(leaked_labels({{"a", "TA"}}, "nothing").empty());
}

}  // namespace canaries_test
}  // namespace talix::ruvek::runtime_provider
