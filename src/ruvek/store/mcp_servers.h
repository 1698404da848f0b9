// The account's MCP server configurations, their connection status and the
// tools discovered on each enabled server (registry tools of source "mcp"
// plus a binding to the server and the remote tool name). The configuration
// is sealed; of the environment only the variable names are kept here, the
// values live in the OS keyring. The store never connects to a server. On
// the store's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/records.h"
#include "ruvek/types/tool_records.h"

namespace talix::storage {
class Connection;
class Statement;
}  // namespace talix::storage

namespace talix::ruvek::store {

inline constexpr std::size_t MCP_LAST_ERROR_LIMIT = 600;

struct RuvekMcpToolBinding {
    types::RuvekMcpServer server;
    std::string remote_tool_name;
};

// 1 to 128 bytes of ASCII letters, digits and "_".
[[nodiscard]] Result<void> validate_mcp_env_key(std::string_view name);
// The first violation of the input's rules; nothing is written.
[[nodiscard]] Result<void> validate_mcp_server_input(const types::RuvekMcpServerInput& input);

// Validates, seals and writes a configuration in one immediate transaction
// (a server saved disabled loses its tools in it). `env_keys`: the variable
// names the configuration records (preserved and newly supplied).
[[nodiscard]] Result<types::RuvekMcpServer> save_mcp_server(storage::Connection& db,
                                                            const cipher::RuvekFieldCipher& cipher,
                                                            std::string_view owner_account_ref,
                                                            const types::RuvekMcpServerInput& input,
                                                            const std::vector<std::string>& env_keys);
[[nodiscard]] Result<types::RuvekMcpServer> mcp_server(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                       std::string_view owner_account_ref, std::string_view server_id);
// Ordered by name, then server id.
[[nodiscard]] Result<std::vector<types::RuvekMcpServer>> mcp_servers(storage::Connection& db,
                                                                     const cipher::RuvekFieldCipher& cipher,
                                                                     std::string_view owner_account_ref);
[[nodiscard]] Result<void> delete_mcp_server(storage::Connection& db, std::string_view owner_account_ref,
                                             std::string_view server_id);
// One statement; the last error redacted and cut to 600 characters.
[[nodiscard]] Result<types::RuvekMcpServer> set_mcp_server_status(storage::Connection& db,
                                                                  const cipher::RuvekFieldCipher& cipher,
                                                                  std::string_view owner_account_ref,
                                                                  std::string_view server_id, std::string_view status,
                                                                  const std::optional<std::string>& last_error);
// Replaces the server's tools with the discovered ones; each registration
// takes its own transaction, so this runs outside any.
[[nodiscard]] Result<std::vector<types::RuvekToolSpec>> sync_mcp_tools(
    storage::Connection& db, const cipher::RuvekFieldCipher& cipher, std::string_view owner_account_ref,
    std::string_view server_id, const std::vector<types::RuvekDiscoveredMcpTool>& tools);
// Removes the server's bindings, their registry tools and permissions; no
// transaction of its own (callers that need one hold it).
[[nodiscard]] Result<void> clear_mcp_tools(storage::Connection& db, std::string_view owner_account_ref,
                                           std::string_view server_id);
[[nodiscard]] Result<RuvekMcpToolBinding> mcp_tool_binding(storage::Connection& db,
                                                           const cipher::RuvekFieldCipher& cipher,
                                                           std::string_view owner_account_ref,
                                                           std::string_view registry_tool_id);

}  // namespace talix::ruvek::store
