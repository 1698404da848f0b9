// The packaged setup tool itself, run as the desktop runs it: a temporary
// HOME, fake runtime executables on PATH, and the brain configuration and
// instruction files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "agents_block_tools.h"
#include "base/json.h"
#include "kelda/connect.h"
#include "kelda/identity.h"
#include "kelda/runner.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::kelda::tool_test {

class KeldaToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("kelda-tool");
        ASSERT_TRUE(dir) << dir.error();
        m_home.emplace(std::move(*dir));
        for (auto name : {"grok", "cursor-agent", "codex"})
            ASSERT_TRUE(m_home->write_file(std::string("bin/") + name, "#!/bin/sh\nexit 0\n", 0755));
        m_env.set("HOME", home().string());
        m_env.set("PATH", (home() / "bin").string() + ":/usr/bin:/bin");
        auto tool = kelda_cli_path(std::nullopt);
        ASSERT_TRUE(tool) << tool.error();
        m_tool = *tool;
        ASSERT_TRUE(m_home->write_file(std::string(vault::LISTENER_URL_FILE), "http://127.0.0.1:9/\n", 0600));
    }
    const std::filesystem::path& home() const { return m_home->path(); }

    Result<KeldaChildOutput> init(std::string_view runtime, std::optional<std::string_view> key) {
        return run_kelda_init(m_tool, home(), vault::kelda_brain_config_path(home(), runtime), runtime, key);
    }

    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    std::optional<test::TempDir> m_home;
    test::ScopedEnv m_env;
    std::filesystem::path m_tool;
    const std::string m_key = "talix_node_" + std::string(43, 'Q');
};

TEST_F(KeldaToolTest, DetectReportsTheExecutablesFound) {
    auto run = run_kelda_child(kelda_detect_command(m_tool, home()), DETECT_LIMIT_SECONDS);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status.success()) << run->stderr_bytes;
    EXPECT_EQ(read_detection_report(run->stdout_bytes), (std::set<std::string>{"codex", "cursor", "grok"}));
}

TEST_F(KeldaToolTest, InitWritesAPrivateGrantAndReportsChanges) {
    auto first = init("codex", m_key);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->status.success()) << first->stderr_bytes;
    EXPECT_NE(first->stdout_bytes.find("1 configured"), std::string::npos) << first->stdout_bytes;
    const auto config = vault::kelda_brain_config_path(home(), "codex");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(config.parent_path()), 0700u);
    auto text = test::read_text_file(config);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(m_key), std::string::npos);
    EXPECT_NE(text->find("http://127.0.0.1:9"), std::string::npos);

    // Without a key the tool keeps the grant in the file.
    auto again = init("codex", std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->stdout_bytes.find("1 already correct"), std::string::npos) << again->stdout_bytes;
    EXPECT_EQ(test::read_text_file(config).value_or(""), *text);
    auto refreshed = vault::refresh_existing_kelda_config(m_tool, home(), config, "codex");
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_FALSE(*refreshed);
}

TEST_F(KeldaToolTest, InitLeavesForeignInstructionsAndRefusesLinks) {
    ASSERT_TRUE(m_home->write_file(".grok/AGENTS.md", "my own rules\n"));
    auto grok = init("grok", m_key);
    ASSERT_TRUE(grok) << grok.error();
    EXPECT_NE(grok->stdout_bytes.find("1 configured"), std::string::npos);
    EXPECT_NE(grok->stdout_bytes.find("instructions left alone"), std::string::npos);
    EXPECT_EQ(test::read_text_file(home() / ".grok/AGENTS.md").value_or(""), "my own rules\n");

    auto cursor = init("cursor", m_key);
    ASSERT_TRUE(cursor) << cursor.error();
    EXPECT_NE(cursor->stdout_bytes.find("1 configured"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(home() / ".cursor/rules/talix-brain.mdc"));

    // A link where the grant goes: the tool writes nothing through it.
    const auto config = vault::kelda_brain_config_path(home(), "codex");
    std::filesystem::create_directories(config.parent_path());
    ASSERT_TRUE(m_home->write_file("elsewhere.json", "theirs"));
    std::filesystem::create_symlink(home() / "elsewhere.json", config);
    auto linked = init("codex", m_key);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->stdout_bytes.find("1 configured"), std::string::npos);
    EXPECT_EQ(vault::kelda_not_configured_message(linked, "Codex"),
              config.string() + " is a symbolic link");
    EXPECT_EQ(test::read_text_file(home() / "elsewhere.json").value_or(""), "theirs");

    auto claude = init("claude", m_key);
    ASSERT_TRUE(claude) << claude.error();
    EXPECT_EQ(vault::kelda_not_configured_message(claude, "Claude Code"),
              "Claude Code is not installed on this computer");
}

