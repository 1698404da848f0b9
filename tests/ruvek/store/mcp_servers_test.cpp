// MCP servers on a migrated database file: one table of refused
// configurations (first violation only, nothing written), generated and
// given ids, the sealed configuration, status with a redacted and cut last
// error, tool synchronisation with its binding failure, disabling and
// deletion.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/mcp_servers.h"
#include "ruvek/store/tool_registry.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace mcp_servers_test {

constexpr const char* OWNER = "account.3";

types::RuvekMcpServerInput stdio(std::string name) {
    types::RuvekMcpServerInput in;
    in.name = std::move(name);
    in.transport = "stdio";
    in.command = " npx ";
    in.args = {"-y", "@modelcontextprotocol/server-filesystem", "/tmp"};
    in.enabled = true;
    return in;
}

types::RuvekMcpServerInput http(std::string url) {
    types::RuvekMcpServerInput in;
    in.name = "Remote";
    in.transport = "http";
    in.url = std::move(url);
    in.enabled = true;
    return in;
}

types::RuvekDiscoveredMcpTool tool(std::string name) {
    return {.name = std::move(name),
            .description = "Reads a file",
            .input_schema = json::parse_strict(R"({"type":"object","properties":{"path":{"type":"string"}}})").value()};
}

class RuvekMcpServersTest : public testing_support::MigratedRuvekStoreTest {
protected:
    void SetUp() override {
        testing_support::MigratedRuvekStoreTest::SetUp();
        ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    }
    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }
    std::string counts() {
        return text("SELECT (SELECT COUNT(*) FROM ruvek_mcp_servers) || '/' || (SELECT COUNT(*) FROM ruvek_mcp_tools)"
                    " || '/' || (SELECT COUNT(*) FROM ruvek_tool_registry) || '/' ||"
                    " (SELECT COUNT(*) FROM ruvek_tool_permissions)");
    }
    Result<types::RuvekMcpServer> save(const types::RuvekMcpServerInput& in, std::vector<std::string> keys = {}) {
        return save_mcp_server(db(), *m_cipher, OWNER, in, keys);
    }
};

