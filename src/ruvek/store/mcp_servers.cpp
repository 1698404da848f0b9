#include "ruvek/store/mcp_servers.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/unicode.h"
#include "ruvek/provider/redact.h"
#include "ruvek/store/catalog_transaction.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/text.h"
#include "ruvek/store/tool_names.h"
#include "ruvek/store/tool_registry.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

constexpr std::size_t MCP_ITEM_LIMIT = 64;
constexpr std::size_t MCP_TEXT_BYTE_LIMIT = 2000;
constexpr std::size_t MCP_ENV_VALUE_LIMIT = 16384;

constexpr std::string_view SERVER_COLUMNS =
    "server_id, name, transport, enabled, config_ciphertext, status, last_error, created_at, updated_at";

bool is_blank(const std::optional<std::string>& text) { return !text || unicode::trim_whitespace(*text).empty(); }

bool is_server_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

Result<void> validate_http_url(std::string_view trimmed) {
    const std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url) return fail("HTTP MCP server URL is invalid");
    // Any scheme parses, so a wrong one is named as such below.
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(trimmed).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail("HTTP MCP server URL is invalid");
    }
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    const auto host = url_part(url.get(), CURLUPART_HOST);
    const auto user = url_part(url.get(), CURLUPART_USER);
    const auto password = url_part(url.get(), CURLUPART_PASSWORD);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty() ||
        (user && !user->empty()) || password) {
        return fail("HTTP MCP URL must be http(s) without embedded credentials");
    }
    return {};
}

Result<types::RuvekMcpServer> row_to_mcp_server(const storage::Statement& row, const cipher::RuvekFieldCipher& cipher,
                                                std::string_view owner) {
    types::RuvekMcpServer out;
    out.server_id = row.column_text(0);
    // The failure names the table and the row, never the stored text.
    auto sealed = required_ciphertext(row, 4);
    if (!sealed) return fail("ruvek_mcp_servers row " + out.server_id + ": " + sealed.error());
    auto opened =
        open_json(cipher, owner, "mcpServer", out.server_id, "config", *sealed, read_mcp_server_config_payload);
    if (!opened) return fail("ruvek_mcp_servers row " + out.server_id + ": " + opened.error());
    McpServerConfigPayload config = std::move(*opened);
    out.name = row.column_text(1);
    out.transport = row.column_text(2);
    out.command = std::move(config.command);
    out.args = std::move(config.args);
    out.env_keys = std::move(config.env_keys);
    out.url = std::move(config.url);
    out.enabled = row.column_int64(3) == 1;
    out.status = row.column_text(5);
    out.last_error = row.column_optional_text(6);
    out.created_at = row.column_text(7);
    out.updated_at = row.column_text(8);
    return out;
}

// The first 600 characters (Unicode scalar values).
std::string cut_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t end = text.size();
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (count == limit) {
            end = pos;
            break;
        }
        std::size_t length = 0;
        unicode::decode_at(text, pos, length);
        pos += length;
        ++count;
    }
    return std::string(text.substr(0, end));
}

types::RuvekToolSpec discovered_spec(const types::RuvekMcpServer& server, const types::RuvekDiscoveredMcpTool& tool) {
    types::RuvekToolSpec spec;
    spec.tool_id = "mcp." + server.server_id + "." + mcp_registry_tool_id(tool.name);
    if (spec.tool_id.size() > TOOL_ID_LIMIT) spec.tool_id.resize(TOOL_ID_LIMIT);
    // Cut like the id, so a remote name long enough to need the id's cut
    // still registers.
    spec.display_name = cut_characters(server.name + " \u00b7 " + tool.name, TOOL_DISPLAY_NAME_LIMIT);
    spec.description = tool.description;
    spec.source = "mcp";
    spec.capability = "mcp." + server.server_id;
    spec.risk = "high";
    spec.requires_approval = true;
    spec.proof_required = true;
    spec.enabled = true;
    spec.parameter_schema = tool.input_schema;
    return spec;
}

}  // namespace

