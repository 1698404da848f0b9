// MCP against the public reference servers from npm (pinned in servers/ and
// installed by scripts/setup): "everything" over standard I/O and over
// streamable HTTP, and "filesystem" over standard I/O, each started with the
// system's node the way a user would configure it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ruvek/mcp/permit.h"
#include "ruvek/mcp/tools.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::ruvek::mcp {
namespace npm_servers_test {

using json::Value;
namespace fs = std::filesystem;

fs::path server_script(const char* package) {
    return fs::path(TALIX_MCP_SERVERS) / "@modelcontextprotocol" / package / "dist" / "index.js";
}

std::size_t active_count() {
    return active_mcp_calls().with_locked_ignoring_poison([](std::size_t& count) { return count; });
}

std::vector<std::string> names(const std::vector<McpDiscoveredTool>& tools) {
    std::vector<std::string> out;
    for (const auto& tool : tools) out.push_back(tool.name);
    return out;
}

bool has_name(const std::vector<McpDiscoveredTool>& tools, std::string_view name) {
    for (const auto& tool : tools)
        if (tool.name == name) return true;
    return false;
}

// The text of a result's only content entry.
std::string only_text(const McpCallOutcome& outcome) {
    if (!outcome.content.is_array() || outcome.content.size() != 1) return "(content: " + outcome.content.dump() + ")";
    const Value& entry = outcome.content[0];
    if (entry.value("type", "") != "text" || !entry.contains("text") || !entry["text"].is_string())
        return "(entry: " + entry.dump() + ")";
    return entry["text"].get<std::string>();
}

types::RuvekMcpServer node_server(const char* package, std::vector<std::string> args) {
    types::RuvekMcpServer server;
    server.server_id = std::string("npm-") + package;
    server.name = package;
    server.transport = "stdio";
    server.command = "node";
    server.args = {server_script(package).string()};
    server.args.insert(server.args.end(), args.begin(), args.end());
    server.enabled = true;
    return server;
}

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// "everything" in its streamable HTTP mode on a free loopback port, for as
// long as this object lives.
class EverythingOverHttp {
public:
    EverythingOverHttp() : m_port(free_loopback_port()) {
        if (m_port == 0) return;
        const std::string script = server_script("server-everything").string();
        const std::string port = std::to_string(m_port);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setenv("PORT", port.c_str(), 1);
            ::freopen("/dev/null", "w", stdout);
            ::freopen("/dev/null", "w", stderr);
            ::execlp("node", "node", script.c_str(), "streamableHttp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 20 s for node to start listening.
        for (int attempt = 0; attempt < 400 && m_pid > 0; ++attempt) {
            if (accepts_connections(m_port)) {
                m_ready = true;
                return;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EverythingOverHttp(const EverythingOverHttp&) = delete;
    EverythingOverHttp& operator=(const EverythingOverHttp&) = delete;
    ~EverythingOverHttp() { kill(); }

    bool ready() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    types::RuvekMcpServer config() const {
        types::RuvekMcpServer server;
        server.server_id = "npm-everything-http";
        server.name = "everything";
        server.transport = "http";
        server.url = "http://127.0.0.1:" + std::to_string(m_port) + "/mcp";
        server.enabled = true;
        return server;
    }

private:
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Our own child processes whose command line mentions `marker`.
std::vector<pid_t> children_running(std::string_view marker) {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat = ::talix::test::stream_text(stat_file);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != self || state == "Z") continue;
        // A child that ends before its read reads as empty (ESRCH).
        std::string cmdline = test::read_text_file(entry.path() / "cmdline").value_or("");
        if (cmdline.find(marker) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

enum class Transport { Stdio, Http };

const char* transport_name(Transport transport) { return transport == Transport::Stdio ? "stdio" : "http"; }

class McpNpmServers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(server_script("server-everything")) || !fs::exists(server_script("server-filesystem")))
            GTEST_SKIP() << "npm MCP servers are not installed under '" << TALIX_MCP_SERVERS
                         << "'; run scripts/setup (make build does)";
    }
    void TearDown() override { EXPECT_EQ(active_count(), 0u); }

    // The configuration reaching "everything" over `transport`; the HTTP
    // server is started on first use and lives as long as the test.
    types::RuvekMcpServer everything(Transport transport) {
        if (transport == Transport::Stdio) return node_server("server-everything", {"stdio"});
        if (!m_http) m_http.emplace();
        EXPECT_TRUE(m_http->ready()) << "server-everything did not start listening in streamable HTTP mode";
        return m_http->config();
    }

    std::optional<EverythingOverHttp> m_http;
};

constexpr Transport TRANSPORTS[] = {Transport::Stdio, Transport::Http};

TEST_F(McpNpmServers, EverythingListsItsToolsAndAnswersCalls) {
    for (const Transport transport : TRANSPORTS) {
        SCOPED_TRACE(transport_name(transport));
        const auto server = everything(transport);

        const auto tools = discover_mcp_tools(server, {});
        ASSERT_TRUE(tools) << tools.error();
        for (const char* name : {"echo", "get-sum", "trigger-long-running-operation"})
            EXPECT_TRUE(has_name(*tools, name)) << name << " missing from " << testing::PrintToString(names(*tools));
        for (const auto& tool : *tools) {
            if (tool.name != "echo") continue;
            EXPECT_FALSE(tool.description.empty());
            EXPECT_EQ(tool.input_schema.value("type", ""), "object");
            EXPECT_TRUE(tool.input_schema["properties"].contains("message")) << tool.input_schema.dump();
        }

        struct Call {
            const char* tool;
            const char* arguments;
            std::string text;
        };
        const Call calls[] = {
            {"echo", R"({"message":"hello from talix"})", "Echo: hello from talix"},
            {"echo", R"({"message":"ünïcødé ✓ \"quoted\"\nline"})", "Echo: ünïcødé ✓ \"quoted\"\nline"},
            {"get-sum", R"({"a":2,"b":3})", "The sum of 2 and 3 is 5."},
            {"get-sum", R"({"a":-1.5,"b":0.25})", "The sum of -1.5 and 0.25 is -1.25."},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(call.arguments);
            const auto outcome = call_mcp_tool(server, {}, call.tool, Value::parse(call.arguments));
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_FALSE(outcome->is_error);
            EXPECT_EQ(only_text(*outcome), call.text);
        }
    }
}

TEST_F(McpNpmServers, EverythingRefusalsAreTheServersVerdictNotAFailedCall) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* text_part;
    };
    const Case cases[] = {
        {"get-sum", R"({"a":"two","b":3})", "Invalid arguments for tool get-sum"},
        {"get-sum", R"({})", "Invalid arguments for tool get-sum"},
        {"no-such-tool", R"({})", "Tool no-such-tool not found"},
    };
    for (const Transport transport : TRANSPORTS) {
        SCOPED_TRACE(transport_name(transport));
        const auto server = everything(transport);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
            const auto outcome = call_mcp_tool(server, {}, c.tool, Value::parse(c.arguments));
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_TRUE(outcome->is_error);
            EXPECT_NE(only_text(*outcome).find(c.text_part), std::string::npos) << only_text(*outcome);
        }
    }
}