TEST_F(KeldaToolTest, CheckTellsUnconfiguredFromUnreachable) {
    const auto config = vault::kelda_brain_config_path(home(), "codex");
    ASSERT_TRUE(m_home->write_file(".config/talix-brain/config-codex.json", "{\"url\":\"http://127.0.0.1:9\"}"));
    EXPECT_EQ(kelda_check(m_tool, config, "kelda.codex.x").outcome, KeldaCheck::Outcome::Unconfigured);

    ASSERT_TRUE(init("codex", m_key));
    const auto check = kelda_check(m_tool, config, "kelda.codex.x");
    EXPECT_EQ(check.outcome, KeldaCheck::Outcome::Failed);
    EXPECT_TRUE(check.message.starts_with("KELDA tool failed (exit exit status: 3): ")) << check.message;
    EXPECT_EQ(check.message.find("talix_node_"), std::string::npos);
}

// The brain tool server init registers in the runtime's own file, with the
// brain configuration as its one argument (never the key).
TEST_F(KeldaToolTest, InitRegistersTheBrainToolServerAndKeepsTheUsersEntries) {
    ASSERT_TRUE(m_home->write_file("bin/claude", "#!/bin/sh\nexit 0\n", 0755));
    const std::string server = (m_tool.parent_path() / "talix_brain_mcp.py").string();
    const std::string claude_user = "{\n  \"mcpServers\": {\n    \"mine\": { \"command\": \"x\" }\n  },\n  \"theme\": \"dark\"\n}\n";
    const std::string codex_user = "model = \"gpt-5\"\n\n[mcp_servers.mine]\ncommand = \"x\"\n";
    ASSERT_TRUE(m_home->write_file(".claude.json", claude_user, 0644));
    ASSERT_TRUE(m_home->write_file(".codex/config.toml", codex_user, 0600));
    struct Case {
        std::string runtime;
        std::filesystem::path file;
    };
    const Case cases[] = {{"claude", home() / ".claude.json"}, {"codex", home() / ".codex/config.toml"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime);
        auto first = init(c.runtime, m_key);
        ASSERT_TRUE(first) << first.error();
        EXPECT_NE(first->stdout_bytes.find("1 configured"), std::string::npos) << first->stdout_bytes;
        const std::string text = test::read_text_file(c.file).value_or("");
        const std::string config = vault::kelda_brain_config_path(home(), c.runtime).string();
        EXPECT_EQ(text.find(m_key), std::string::npos) << "the key went into the runtime's own file";
        if (c.runtime == "claude") {
            EXPECT_NE(text.find("\"mine\": { \"command\": \"x\" }\n  },\n  \"theme\": \"dark\"\n}"), std::string::npos) << text;
            const auto entry = json::Value::parse(text)["mcpServers"]["talix-brain"];
            EXPECT_EQ(entry["type"], "stdio");
            EXPECT_EQ(entry["args"], json::Value::array({server, "--config", config}));
            EXPECT_EQ(mode_of(c.file), 0644u) << "the file keeps its mode";
        } else {
            EXPECT_TRUE(text.starts_with(codex_user)) << text;
            EXPECT_NE(text.find("[mcp_servers.talix-brain]\ncommand = "), std::string::npos) << text;
            EXPECT_NE(text.find("args = [" + json::Value(server).dump() + ", \"--config\", " + json::Value(config).dump() + "]"),
                      std::string::npos) << text;
        }
        auto again = init(c.runtime, std::nullopt);
        ASSERT_TRUE(again) << again.error();
        EXPECT_NE(again->stdout_bytes.find("1 already correct"), std::string::npos) << again->stdout_bytes;
        EXPECT_EQ(test::read_text_file(c.file).value_or(""), text);
    }
    // An entry of ours that went stale is mended in place; the rest stays.
    std::string toml = test::read_text_file(home() / ".codex/config.toml").value_or("");
    const auto command = toml.find("command = ", toml.find("[mcp_servers.talix-brain]"));
    toml.replace(command, toml.find('\n', command) - command, "command = \"/old/python\"");
    toml += "\n[profiles.after]\nmodel = \"o3\"\n";
    ASSERT_TRUE(m_home->write_file(".codex/config.toml", toml, 0600));
    auto mended = init("codex", std::nullopt);
    ASSERT_TRUE(mended) << mended.error();
    EXPECT_NE(mended->stdout_bytes.find("1 configured"), std::string::npos) << mended->stdout_bytes;
    const std::string now = test::read_text_file(home() / ".codex/config.toml").value_or("");
    EXPECT_TRUE(now.starts_with(codex_user));
    EXPECT_EQ(now.find("/old/python"), std::string::npos);
    EXPECT_TRUE(now.ends_with("\n[profiles.after]\nmodel = \"o3\"\n")) << now;
}