Result<void> validate_mcp_env_key(std::string_view name) {
    const bool valid = !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!valid) return fail("MCP environment names may use only letters, numbers, and underscores");
    return {};
}

Result<void> validate_mcp_server_input(const types::RuvekMcpServerInput& input) {
    TRY(required_text("MCP server name", 120, input.name));
    if (input.transport != "stdio" && input.transport != "http") return fail("MCP transport must be stdio or http");
    if (input.args.size() > MCP_ITEM_LIMIT) return fail("MCP server arguments exceed the 64-item limit");
    for (const std::string& arg : input.args) {
        if (arg.size() > MCP_TEXT_BYTE_LIMIT || arg.find('\0') != std::string::npos) {
            return fail("MCP server argument is too long or contains a null byte");
        }
    }
    if (input.preserve_env_keys.size() + input.env.size() > MCP_ITEM_LIMIT) {
        return fail("MCP server environment exceeds the 64-entry limit");
    }
    for (const std::string& name : input.preserve_env_keys) TRY(validate_mcp_env_key(name));
    for (const auto& [name, value] : input.env) {
        TRY(validate_mcp_env_key(name));
        if (value.size() > MCP_ENV_VALUE_LIMIT) return fail("MCP environment value for " + name + " exceeds 16 KiB");
    }
    if (input.transport == "stdio") {
        if (is_blank(input.command)) return fail("stdio MCP servers require a command");
        const std::string_view command = unicode::trim_whitespace(*input.command);
        if (command.size() > MCP_TEXT_BYTE_LIMIT || command.find('\0') != std::string_view::npos) {
            return fail("MCP server command is invalid");
        }
        if (!is_blank(input.url)) return fail("stdio MCP servers cannot also define an HTTP URL");
        return {};
    }
    if (!is_blank(input.command) || !input.args.empty() || !input.env.empty() || !input.preserve_env_keys.empty()) {
        return fail("HTTP MCP servers use a URL and cannot define command, args, or env");
    }
    if (is_blank(input.url)) return fail("HTTP MCP servers require a URL");
    return validate_http_url(unicode::trim_whitespace(*input.url));
}

Result<types::RuvekMcpServer> save_mcp_server(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                              std::string_view owner, const types::RuvekMcpServerInput& input,
                                              const std::vector<std::string>& env_keys) {
    TRY(validate_mcp_server_input(input));
    std::vector<std::string> names = env_keys;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) TRY(validate_mcp_env_key(name));

    const bool generated = is_blank(input.server_id);
    const std::string server_id =
        generated ? mcp_server_id_from_name(input.name) : std::string(unicode::trim_whitespace(*input.server_id));
    if (!is_server_id(server_id)) return fail("MCP server id is invalid");

    McpServerConfigPayload config;
    if (!is_blank(input.command)) config.command = std::string(unicode::trim_whitespace(*input.command));
    config.args = input.args;
    config.env_keys = std::move(names);
    if (!is_blank(input.url)) config.url = std::string(unicode::trim_whitespace(*input.url));
    const std::string sealed = TRY(seal_json(cipher, owner, "mcpServer", server_id, "config", config));
    const std::string name(unicode::trim_whitespace(input.name));
    const std::string_view status = input.enabled ? "configured" : "disabled";
    const std::string time = now();

    storage::Transaction transaction = TRY(begin_catalog_transaction(db));
    auto existing = db.query_one(
        "SELECT 1 FROM ruvek_mcp_servers WHERE owner_account_ref = ?1 AND server_id = ?2",
        [](const storage::Statement& s) { return s.column_int64(0); }, owner, server_id);
    if (!existing) return fail("Unable to inspect MCP server: " + existing.error());
    if (*existing && generated) return fail("An MCP server with this generated id already exists");
    auto written = db.execute(
        "INSERT INTO ruvek_mcp_servers (owner_account_ref, server_id, name, transport, enabled, config_ciphertext,"
        " status, last_error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8)"
        " ON CONFLICT (owner_account_ref, server_id) DO UPDATE SET name = excluded.name,"
        " transport = excluded.transport, enabled = excluded.enabled, config_ciphertext = excluded.config_ciphertext,"
        " status = excluded.status, last_error = NULL, updated_at = excluded.updated_at",
        owner, server_id, name, input.transport, input.enabled, sealed, status, time);
    if (!written) return fail("Unable to save MCP server: " + written.error());
    if (!input.enabled) TRY(clear_mcp_tools(db, owner, server_id));
    types::RuvekMcpServer saved = TRY(mcp_server(db, cipher, owner, server_id));
    TRY(commit_catalog_transaction(transaction));
    return saved;
}