TEST_F(RuvekMcpServersTest, RefusedConfigurationsNameTheirFirstViolationAndWriteNothing) {
    const auto s = [](auto change) {
        types::RuvekMcpServerInput in = stdio("Files");
        change(in);
        return in;
    };
    const auto h = [](auto change) {
        types::RuvekMcpServerInput in = http("https://mcp.example.test/rpc");
        change(in);
        return in;
    };
    std::vector<std::string> sixty_five(65, "a");
    std::map<std::string, std::string> many_env;
    for (int i = 0; i < 33; ++i) many_env["K" + std::to_string(i)] = "v";
    struct Case {
        const char* name;
        types::RuvekMcpServerInput input;
        std::vector<std::string> keys;
        const char* error;
    };
    const Case cases[] = {
        {"blank name", s([](auto& in) { in.name = "  "; }), {}, "MCP server name is required"},
        {"capital transport", s([](auto& in) { in.transport = "Stdio"; }), {}, "MCP transport must be stdio or http"},
        {"65 arguments", s([&](auto& in) { in.args = sixty_five; }), {}, "MCP server arguments exceed the 64-item limit"},
        {"argument of 2001", s([](auto& in) { in.args = {std::string(2001, 'a')}; }), {},
         "MCP server argument is too long or contains a null byte"},
        {"argument with NUL", s([](auto& in) { in.args = {std::string("a\0b", 3)}; }), {},
         "MCP server argument is too long or contains a null byte"},
        {"65 environment entries",
         s([&](auto& in) { in.env = many_env; in.preserve_env_keys = std::vector<std::string>(32, "KEEP"); }), {},
         "MCP server environment exceeds the 64-entry limit"},
        {"preserved name with a dash", s([](auto& in) { in.preserve_env_keys = {"API-KEY"}; }), {},
         "MCP environment names may use only letters, numbers, and underscores"},
        {"supplied name of 129", s([](auto& in) { in.env = {{std::string(129, 'K'), "v"}}; }), {},
         "MCP environment names may use only letters, numbers, and underscores"},
        {"value of 16385", s([](auto& in) { in.env = {{"TOKEN", std::string(16385, 'v')}}; }), {},
         "MCP environment value for TOKEN exceeds 16 KiB"},
        {"stdio without command", s([](auto& in) { in.command = " "; }), {}, "stdio MCP servers require a command"},
        {"command of 2001", s([](auto& in) { in.command = std::string(2001, 'c'); }), {},
         "MCP server command is invalid"},
        {"stdio with URL", s([](auto& in) { in.url = "http://127.0.0.1:1"; }), {},
         "stdio MCP servers cannot also define an HTTP URL"},
        {"http with args", h([](auto& in) { in.args = {"x"}; }), {},
         "HTTP MCP servers use a URL and cannot define command, args, or env"},
        {"http with env", h([](auto& in) { in.preserve_env_keys = {"TOKEN"}; }), {},
         "HTTP MCP servers use a URL and cannot define command, args, or env"},
        {"http without URL", h([](auto& in) { in.url = std::nullopt; }), {}, "HTTP MCP servers require a URL"},
        {"URL not parsed", h([](auto& in) { in.url = "::not a url"; }), {}, "HTTP MCP server URL is invalid"},
        {"user in URL", h([](auto& in) { in.url = "https://me@mcp.example.test/"; }), {},
         "HTTP MCP URL must be http(s) without embedded credentials"},
        {"password in URL", h([](auto& in) { in.url = "https://:pw@mcp.example.test/"; }), {},
         "HTTP MCP URL must be http(s) without embedded credentials"},
        {"ftp URL", h([](auto& in) { in.url = "ftp://mcp.example.test/"; }), {},
         "HTTP MCP URL must be http(s) without embedded credentials"},
        {"file URL", h([](auto& in) { in.url = "file:///etc/passwd"; }), {},
         "HTTP MCP URL must be http(s) without embedded credentials"},
        {"recorded name with a space", s([](auto&) {}), {"MY KEY"},
         "MCP environment names may use only letters, numbers, and underscores"},
        {"given id with a space", s([](auto& in) { in.server_id = "my server"; }), {}, "MCP server id is invalid"},
        {"name and transport", s([](auto& in) { in.name = ""; in.transport = "tcp"; }), {},
         "MCP server name is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = save(c.input, c.keys);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(counts(), "0/0/9/9");
    }
    // The bounds themselves are accepted.
    std::vector<std::string> sixty_four(64, std::string(2000, 'a'));
    EXPECT_TRUE(save(s([&](auto& in) { in.args = sixty_four; in.env = {{"TOKEN", std::string(16384, 'v')}}; })));
    EXPECT_TRUE(save(h([](auto& in) { in.url = "http://127.0.0.1:8931/mcp"; in.server_id = "local"; })));
}

TEST_F(RuvekMcpServersTest, IdsAreGeneratedOrGivenAndTheConfigurationIsSealed) {
    const types::RuvekMcpServer files =
        save(stdio(" Files "), {"TOKEN", "API_KEY", "TOKEN"}).value();
    EXPECT_EQ(files.server_id, "files");
    EXPECT_EQ(files.name, "Files");
    EXPECT_EQ(files.command, std::optional<std::string>("npx"));
    EXPECT_EQ(files.env_keys, (std::vector<std::string>{"API_KEY", "TOKEN"}));
    EXPECT_EQ(files.url, std::nullopt);
    EXPECT_EQ(files.status, "configured");
    EXPECT_EQ(text("SELECT instr(config_ciphertext, 'npx') + instr(config_ciphertext, 'TOKEN') FROM"
                   " ruvek_mcp_servers"),
              "0");

    EXPECT_EQ(save(stdio("files!")).error(), "An MCP server with this generated id already exists");
    types::RuvekMcpServerInput second = stdio("files!");
    second.server_id = "files-2";
    EXPECT_EQ(save(second).value().server_id, "files-2");
    types::RuvekMcpServerInput replace = stdio("Files again");
    replace.server_id = "files";
    replace.command = "uvx";
    replace.url = "   ";
    const types::RuvekMcpServer replaced = save(replace).value();
    EXPECT_EQ(replaced.command, std::optional<std::string>("uvx"));
    EXPECT_EQ(replaced.url, std::nullopt);
    EXPECT_EQ(replaced.created_at, files.created_at);
    EXPECT_EQ(save(stdio("?!*")).value().server_id, "server");

    const std::vector<types::RuvekMcpServer> listed = mcp_servers(db(), *m_cipher, OWNER).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "?!*");
    EXPECT_EQ(listed[1].name, "Files again");
    EXPECT_TRUE(mcp_servers(db(), *m_cipher, "account.4").value().empty());
}

