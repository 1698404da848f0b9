// The MCP server commands through the real dispatcher with a real keyring
// and a real MCP server on standard I/O: environment values only in the
// keyring, kept, replaced and removed per name; refresh, its failures and
// delete; the fourteen rules of a save, each with its sentence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "ruvek/mcp/tools.h"
#include "support/build_tree.h"
#include "support/file_text.h"

namespace talix::ruvek::commands::test {
namespace mcp_commands_test {

json::Value stdio_server(const std::string& name, json::Value extra = json::Value::object()) {
    json::Value out{{"name", name}, {"transport", "stdio"}, {"command", "python3"},
                    {"args", {talix::test::in_source_tree(TALIX_MCP_TEST_SERVER)}}, {"enabled", true}};
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

class RuvekMcpCommands : public RuvekCommands {
protected:
    bool secret_present(const std::string& server_id, const std::string& name) {
        auto present = keyring::presence_read_only(
            integration::MCP_ENV_SERVICE, mcp::mcp_secret_reference("account.7", server_id, name));
        EXPECT_TRUE(present) << (present ? "" : present.error().text());
        return present && *present;
    }
};

TEST_F(RuvekMcpCommands, EnvironmentValuesLiveOnlyInTheKeyring) {
    const std::string value = "workspace-secret-4fd1c2";
    auto saved = call("save_ruvek_mcp_server",
                      {{"input", stdio_server("My Files!", {{"env", {{"WORKSPACE_DIR", value}}}})}});
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["serverId"], "my_files");
    EXPECT_EQ(saved.value["status"], "configured");
    EXPECT_EQ(saved.value["envKeys"], json::Value({"WORKSPACE_DIR"}));
    EXPECT_EQ(saved.value.dump().find(value), std::string::npos);
    EXPECT_TRUE(secret_present("my_files", "WORKSPACE_DIR"));
    // No file of the workspace (database, write-ahead log, snapshots) holds it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes = ::talix::test::stream_text(in);
        EXPECT_EQ(bytes.find(value), std::string::npos) << entry.path();
    }

    auto same_name = call("save_ruvek_mcp_server", {{"input", stdio_server("My Files!")}});
    EXPECT_FALSE(same_name.ok);
    EXPECT_EQ(same_name.error(), "An MCP server with this generated id already exists");

    auto kept = call("save_ruvek_mcp_server",
                     {{"input", stdio_server("My Files!", {{"serverId", "my_files"},
                                                           {"preserveEnvKeys", {"WORKSPACE_DIR"}}})}});
    ASSERT_TRUE(kept.ok) << kept.error();
    EXPECT_TRUE(secret_present("my_files", "WORKSPACE_DIR"));

    auto dropped = call("save_ruvek_mcp_server", {{"input", stdio_server("My Files!", {{"serverId", "my_files"}})}});
    ASSERT_TRUE(dropped.ok) << dropped.error();
    EXPECT_TRUE(dropped.value["envKeys"].empty());
    EXPECT_FALSE(secret_present("my_files", "WORKSPACE_DIR"));

