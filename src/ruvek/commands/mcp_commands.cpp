#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "ruvek/commands/commands.h"
#include "ruvek/mcp/tools.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

using store::RuvekStore;
using types::RuvekMcpServer;

namespace {

// What a command's first fence hands to the steps done outside the lock.
struct Captured {
    ActiveAccountAuthority authority;
    RuvekMcpServer server;
    std::vector<std::string> previous_env_keys;
};

}  // namespace

Result<json::Ordered> save_ruvek_mcp_server(RuvekCommandState& state, types::RuvekMcpServerInput input) {
    std::vector<std::string> env_keys = input.preserve_env_keys;
    for (const auto& entry : input.env) env_keys.push_back(entry.first);

    Captured first = TRY(state.with_active_store([&](RuvekStore& store,
                                                     const ActiveAccountAuthority& authority) -> Result<Captured> {
        Captured out;
        out.authority = authority;
        // A server that cannot be read has no names to clean up afterwards.
        if (input.server_id) {
            if (auto existing = store.mcp_server(*input.server_id)) out.previous_env_keys = existing->env_keys;
        }
        out.server = TRY(store.save_mcp_server(input, env_keys));
        return out;
    }));
    const std::string& owner = first.authority.owner_account_ref;
    const std::string& server_id = first.server.server_id;

    // The values go to the keyring only, with no lock held.
    for (const auto& [name, value] : input.env) {
        auto stored = state.store_mcp_environment_value(owner, server_id, name, value);
        if (stored) continue;
        const std::string sentence = stored.error();
        (void)state.with_follow_up_store(owner, CHANGED_SAVING_SECRETS,
                                         [&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
                                             TRY(store.set_mcp_server_status(server_id, "error", sentence));
                                             return {};
                                         });
        return fail(sentence);
    }

    std::vector<std::string> stale;
    for (const std::string& name : first.previous_env_keys) {
        const auto& kept = first.server.env_keys;
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) stale.push_back(name);
    }
    TRY(state.delete_mcp_environment_keys(owner, server_id, stale));
    TRY(state.assert_authority_current(first.authority));

    return state.with_follow_up_store(owner, CHANGED_SAVING_SERVER,
                                      [&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
                                          auto server = TRY(store.mcp_server(server_id));
                                          return types::to_json(server);
                                      });
}

Result<json::Ordered> refresh_ruvek_mcp_server(RuvekCommandState& state, std::string server_id) {
    const std::string id(unicode::trim_whitespace(server_id));
    Captured first = TRY(state.with_active_store([&](RuvekStore& store,
                                                     const ActiveAccountAuthority& authority) -> Result<Captured> {
        Captured out;
        out.authority = authority;
        out.server = TRY(store.mcp_server(id));
        if (!out.server.enabled) return fail(std::string(MCP_NOT_ENABLED));
        TRY(store.set_mcp_server_status(id, "connecting", std::nullopt));
        return out;
    }));
    const std::string& owner = first.authority.owner_account_ref;

    // Keyring reads, the server's start and its tool list, with no lock held.
    Result<std::vector<mcp::McpDiscoveredTool>> discovered = [&]() -> Result<std::vector<mcp::McpDiscoveredTool>> {
        auto env = TRY(state.mcp_environment(owner, first.server));
        return mcp::discover_mcp_tools(first.server, std::move(env));
    }();

    // An account change in between leaves the server "connecting".
    TRY(state.assert_authority_current(first.authority));

    return state.with_follow_up_store(
        owner, CHANGED_CONNECTING, [&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
            if (discovered) {
                TRY(store.sync_mcp_tools(id, *discovered));
                auto ready = TRY(store.set_mcp_server_status(id, "ready", std::nullopt));
                return types::to_json(ready);
            }
            TRY(store.sync_mcp_tools(id, {}));
            TRY(store.set_mcp_server_status(id, "error", discovered.error()));
            return fail(discovered.error());
        });
}

Result<void> delete_ruvek_mcp_server(RuvekCommandState& state, std::string server_id) {
    const std::string id(unicode::trim_whitespace(server_id));
    Captured first = TRY(state.with_active_store([&](RuvekStore& store,
                                                     const ActiveAccountAuthority& authority) -> Result<Captured> {
        Captured out;
        out.authority = authority;
        out.server = TRY(store.mcp_server(id));
        return out;
    }));
    const std::string& owner = first.authority.owner_account_ref;
    TRY(state.delete_mcp_environment_keys(owner, id, first.server.env_keys));
    return state.with_follow_up_store(owner, CHANGED_DELETING,
                                      [&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
                                          return store.delete_mcp_server(id);
                                      });
}

}  // namespace talix::ruvek::commands