TEST_F(RuvekMcpServersTest, StatusKeepsARedactedLastErrorOfAtMost600Characters) {
    ASSERT_TRUE(save(stdio("Files")));
    EXPECT_EQ(set_mcp_server_status(db(), *m_cipher, OWNER, "files", "Ready", std::nullopt).error(),
              "MCP server status is invalid");
    EXPECT_EQ(set_mcp_server_status(db(), *m_cipher, OWNER, "none", "ready", std::nullopt).error(),
              "MCP server was not found");
    std::string padding;
    for (int i = 0; i < 80; ++i) padding += "more text ";
    const types::RuvekMcpServer failed =
        set_mcp_server_status(db(), *m_cipher, OWNER, "files", "error",
                              "spawn failed: Authorization: Bearer sk-live-0123456789abcdef0123 " + padding)
            .value();
    EXPECT_EQ(failed.status, "error");
    ASSERT_TRUE(failed.last_error);
    EXPECT_EQ(failed.last_error->size(), 600u);
    EXPECT_EQ(failed.last_error->find("sk-live"), std::string::npos);
    EXPECT_NE(failed.last_error->find("[redacted]"), std::string::npos);
    EXPECT_EQ(set_mcp_server_status(db(), *m_cipher, OWNER, "files", "ready", std::nullopt).value().last_error,
              std::nullopt);
}

TEST_F(RuvekMcpServersTest, SynchronisationReplacesToolsAndABindingFailureLeavesNone) {
    ASSERT_TRUE(save(stdio("Files")));
    const auto synced =
        sync_mcp_tools(db(), *m_cipher, OWNER, "files", {tool("read_file"), tool("list dir"), tool("gone")});
    ASSERT_TRUE(synced) << synced.error();
    const std::vector<types::RuvekToolSpec>& first = *synced;
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1].tool_id, "mcp.files.list_dir");
    EXPECT_EQ(first[1].display_name, "Files \u00b7 list dir");
    EXPECT_EQ(first[1].capability, "mcp.files");
    EXPECT_EQ(tool_permission(db(), OWNER, "mcp.files.read_file").value().approval_mode, "ask");
    EXPECT_EQ(counts(), "1/3/12/12");

    // A second synchronisation drops what the server no longer offers; a
    // long remote name is cut at 180.
    const std::string long_name(200, 'n');
    const auto second = sync_mcp_tools(db(), *m_cipher, OWNER, "files", {tool("read_file"), tool(long_name)});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)[1].tool_id, ("mcp.files." + long_name).substr(0, 180));
    EXPECT_EQ((*second)[1].display_name, ("Files \u00b7 " + long_name).substr(0, 161));
    const RuvekMcpToolBinding binding = mcp_tool_binding(db(), *m_cipher, OWNER, "mcp.files.read_file").value();
    EXPECT_EQ(binding.remote_tool_name, "read_file");
    EXPECT_EQ(binding.server.tools.size(), 2u);
    EXPECT_EQ(mcp_tool_binding(db(), *m_cipher, OWNER, "mcp.files.gone").error(),
              "Registered MCP tool has no live server binding");
    EXPECT_EQ(counts(), "1/2/11/11");

    // Two remote names with one registry id.
    const auto clash = sync_mcp_tools(db(), *m_cipher, OWNER, "files", {tool("a.b"), tool("a_b")});
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().starts_with("Unable to bind discovered MCP tool: ")) << clash.error();
    EXPECT_EQ(counts(), "1/0/9/9");

    // Saving disabled removes the tools; re-enabling does not bring them
    // back; a disabled server registers none.
    ASSERT_TRUE(sync_mcp_tools(db(), *m_cipher, OWNER, "files", {tool("read_file")}));
    types::RuvekMcpServerInput off = stdio("Files");
    off.server_id = "files";
    off.enabled = false;
    EXPECT_EQ(save(off).value().status, "disabled");
    EXPECT_EQ(counts(), "1/0/9/9");
    EXPECT_EQ(sync_mcp_tools(db(), *m_cipher, OWNER, "files", {tool("read_file")}).error(),
              "Disabled MCP servers cannot register tools");
    off.enabled = true;
    EXPECT_TRUE(save(off).value().tools.empty());

    // Deleting takes the tools along.
    ASSERT_TRUE(sync_mcp_tools(db(), *m_cipher, OWNER, "files", {tool("read_file")}));
    ASSERT_TRUE(delete_mcp_server(db(), OWNER, "files"));
    EXPECT_EQ(counts(), "0/0/9/9");
    EXPECT_EQ(delete_mcp_server(db(), OWNER, "files").error(), "MCP server was not found");
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(RuvekMcpServersTest, AStoredConfigurationThatNoLongerOpensNamesTheRowNeverItsContent) {
    ASSERT_TRUE(save(stdio("Files")));
    ASSERT_TRUE(db().exec("UPDATE ruvek_mcp_servers SET config_ciphertext = '{\"npx-secret\":1}'"));
    const auto loaded = mcp_server(db(), *m_cipher, OWNER, "files");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("Unable to load MCP server: ruvek_mcp_servers row files: Ruvek"))
        << loaded.error();
    EXPECT_EQ(loaded.error().find("npx"), std::string::npos);
}

}  // namespace mcp_servers_test
}  // namespace talix::ruvek::store