// A runtime file the tool cannot edit safely is left as it is, with the
// reason on the "NOT changed" line that the desktop shows.
TEST_F(KeldaToolTest, InitLeavesRuntimeFilesItCannotEditSafely) {
    ASSERT_TRUE(m_home->write_file("bin/claude", "#!/bin/sh\nexit 0\n", 0755));
    ASSERT_TRUE(m_home->write_file("theirs.json", "{}"));
    struct Case {
        std::string name;
        std::string runtime;
        std::string file;
        std::string text;  // empty: a link to theirs.json
        std::string reason;
    };
    const std::string claude_file = (home() / ".claude.json").string();
    const std::string codex_file = (home() / ".codex/config.toml").string();
    const Case cases[] = {
        {"not JSON", "claude", ".claude.json", "{\"a\": ", claude_file + " is not valid JSON"},
        {"servers not an object", "claude", ".claude.json", "{\"mcpServers\": 5}", claude_file + ": mcpServers is not an object"},
        {"repeated member", "claude", ".claude.json", "{\"a\": 1, \"a\": 2}", claude_file + " is not valid JSON"},
        {"a link", "claude", ".claude.json", "", claude_file + " is a symbolic link"},
        {"not TOML", "codex", ".codex/config.toml", "model = \n", codex_file + " is not valid TOML"},
        {"inline servers", "codex", ".codex/config.toml", "mcp_servers = { mine = { command = \"x\" } }\n",
         codex_file + " holds mcp_servers in a form this tool does not edit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home() / c.file);
        if (c.text.empty()) {
            std::filesystem::create_symlink(home() / "theirs.json", home() / c.file);
        } else {
            ASSERT_TRUE(m_home->write_file(c.file, c.text, 0600));
        }
        auto run = init(c.runtime, m_key);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->stdout_bytes.find("1 configured"), std::string::npos) << run->stdout_bytes;
        EXPECT_EQ(vault::kelda_not_configured_message(run, c.runtime == "claude" ? "Claude Code" : "Codex"), c.reason);
        EXPECT_EQ(test::read_text_file(home() / c.file).value_or(""), c.text.empty() ? "{}" : c.text);
    }
}

