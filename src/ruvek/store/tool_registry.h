// The account's tool registry and one user-controlled permission per
// registered tool. Built-in tools are put in place at every opening (only
// what differs is written, so a second opening changes no row); MCP and
// skill tools come and go through register_tool and unregister_tool. Every
// statement filters or stamps the owner. On the store's connection and
// thread.
#pragma once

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

inline constexpr std::size_t TOOL_ID_LIMIT = 180;
inline constexpr std::size_t TOOL_DISPLAY_NAME_LIMIT = 160;
inline constexpr std::size_t TOOL_SCHEMA_BYTE_LIMIT = 65536;

// The column list every registry reader selects, in row_to_tool_spec's order.
inline constexpr std::string_view TOOL_SPEC_COLUMNS =
    "tool_id, display_name, description, source, capability, risk, requires_approval, proof_required, enabled,"
    " parameter_schema_json, registered_at, updated_at";

// The first violation of a spec's rules, checked before anything is
// written; texts are checked trimmed and stored as given.
[[nodiscard]] Result<void> validate_tool_spec(const types::RuvekToolSpec& spec);

// The first permission of a registered tool, inside the caller's
// transaction: "ask" for approval-gated and MCP tools, otherwise "allow";
// enabled as the tool itself is, except "shell.exec", which starts disabled. An
// existing permission row, with the user's choices, stays untouched.
[[nodiscard]] Result<void> seed_tool_permission(storage::Connection& db, std::string_view owner_account_ref,
                                                const types::RuvekToolSpec& spec, std::string_view time);

// The built-in catalog in the registry (a row written only when missing or
// when a descriptive value differs; `enabled`, source and registration time
// stay) and a first permission for every registered tool that lacks one.
[[nodiscard]] Result<void> ensure_tool_defaults(storage::Connection& db, std::string_view owner_account_ref,
                                                std::string_view time);

// A row of TOOL_SPEC_COLUMNS. A schema column that is no JSON fails the row
// with a sentence naming the table and the tool id, never the stored text.
[[nodiscard]] Result<types::RuvekToolSpec> row_to_tool_spec(const storage::Statement& row);
// A row of tool id, enabled, approval mode, updated time.
[[nodiscard]] types::RuvekToolPermission row_to_tool_permission(const storage::Statement& row);

// Validates, inserts or updates (keeping source and registration time),
// seeds the permission and reads the tool back, in one immediate
// transaction; outside any open transaction of the connection.
[[nodiscard]] Result<types::RuvekToolSpec> register_tool(storage::Connection& db, std::string_view owner_account_ref,
                                                         types::RuvekToolSpec spec);
// Removes a non-built-in tool and its permission in one immediate
// transaction.
[[nodiscard]] Result<void> unregister_tool(storage::Connection& db, std::string_view owner_account_ref,
                                           std::string_view tool_id);

[[nodiscard]] Result<types::RuvekToolSpec> tool_spec(storage::Connection& db, std::string_view owner_account_ref,
                                                     std::string_view tool_id);
// Ordered by source, then tool id.
[[nodiscard]] Result<std::vector<types::RuvekToolSpec>> tool_specs(storage::Connection& db,
                                                                   std::string_view owner_account_ref);
[[nodiscard]] Result<types::RuvekToolPermission> tool_permission(storage::Connection& db,
                                                                 std::string_view owner_account_ref,
                                                                 std::string_view tool_id);
// Ordered by tool id.
[[nodiscard]] Result<std::vector<types::RuvekToolPermission>> tool_permissions(storage::Connection& db,
                                                                               std::string_view owner_account_ref);
// Changes one permission and writes its "permission" receipt (the values
// before and after) in one immediate transaction.
[[nodiscard]] Result<types::RuvekToolPermission> set_tool_permission(storage::Connection& db,
                                                                     const cipher::RuvekFieldCipher& cipher,
                                                                     std::string_view owner_account_ref,
                                                                     const types::RuvekToolPermissionUpdate& update);

}  // namespace talix::ruvek::store