TEST_F(McpNpmServers, EverythingKilledDuringACallEndsThatCallWithItsSentence) {
    // The operation would run 60 s, far past the 10 s reply timeout: only
    // noticing the dead server gives the sentences below.
    const Value arguments = Value::parse(R"({"duration":60,"steps":60})");
    struct Case {
        Transport transport;
        std::string error_start;
    };
    const Case cases[] = {
        {Transport::Stdio, "MCP server closed its output unexpectedly"},
        // The server had begun its event stream: the call was under way.
        {Transport::Http, "Unable to read HTTP MCP response: transfer closed with outstanding read data remaining"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(transport_name(c.transport));
        const auto server = everything(c.transport);
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            for (int attempt = 0; attempt < 400 && !killed; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Let the handshake finish and the call reach the server first.
                if (attempt < 30) continue;
                if (c.transport == Transport::Http) {
                    m_http->kill();
                    killed = true;
                } else {
                    for (const pid_t pid : children_running("server-everything")) {
                        ::kill(pid, SIGKILL);
                        killed = true;
                    }
                }
            }
        });
        const auto outcome = call_mcp_tool(server, {}, "trigger-long-running-operation", arguments);
        killer.join();
        EXPECT_TRUE(killed) << "the server process was never found";
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().rfind(c.error_start, 0), 0u) << outcome.error();
        EXPECT_TRUE(children_running("server-everything").empty());
    }
}

TEST_F(McpNpmServers, FilesystemServesItsFolderAndRefusesPathsOutsideIt) {
    auto allowed = test::TempDir::create("mcp-fs-allowed");
    ASSERT_TRUE(allowed);
    auto outside = test::TempDir::create("mcp-fs-outside");
    ASSERT_TRUE(outside);
    // The server compares real paths; the folders' own may sit behind links.
    const fs::path root = fs::canonical(allowed->path());
    const fs::path away = fs::canonical(outside->path());
    ASSERT_TRUE(allowed->write_file("note.txt", "hello, filesystem\n"));
    ASSERT_TRUE(allowed->write_file("sub/deeper.txt", "two\n"));
    ASSERT_TRUE(outside->write_file("secret.txt", "not yours\n"));
    const auto server = node_server("server-filesystem", {root.string()});

    const auto tools = discover_mcp_tools(server, {});
    ASSERT_TRUE(tools) << tools.error();
    for (const char* name : {"read_text_file", "list_directory", "write_file"})
        EXPECT_TRUE(has_name(*tools, name)) << name << " missing from " << testing::PrintToString(names(*tools));

    const auto listing = call_mcp_tool(server, {}, "list_directory", Value{{"path", root.string()}});
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_FALSE(listing->is_error);
    const std::string listed = only_text(*listing);
    EXPECT_NE(listed.find("[FILE] note.txt"), std::string::npos) << listed;
    EXPECT_NE(listed.find("[DIR] sub"), std::string::npos) << listed;

    const auto read = call_mcp_tool(server, {}, "read_text_file", Value{{"path", (root / "note.txt").string()}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->is_error);
    EXPECT_EQ(only_text(*read), "hello, filesystem\n");

    const std::string refused_paths[] = {
        (away / "secret.txt").string(),
        (root / ".." / away.filename() / "secret.txt").string(),
        "/etc/hostname",
    };
    for (const std::string& path : refused_paths) {
        SCOPED_TRACE(path);
        const auto outcome = call_mcp_tool(server, {}, "read_text_file", Value{{"path", path}});
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(outcome->is_error);
        const std::string text = only_text(*outcome);
        EXPECT_NE(text.find("Access denied"), std::string::npos) << text;
        EXPECT_EQ(text.find("not yours"), std::string::npos) << text;
    }
}

}  // namespace npm_servers_test
}  // namespace talix::ruvek::mcp