// The tool server itself over its standard streams: the MCP handshake, the
// tools AGENTS.md names (and the earlier names as aliases), the key read
// from the owner-only grant on each call, and refusals for what it cannot
// answer.
TEST_F(KeldaToolTest, TheBrainToolServerSpeaksMcpOverItsStandardStreams) {
    ASSERT_TRUE(init("codex", m_key));
    const auto config = vault::kelda_brain_config_path(home(), "codex");
    const std::string server = (m_tool.parent_path() / "talix_brain_mcp.py").string();
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        "not json\n"
        R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"brain_search","arguments":{"query":" "}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"brain_status","arguments":{}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"project_create","arguments":{"goal":"g"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"project_create","arguments":{"name":"Garden"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"knowledge_import","arguments":{"path":"/n","mode":"copy"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"knowledge_import","arguments":{"path":"/n"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"memory_write","arguments":{"provenance":"agent_inferred"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"journal_append","arguments":{"project":"p","entry":"e","sensitive":"yes"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"session_notes","arguments":{}}})"
        "\n";
    auto ran = test::run_command({"python3", server, "--config", config.string()}, std::chrono::seconds(60),
                                 std::nullopt, input);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->output;
    std::vector<json::Value> replies;
    std::size_t start = 0;
    while (start < ran->output.size()) {
        const auto end = ran->output.find('\n', start);
        replies.push_back(json::Value::parse(ran->output.substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_EQ(replies.size(), 13u) << ran->output;
    EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "talix-brain");
    std::vector<std::string> names;
    for (const auto& tool : replies[1]["result"]["tools"]) names.push_back(tool["name"]);
    // Regression: AGENTS.md tells every agent to call session_journal,
    // brain_contribute and knowledge_import, which the server did not offer
    // (it had journal_append and memory_write and no import). Every tool the
    // block names is offered under that name, in the block's order, with
    // brain_read after the search that finds its ids.
    const std::vector<std::string> block = testing::agents_block_tool_names();
    EXPECT_EQ(block, (std::vector<std::string>{"brain_status", "project_list", "brain_search", "project_create",
                                               "knowledge_import", "session_journal", "brain_contribute"}));
    std::vector<std::string> expected = block;
    expected.insert(expected.begin() + 3, "brain_read");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(replies[2]["error"]["code"], -32700);
    EXPECT_EQ(replies[3]["error"]["code"], -32601);
    EXPECT_EQ(replies[4]["result"]["isError"], true);
    EXPECT_EQ(replies[4]["result"]["content"][0]["text"], "query must be a non-empty text");
    // The listener the grant names (port 9) is not there.
    EXPECT_EQ(replies[5]["result"]["isError"], true);
    EXPECT_TRUE(replies[5]["result"]["content"][0]["text"].get<std::string>().starts_with("TALIX OS could not be reached"));
    // project_create needs a name, and with one it calls the listener.
    EXPECT_EQ(replies[6]["result"]["content"][0]["text"], "name must be a non-empty text");
    EXPECT_TRUE(replies[7]["result"]["content"][0]["text"].get<std::string>().starts_with("TALIX OS could not be reached"));
    // knowledge_import takes add (the default) or sync; the earlier names
    // check their arguments as the tools they stand for.
    struct Answer {
        std::size_t reply;
        std::string text;
    };
    const Answer answers[] = {
        {8, "mode must be add or sync"},
        {9, "TALIX OS could not be reached"},
        {10, "claim must be a non-empty text"},
        {11, "sensitive must be true or false"},
        {12, "Unknown tool: session_notes"},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.reply);
        EXPECT_EQ(replies[a.reply]["result"]["isError"], true);
        EXPECT_TRUE(replies[a.reply]["result"]["content"][0]["text"].get<std::string>().starts_with(a.text))
            << replies[a.reply].dump();
    }
    EXPECT_EQ(ran->output.find(m_key), std::string::npos);

    // A grant others can read is not used.
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    auto loose = test::run_command({"python3", server, "--config", config.string()}, std::chrono::seconds(60),
                                   std::nullopt,
                                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"project_list"}})"
                                   "\n");
    ASSERT_TRUE(loose) << loose.error();
    EXPECT_NE(loose->output.find("The TALIX brain configuration is missing or not private; run talix connect"),
              std::string::npos) << loose->output;
}

// Regression: a call over the 1 MiB message limit was answered with id
// null, so the agent's client, waiting for its own id, waited for ever.
// Claude Code writes the id after params, so it is found past the limit;
// the connection takes the next call as usual.
TEST_F(KeldaToolTest, TheBrainToolServerAnswersAnOversizedCallUnderItsOwnId) {
    ASSERT_TRUE(init("codex", m_key));
    const auto config = vault::kelda_brain_config_path(home(), "codex");
    const std::string server = (m_tool.parent_path() / "talix_brain_mcp.py").string();
    const std::string entry(1100 * 1000, 'e');
    const std::string params =
        R"("params":{"name":"session_journal","arguments":{"project":"p","entry":"\"id\":99,{[)" + entry + R"("}})";
    struct Case {
        std::string name;
        std::string line;
        std::optional<json::Value> id;  // nullopt: no answer
    };
    const std::vector<Case> cases = {
        {"id first", R"({"jsonrpc":"2.0","id":21,"method":"tools/call",)" + params + "}", json::Value(21)},
        {"id last, after params", R"({"method":"tools/call",)" + params + R"(,"jsonrpc":"2.0","id":"call-22"})",
         json::Value("call-22")},
        {"not JSON", "[" + entry, json::Value(nullptr)},
        {"a notification", R"({"jsonrpc":"2.0","method":"notifications/progress",)" + params + "}", std::nullopt},
    };
    std::string input;
    for (const Case& c : cases) input += c.line + "\n";
    input += R"({"jsonrpc":"2.0","id":23,"method":"tools/call","params":{"name":"brain_search","arguments":{"query":" "}}})"
             "\n";
    auto ran = test::run_command({"python3", server, "--config", config.string()}, std::chrono::seconds(60),
                                 std::nullopt, input);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->output;
    std::vector<json::Value> replies;
    for (std::size_t start = 0; start < ran->output.size();) {
        const auto end = ran->output.find('\n', start);
        replies.push_back(json::Value::parse(ran->output.substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_EQ(replies.size(), 4u) << ran->output;
    std::size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.id) continue;
        const json::Value& reply = replies[next++];
        EXPECT_EQ(reply["id"], *c.id);
        EXPECT_EQ(reply["error"]["code"], -32600);
        EXPECT_EQ(reply["error"]["message"],
                  "The message is larger than the 1 MiB (1048576 bytes) this server takes in one call; send a "
                  "shorter text, or split it over several calls.");
    }
    EXPECT_EQ(replies[3]["id"], 23);
    EXPECT_EQ(replies[3]["result"]["content"][0]["text"], "query must be a non-empty text");
}

}  // namespace talix::kelda::tool_test