    auto symbols = call("save_ruvek_mcp_server", {{"input", stdio_server("!!!")}});
    ASSERT_TRUE(symbols.ok) << symbols.error();
    EXPECT_EQ(symbols.value["serverId"], "server");
}

TEST_F(RuvekMcpCommands, RefreshRegistersToolsAndDeleteRemovesEverything) {
    auto saved = call("save_ruvek_mcp_server",
                      {{"input", stdio_server("Echo", {{"env", {{"MCP_TEST_TOKEN", "tok-93b1"}}}})}});
    ASSERT_TRUE(saved.ok) << saved.error();

    auto refreshed = call("refresh_ruvek_mcp_server", {{"serverId", "  echo "}});
    ASSERT_TRUE(refreshed.ok) << refreshed.error();
    EXPECT_EQ(refreshed.value["status"], "ready");
    std::vector<std::string> tools;
    for (const auto& tool : refreshed.value["tools"]) tools.push_back(tool["toolId"].get<std::string>());
    EXPECT_EQ(tools, (std::vector<std::string>{"mcp.echo.echo", "mcp.echo.env", "mcp.echo.fail", "mcp.echo.secret"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_registry WHERE source = 'mcp'"), 4);

    auto deleted = call("delete_ruvek_mcp_server", {{"serverId", "echo"}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_FALSE(secret_present("echo", "MCP_TEST_TOKEN"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_registry WHERE source = 'mcp'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_mcp_servers"), 0);

    for (const char* command : {"refresh_ruvek_mcp_server", "delete_ruvek_mcp_server"}) {
        SCOPED_TRACE(command);
        auto unknown = call(command, {{"serverId", "echo"}});
        EXPECT_FALSE(unknown.ok);
        EXPECT_TRUE(unknown.error().starts_with("Unable to load MCP server: ")) << unknown.error();
    }
}

TEST_F(RuvekMcpCommands, RefreshFailuresMarkTheServer) {
    auto saved = call("save_ruvek_mcp_server",
                      {{"input", stdio_server("Echo", {{"env", {{"MCP_TEST_TOKEN", "tok-93b1"}}}})}});
    ASSERT_TRUE(saved.ok) << saved.error();
    ASSERT_TRUE(call("refresh_ruvek_mcp_server", {{"serverId", "echo"}}).ok);
    // The secret vanished from the keyring: the server goes to "error" and
    // loses its tools.
    ASSERT_TRUE(keyring::os_credential_store().delete_credential(
        integration::MCP_ENV_SERVICE, mcp::mcp_secret_reference("account.7", "echo", "MCP_TEST_TOKEN")));
    auto failed = call("refresh_ruvek_mcp_server", {{"serverId", "echo"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error(), "MCP secret MCP_TEST_TOKEN is unavailable in the OS secure store");
    EXPECT_EQ(text("SELECT status FROM ruvek_mcp_servers WHERE server_id = 'echo'"), "error");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_registry WHERE source = 'mcp'"), 0);
    auto snapshot = call("read_ruvek_runtime_snapshot");
    ASSERT_TRUE(snapshot.ok);
    EXPECT_EQ(snapshot.value["mcpServers"][0]["lastError"],
              "MCP secret MCP_TEST_TOKEN is unavailable in the OS secure store");

    auto disabled = call("save_ruvek_mcp_server",
                         {{"input", stdio_server("Echo", {{"serverId", "echo"}, {"enabled", false}})}});
    ASSERT_TRUE(disabled.ok) << disabled.error();
    const std::string before = footprint();
    auto refused = call("refresh_ruvek_mcp_server", {{"serverId", "echo"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "Enable the MCP server before connecting");
    EXPECT_EQ(text("SELECT status FROM ruvek_mcp_servers WHERE server_id = 'echo'"), "disabled");
    EXPECT_EQ(footprint(), before);
}

TEST_F(RuvekMcpCommands, SaveRulesInTheirOrder) {
    json::Value env64 = json::Value::object();
    for (int i = 0; i < 64; ++i) env64["K" + std::to_string(i)] = "v";
    json::Value env65 = env64;
    std::vector<std::string> args65(65, "a");
    struct Case {
        const char* name;
        json::Value input;
        std::string sentence;  // empty: saved
    };
    const std::string env_names = "MCP environment names may use only letters, numbers, and underscores";
    const std::string http_extra = "HTTP MCP servers use a URL and cannot define command, args, or env";
    const std::string http_creds = "HTTP MCP URL must be http(s) without embedded credentials";
    const json::Value http{{"name", "Web"}, {"transport", "http"}, {"url", "https://mcp.example.test/rpc"},
                           {"enabled", true}};
    auto web = [&](json::Value changes) {
        json::Value out = http;
        for (const auto& [k, v] : changes.items()) out[k] = v;
        return out;
    };
    const std::vector<Case> cases = {
        {"1 name blank", stdio_server("  "), "MCP server name is required"},
        {"1 name of 121", stdio_server(std::string(121, 'n')), "MCP server name exceeds 120 characters"},
        {"2 transport", stdio_server("A", {{"transport", "sse"}}), "MCP transport must be stdio or http"},
        {"3 65 args", stdio_server("A", {{"args", args65}}), "MCP server arguments exceed the 64-item limit"},
        {"4 arg too long", stdio_server("A", {{"args", {std::string(2001, 'a')}}}),
         "MCP server argument is too long or contains a null byte"},
        {"4 arg with NUL", stdio_server("A", {{"args", {std::string("a\0b", 3)}}}),
         "MCP server argument is too long or contains a null byte"},
        {"5 65 names", stdio_server("A", {{"env", env64}, {"preserveEnvKeys", {"EXTRA"}}}),
         "MCP server environment exceeds the 64-entry limit"},
        {"6 name with a dash", stdio_server("A", {{"env", {{"BAD-NAME", "v"}}}}), env_names},
        {"6 preserved name blank", stdio_server("A", {{"preserveEnvKeys", {""}}}), env_names},
        {"7 value of 16385", stdio_server("A", {{"env", {{"BIG", std::string(16385, 'v')}}}}),
         "MCP environment value for BIG exceeds 16 KiB"},
        {"8 stdio without command", stdio_server("A", {{"command", nullptr}}), "stdio MCP servers require a command"},
        {"9 command with NUL", stdio_server("A", {{"command", std::string("py\0", 3)}}), "MCP server command is invalid"},
        {"10 stdio with a URL", stdio_server("A", {{"url", "https://x.test"}}),
         "stdio MCP servers cannot also define an HTTP URL"},
        {"8 http with args", web({{"args", {"a"}}}), http_extra},
        {"8 http with env", web({{"env", {{"K", "v"}}}}), http_extra},
        {"9 http without URL", web({{"url", " "}}), "HTTP MCP servers require a URL"},
        {"10 http URL invalid", web({{"url", "not a url"}}), "HTTP MCP server URL is invalid"},
        {"11 http URL with a user", web({{"url", "https://user:pw@mcp.example.test/"}}), http_creds},
        {"11 other scheme", web({{"url", "ftp://mcp.example.test/"}}), http_creds},
        {"13 server id invalid", stdio_server("A", {{"serverId", "bad id"}}), "MCP server id is invalid"},
        {"env null", stdio_server("A", {{"env", nullptr}}),
         "invalid args `input` for command `save_ruvek_mcp_server`: field `env`: invalid type: null, expected a map"},
        {"enabled missing", json::Value{{"name", "A"}, {"transport", "stdio"}, {"command", "x"}},
         "invalid args `input` for command `save_ruvek_mcp_server`: missing field `enabled`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = footprint();
        auto answer = call("save_ruvek_mcp_server", {{"input", c.input}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(), before);
    }
    // The limits themselves pass: 64 names, a value of 16 KiB, null command
    // and URL for an http server.
    env65["K0"] = std::string(16384, 'v');
    auto at_limits = call("save_ruvek_mcp_server", {{"input", stdio_server("Limits", {{"env", env65}})}});
    ASSERT_TRUE(at_limits.ok) << at_limits.error();
    EXPECT_EQ(at_limits.value["envKeys"].size(), 64u);
    auto web_saved = call("save_ruvek_mcp_server", {{"input", web({{"command", nullptr}})}});
    ASSERT_TRUE(web_saved.ok) << web_saved.error();
    EXPECT_TRUE(web_saved.value["args"].empty());
}

// A sign-in to another account while the server is being started: the
// refresh ends with the authority error, its server stays "connecting" and
// the new account gets nothing.
TEST_F(RuvekMcpCommands, AnAccountSwitchDuringDiscoveryWritesNothing) {
    const auto started = m_dir->path() / "started";
    const auto go = m_dir->path() / "go";
    const std::string script = "touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                               "' ]; do sleep 0.05; done; exec python3 '" +
                               talix::test::in_source_tree(TALIX_MCP_TEST_SERVER) + "'";
    auto saved = call("save_ruvek_mcp_server",
                      {{"input", {{"name", "Slow"}, {"transport", "stdio"}, {"command", "sh"},
                                  {"args", {"-c", script}}, {"enabled", true}}}});
    ASSERT_TRUE(saved.ok) << saved.error();

    std::optional<Result<json::Ordered>> refreshed;
    std::thread refresh([&] { refreshed.emplace(refresh_ruvek_mcp_server(*m_state, "slow")); });
    // The server's start is the point between the fences; wait for it
    // (bounded), switch accounts, then let the server go on.
    for (int i = 0; i < 600 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool reached = std::filesystem::exists(started);
    sign_in(8);
    std::ofstream(go.string()).put('\n');
    refresh.join();
    ASSERT_TRUE(reached);

    ASSERT_TRUE(refreshed.has_value());
    ASSERT_FALSE(refreshed->has_value());
    EXPECT_EQ(refreshed->error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_EQ(text("SELECT status FROM ruvek_mcp_servers WHERE owner_account_ref = 'account.7'"), "connecting");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_registry WHERE source = 'mcp'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_mcp_servers WHERE owner_account_ref = 'account.8'"), 0);
}

// A refresh waits on a server that is started but has not spoken yet: the
// commands sent after it answer meanwhile, and the refresh ends "ready" once
// the server answers. Only the order of the answers is checked; a watchdog
// lets the server speak after a minute so that a refresh holding the other
// commands fails the test instead of hanging it.
TEST_F(RuvekMcpCommands, ASmallCommandAnswersWhileARefreshWaitsOnItsServer) {
    const auto started = m_dir->path() / "started";
    const auto go = m_dir->path() / "go";
    const std::string script = "touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                               "' ]; do sleep 0.05; done; exec python3 '" +
                               talix::test::in_source_tree(TALIX_MCP_TEST_SERVER) + "'";
    auto saved = call("save_ruvek_mcp_server",
                      {{"input", {{"name", "Slow"}, {"transport", "stdio"}, {"command", "sh"},
                                  {"args", {"-c", script}}, {"enabled", true}}}});
    ASSERT_TRUE(saved.ok) << saved.error();

    std::mutex mutex;
    std::vector<std::string> answered;
    auto send = [&](const std::string& command, json::Value arguments) {
        auto sent = dispatcher::testing::make_call(command, std::move(arguments), m_app, [&, command] {
            {
                std::lock_guard lock(mutex);
                answered.push_back(command);
            }
            m_main.wake();
        });
        m_dispatcher->handle(std::move(sent.invocation));
        return sent.log;
    };
    auto receive = [&](const std::shared_ptr<dispatcher::testing::AnswerLog>& log) {
        while (log->count() == 0)
            if (!m_main.run_next([&] { return log->count() > 0; })) break;
        const auto answers = log->answers();
        EXPECT_EQ(answers.size(), 1u);
        Answer out;
        if (answers.empty()) return out;
        out.ok = answers[0].status == dispatcher::ReplyStatus::resolved;
        out.value = json::parse_strict(answers[0].value.dump()).value_or(json::Value());
        return out;
    };

    const std::int64_t conversations_before = count("SELECT COUNT(*) FROM ruvek_conversations");
    auto refresh = send("refresh_ruvek_mcp_server", {{"serverId", "slow"}});
    for (int i = 0; i < 600 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(started));
    std::jthread watchdog([go](std::stop_token stop) {
        for (int i = 0; i < 1200 && !stop.stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ofstream(go.string()).put('\n');
    });

    const auto snapshot = receive(send("read_ruvek_runtime_snapshot", json::Value::object()));
    ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
    EXPECT_EQ(snapshot.value["mcpServers"][0]["status"], "connecting");
    const auto created = receive(send("create_ruvek_conversation", {{"input", {{"title", "While it waits"}}}}));
    ASSERT_TRUE(created.ok) << created.value.dump();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(answered, (std::vector<std::string>{"read_ruvek_runtime_snapshot", "create_ruvek_conversation"}));
    }

    std::ofstream(go.string()).put('\n');
    const auto refreshed = receive(refresh);
    ASSERT_TRUE(refreshed.ok) << refreshed.value.dump();
    EXPECT_EQ(refreshed.value["status"], "ready");
    EXPECT_EQ(refreshed.value["tools"].size(), 4u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversations"), conversations_before + 1);
}

}  // namespace mcp_commands_test
}  // namespace talix::ruvek::commands::test