Result<types::RuvekMcpServer> mcp_server(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                         std::string_view owner, std::string_view server_id) {
    auto row = db.query_one("SELECT " + std::string(SERVER_COLUMNS) +
                                " FROM ruvek_mcp_servers WHERE owner_account_ref = ?1 AND server_id = ?2",
                            [&](const storage::Statement& s) { return row_to_mcp_server(s, cipher, owner); }, owner,
                            server_id);
    if (!row) return fail("Unable to load MCP server: " + row.error());
    if (!*row) return fail("Unable to load MCP server: no rows returned");
    types::RuvekMcpServer server = std::move(**row);
    auto bound = db.query_all(
        "SELECT registry_tool_id FROM ruvek_mcp_tools WHERE owner_account_ref = ?1 AND server_id = ?2"
        " ORDER BY registry_tool_id",
        [](const storage::Statement& s) { return s.column_text(0); }, owner, server_id);
    if (!bound) return fail("Unable to load MCP tool bindings: " + bound.error());
    for (const std::string& tool_id : *bound) server.tools.push_back(TRY(tool_spec(db, owner, tool_id)));
    return server;
}

Result<std::vector<types::RuvekMcpServer>> mcp_servers(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                       std::string_view owner) {
    auto ids = db.query_all(
        "SELECT server_id FROM ruvek_mcp_servers WHERE owner_account_ref = ?1 ORDER BY name, server_id",
        [](const storage::Statement& s) { return s.column_text(0); }, owner);
    if (!ids) return fail("Unable to load MCP servers: " + ids.error());
    std::vector<types::RuvekMcpServer> out;
    out.reserve(ids->size());
    for (const std::string& id : *ids) out.push_back(TRY(mcp_server(db, cipher, owner, id)));
    return out;
}

Result<void> delete_mcp_server(storage::Connection& db, std::string_view owner, std::string_view server_id) {
    storage::Transaction transaction = TRY(begin_catalog_transaction(db));
    TRY(clear_mcp_tools(db, owner, server_id));
    if (auto removed = db.execute("DELETE FROM ruvek_mcp_servers WHERE owner_account_ref = ?1 AND server_id = ?2",
                                  owner, server_id);
        !removed) {
        return fail("Unable to delete MCP server: " + removed.error());
    }
    if (db.changes() == 0) return fail("MCP server was not found");
    return commit_catalog_transaction(transaction);
}

Result<types::RuvekMcpServer> set_mcp_server_status(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                    std::string_view owner, std::string_view server_id,
                                                    std::string_view status,
                                                    const std::optional<std::string>& last_error) {
    if (status != "disabled" && status != "configured" && status != "connecting" && status != "ready" &&
        status != "error") {
        return fail("MCP server status is invalid");
    }
    std::optional<std::string> stored;
    if (last_error) stored = cut_characters(provider::redact_sensitive(*last_error), MCP_LAST_ERROR_LIMIT);
    if (auto updated = db.execute(
            "UPDATE ruvek_mcp_servers SET status = ?1, last_error = ?2, updated_at = ?3 WHERE owner_account_ref = ?4"
            " AND server_id = ?5",
            status, stored, now(), owner, server_id);
        !updated) {
        return fail("Unable to update MCP server status: " + updated.error());
    }
    if (db.changes() == 0) return fail("MCP server was not found");
    return mcp_server(db, cipher, owner, server_id);
}

