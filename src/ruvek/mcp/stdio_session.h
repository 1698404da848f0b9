// A session with an MCP server started as a child process and spoken to over
// its standard input and output, one JSON-RPC message per line. The child
// leads its own process group; two reader threads (standard output into a
// bounded line queue, standard error into a 16 KiB capture) live exactly as
// long as the session, and dropping the session stops the whole group and
// joins them. A session is used by the one thread that opened it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::mcp {

// What a server may leave on standard error for error sentences.
inline constexpr std::size_t MCP_STDERR_CAP = 16384;
inline constexpr std::chrono::seconds MCP_REPLY_TIMEOUT{10};
inline constexpr std::chrono::milliseconds MCP_STOP_GRACE{500};

using McpEnvironment = std::map<std::string, std::string>;

class StdioMcpSession {
public:
    // Starts the configured command with the server's environment (names of
    // 1 to 128 ASCII letters, digits and "_", checked before anything runs)
    // and both reader threads.
    [[nodiscard]] static Result<StdioMcpSession> spawn(const types::RuvekMcpServer& server, McpEnvironment env);

    StdioMcpSession(StdioMcpSession&&) noexcept;
    StdioMcpSession& operator=(StdioMcpSession&&) noexcept;
    // Closes the server's input, gives it 500 ms to exit, then kills its
    // whole process group and joins the readers.
    ~StdioMcpSession();

    // One message as a line of compact JSON on the server's input.
    [[nodiscard]] Result<void> write_message(const json::Value& message);
    // Writes the request and waits up to 10 seconds for the reply with its
    // id, skipping blank lines, notifications and other replies.
    [[nodiscard]] Result<json::Value> request(std::string_view method, json::Value params);
    // What the server wrote to standard error so far, redacted;
    // "no safe stderr detail" when there is nothing.
    [[nodiscard]] std::string safe_stderr() const;

    struct State;

private:
    explicit StdioMcpSession(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Whether a variable name may be passed to a server: 1 to 128 bytes of
// ASCII letters, digits and "_".
[[nodiscard]] bool valid_mcp_env_name(std::string_view name);

}  // namespace talix::ruvek::mcp