Result<std::vector<types::RuvekToolSpec>> sync_mcp_tools(storage::Connection& db,
                                                         const cipher::RuvekFieldCipher& cipher,
                                                         std::string_view owner, std::string_view server_id,
                                                         const std::vector<types::RuvekDiscoveredMcpTool>& tools) {
    const types::RuvekMcpServer server = TRY(mcp_server(db, cipher, owner, server_id));
    if (!server.enabled) return fail("Disabled MCP servers cannot register tools");
    const std::string discovered_at = now();
    TRY(clear_mcp_tools(db, owner, server_id));
    std::vector<types::RuvekToolSpec> registered;
    registered.reserve(tools.size());
    for (const types::RuvekDiscoveredMcpTool& tool : tools) {
        types::RuvekToolSpec spec = TRY(register_tool(db, owner, discovered_spec(server, tool)));
        auto bound = db.execute(
            "INSERT INTO ruvek_mcp_tools (owner_account_ref, server_id, registry_tool_id, remote_tool_name,"
            " discovered_at) VALUES (?1, ?2, ?3, ?4, ?5)",
            owner, server_id, spec.tool_id, tool.name, discovered_at);
        if (!bound) {
            static_cast<void>(unregister_tool(db, owner, spec.tool_id));
            static_cast<void>(clear_mcp_tools(db, owner, server_id));
            return fail("Unable to bind discovered MCP tool: " + bound.error());
        }
        registered.push_back(std::move(spec));
    }
    return registered;
}

Result<void> clear_mcp_tools(storage::Connection& db, std::string_view owner, std::string_view server_id) {
    auto ids = db.query_all(
        "SELECT registry_tool_id FROM ruvek_mcp_tools WHERE owner_account_ref = ?1 AND server_id = ?2",
        [](const storage::Statement& s) { return s.column_text(0); }, owner, server_id);
    if (!ids) return fail("Unable to enumerate MCP tools: " + ids.error());
    if (auto cleared = db.execute("DELETE FROM ruvek_mcp_tools WHERE owner_account_ref = ?1 AND server_id = ?2",
                                  owner, server_id);
        !cleared) {
        return fail("Unable to clear MCP tool bindings: " + cleared.error());
    }
    for (const std::string& tool_id : *ids) {
        if (auto removed = db.execute(
                "DELETE FROM ruvek_tool_permissions WHERE owner_account_ref = ?1 AND tool_id = ?2", owner, tool_id);
            !removed) {
            return fail("Unable to clear MCP tool permission: " + removed.error());
        }
        if (auto removed = db.execute(
                "DELETE FROM ruvek_tool_registry WHERE owner_account_ref = ?1 AND tool_id = ?2 AND source = 'mcp'",
                owner, tool_id);
            !removed) {
            return fail("Unable to clear MCP tool registry: " + removed.error());
        }
    }
    return {};
}

Result<RuvekMcpToolBinding> mcp_tool_binding(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                             std::string_view owner, std::string_view registry_tool_id) {
    auto binding = db.query_one(
        "SELECT server_id, remote_tool_name FROM ruvek_mcp_tools WHERE owner_account_ref = ?1 AND registry_tool_id = ?2",
        [](const storage::Statement& s) { return std::pair(s.column_text(0), s.column_text(1)); }, owner,
        registry_tool_id);
    if (!binding || !*binding) return fail("Registered MCP tool has no live server binding");
    types::RuvekMcpServer server = TRY(mcp_server(db, cipher, owner, (*binding)->first));
    return RuvekMcpToolBinding{.server = std::move(server), .remote_tool_name = std::move((*binding)->second)};
}

}  // namespace talix::ruvek::store
