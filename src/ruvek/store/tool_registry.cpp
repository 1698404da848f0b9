#include "ruvek/store/tool_registry.h"

#include <map>
#include <tuple>

#include "ruvek/store/catalog_transaction.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/text.h"
#include "ruvek/tools/builtin_tools.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

bool is_tool_id_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The compact text of a schema already known to be an object.
Result<std::string> schema_text(const json::Value& schema) {
    auto text = json::write_compact(schema);
    if (!text) return fail("Ruvek tool parameter schema is invalid: " + text.error());
    return std::move(*text);
}

const std::string& select_spec_sql() {
    static const std::string SQL = "SELECT " + std::string(TOOL_SPEC_COLUMNS) +
                                   " FROM ruvek_tool_registry WHERE owner_account_ref = ?1 AND tool_id = ?2";
    return SQL;
}

// The columns the built-in seeding refreshes, to tell whether a stored row
// already says the same.
using Descriptive = std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t,
                               std::string>;

Descriptive descriptive(const types::RuvekToolSpec& spec, const std::string& schema) {
    return {spec.display_name, spec.description,          spec.capability, spec.risk,
            spec.requires_approval ? 1 : 0, spec.proof_required ? 1 : 0, schema};
}

}  // namespace

Result<void> validate_tool_spec(const types::RuvekToolSpec& spec) {
    TRY(required_text("Ruvek tool id", TOOL_ID_LIMIT, spec.tool_id));
    for (char c : spec.tool_id) {
        if (!is_tool_id_character(c)) {
            return fail("Ruvek tool id may contain only letters, numbers, dots, underscores, and hyphens");
        }
    }
    if (spec.source == "mcp") {
        if (!spec.tool_id.starts_with("mcp.")) return fail("MCP tool ids must use the mcp.<server>.<tool> namespace");
    } else if (spec.source == "skill") {
        if (!spec.tool_id.starts_with("skill.")) return fail("Skill tool ids must use the skill.<name> namespace");
    } else if (spec.source != "builtin") {
        return fail("Ruvek tool source must be builtin, mcp, or skill");
    }
    TRY(required_text("Ruvek tool display name", TOOL_DISPLAY_NAME_LIMIT, spec.display_name));
    TRY(required_text("Ruvek tool description", 1200, spec.description));
    TRY(required_text("Ruvek tool capability", 160, spec.capability));
    if (spec.risk != "low" && spec.risk != "medium" && spec.risk != "high" && spec.risk != "critical") {
        return fail("Ruvek tool risk must be low, medium, high, or critical");
    }
    if (!spec.parameter_schema.is_object()) return fail("Ruvek tool parameter schema must be a JSON object");
    const auto type = spec.parameter_schema.find("type");
    if (type == spec.parameter_schema.end() || !type->is_string() || type->get_ref<const std::string&>() != "object") {
        return fail("Ruvek tool parameter schema must declare type=object");
    }
    const std::string text = TRY(schema_text(spec.parameter_schema));
    if (text.size() > TOOL_SCHEMA_BYTE_LIMIT) return fail("Ruvek tool parameter schema exceeds 64 KiB");
    return {};
}

Result<void> seed_tool_permission(storage::Connection& db, std::string_view owner, const types::RuvekToolSpec& spec,
                                  std::string_view time) {
    const std::string_view mode = spec.requires_approval || spec.source == "mcp" ? "ask" : "allow";
    const bool enabled = spec.enabled && spec.tool_id != "shell.exec";
    auto inserted = db.execute(
        "INSERT INTO ruvek_tool_permissions (owner_account_ref, tool_id, enabled, approval_mode, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (owner_account_ref, tool_id) DO NOTHING",
        owner, spec.tool_id, enabled, mode, time);
    if (!inserted) return fail("Unable to seed Ruvek tool permission: " + inserted.error());
    return {};
}

Result<void> ensure_tool_defaults(storage::Connection& db, std::string_view owner, std::string_view time) {
    // What the registry holds already, so a second opening writes nothing.
    auto stored = db.query_all(
        "SELECT tool_id, display_name, description, capability, risk, requires_approval, proof_required,"
        " parameter_schema_json FROM ruvek_tool_registry WHERE owner_account_ref = ?1 AND source = 'builtin'",
        [](const storage::Statement& s) {
            return std::pair(s.column_text(0),
                             Descriptive{s.column_text(1), s.column_text(2), s.column_text(3), s.column_text(4),
                                         s.column_int64(5), s.column_int64(6), s.column_text(7)});
        },
        owner);
    if (!stored) return fail("Unable to seed built-in Ruvek tool registry: " + stored.error());
    const std::map<std::string, Descriptive> current(stored->begin(), stored->end());

    for (const types::RuvekToolSpec& spec : tools::builtin_tool_specs()) {
        TRY(validate_tool_spec(spec));
        auto schema = json::write_compact(spec.parameter_schema);
        if (!schema) return fail("Unable to encode built-in Ruvek tool schema: " + schema.error());
        const auto found = current.find(spec.tool_id);
        if (found != current.end() && found->second == descriptive(spec, *schema)) continue;
        // The WHERE keeps a row another opening wrote meanwhile untouched
        // when it already says the same.
        auto written = db.execute(
            "INSERT INTO ruvek_tool_registry (owner_account_ref, tool_id, display_name, description, source,"
            " capability, risk, requires_approval, proof_required, enabled, parameter_schema_json, registered_at,"
            " updated_at) VALUES (?1, ?2, ?3, ?4, 'builtin', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)"
            " ON CONFLICT (owner_account_ref, tool_id) DO UPDATE SET display_name = excluded.display_name,"
            " description = excluded.description, capability = excluded.capability, risk = excluded.risk,"
            " requires_approval = excluded.requires_approval, proof_required = excluded.proof_required,"
            " parameter_schema_json = excluded.parameter_schema_json, updated_at = excluded.updated_at"
            " WHERE (display_name, description, capability, risk, requires_approval, proof_required,"
            " parameter_schema_json) IS NOT (excluded.display_name, excluded.description, excluded.capability,"
            " excluded.risk, excluded.requires_approval, excluded.proof_required, excluded.parameter_schema_json)",
            owner, spec.tool_id, spec.display_name, spec.description, spec.capability, spec.risk,
            spec.requires_approval, spec.proof_required, spec.enabled, *schema, time);
        if (!written) return fail("Unable to seed built-in Ruvek tool registry: " + written.error());
    }

    // Every registered tool of any source that has no permission yet.
    auto missing = db.query_all(
        "SELECT r.tool_id, r.display_name, r.description, r.source, r.capability, r.risk, r.requires_approval,"
        " r.proof_required, r.enabled, r.parameter_schema_json, r.registered_at, r.updated_at"
        " FROM ruvek_tool_registry r WHERE r.owner_account_ref = ?1 AND NOT EXISTS (SELECT 1 FROM"
        " ruvek_tool_permissions p WHERE p.owner_account_ref = r.owner_account_ref AND p.tool_id = r.tool_id)"
        " ORDER BY r.tool_id",
        row_to_tool_spec, owner);
    if (!missing) return fail("Unable to enumerate Ruvek tool defaults: " + missing.error());
    for (const types::RuvekToolSpec& spec : *missing) TRY(seed_tool_permission(db, owner, spec, time));
    return {};
}

Result<types::RuvekToolSpec> row_to_tool_spec(const storage::Statement& row) {
    types::RuvekToolSpec spec;
    spec.tool_id = row.column_text(0);
    spec.display_name = row.column_text(1);
    spec.description = row.column_text(2);
    spec.source = row.column_text(3);
    spec.capability = row.column_text(4);
    spec.risk = row.column_text(5);
    spec.requires_approval = row.column_int64(6) == 1;
    spec.proof_required = row.column_int64(7) == 1;
    spec.enabled = row.column_int64(8) == 1;
    auto schema = json::parse_strict(row.column_text(9));
    if (!schema) {
        return fail("ruvek_tool_registry row " + spec.tool_id + ": parameter_schema_json is not JSON (" +
                    schema.error() + ")");
    }
    spec.parameter_schema = std::move(*schema);
    spec.registered_at = row.column_text(10);
    spec.updated_at = row.column_text(11);
    return spec;
}

types::RuvekToolPermission row_to_tool_permission(const storage::Statement& row) {
    return types::RuvekToolPermission{.tool_id = row.column_text(0),
                                      .enabled = row.column_int64(1) == 1,
                                      .approval_mode = row.column_text(2),
                                      .updated_at = row.column_text(3)};
}

Result<types::RuvekToolSpec> register_tool(storage::Connection& db, std::string_view owner,
                                           types::RuvekToolSpec spec) {
    TRY(validate_tool_spec(spec));
    const std::string time = now();
    spec.registered_at = time;
    spec.updated_at = time;
    storage::Transaction transaction = TRY(begin_catalog_transaction(db));
    auto source = db.query_one(
        "SELECT source FROM ruvek_tool_registry WHERE owner_account_ref = ?1 AND tool_id = ?2",
        [](const storage::Statement& s) { return s.column_text(0); }, owner, spec.tool_id);
    if (!source) return fail("Unable to inspect Ruvek tool registry: " + source.error());
    if (*source && **source != spec.source) return fail("Ruvek tool registration cannot change an existing source");
    const std::string schema = TRY(schema_text(spec.parameter_schema));
    auto written = db.execute(
        "INSERT INTO ruvek_tool_registry (owner_account_ref, tool_id, display_name, description, source, capability,"
        " risk, requires_approval, proof_required, enabled, parameter_schema_json, registered_at, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12) ON CONFLICT (owner_account_ref, tool_id)"
        " DO UPDATE SET display_name = excluded.display_name, description = excluded.description,"
        " capability = excluded.capability, risk = excluded.risk, requires_approval = excluded.requires_approval,"
        " proof_required = excluded.proof_required, enabled = excluded.enabled,"
        " parameter_schema_json = excluded.parameter_schema_json, updated_at = excluded.updated_at",
        owner, spec.tool_id, spec.display_name, spec.description, spec.source, spec.capability, spec.risk,
        spec.requires_approval, spec.proof_required, spec.enabled, schema, time);
    if (!written) return fail("Unable to register Ruvek tool: " + written.error());
    TRY(seed_tool_permission(db, owner, spec, time));
    types::RuvekToolSpec stored = TRY(tool_spec(db, owner, spec.tool_id));
    TRY(commit_catalog_transaction(transaction));
    return stored;
}

Result<void> unregister_tool(storage::Connection& db, std::string_view owner, std::string_view tool_id) {
    const types::RuvekToolSpec spec = TRY(tool_spec(db, owner, tool_id));
    if (spec.source == "builtin") return fail("Built-in Ruvek tools cannot be unregistered");
    storage::Transaction transaction = TRY(begin_catalog_transaction(db));
    if (auto removed = db.execute("DELETE FROM ruvek_tool_permissions WHERE owner_account_ref = ?1 AND tool_id = ?2",
                                  owner, tool_id);
        !removed) {
        return fail("Unable to remove Ruvek tool permission: " + removed.error());
    }
    if (auto removed = db.execute("DELETE FROM ruvek_tool_registry WHERE owner_account_ref = ?1 AND tool_id = ?2",
                                  owner, tool_id);
        !removed) {
        return fail("Unable to unregister Ruvek tool: " + removed.error());
    }
    if (db.changes() == 0) return fail("Ruvek tool was already unregistered");
    return commit_catalog_transaction(transaction);
}

Result<types::RuvekToolSpec> tool_spec(storage::Connection& db, std::string_view owner, std::string_view tool_id) {
    auto row = db.query_one(select_spec_sql(), row_to_tool_spec, owner, tool_id);
    if (!row || !*row) return fail("Ruvek tool is not registered: " + std::string(tool_id));
    return std::move(**row);
}

Result<std::vector<types::RuvekToolSpec>> tool_specs(storage::Connection& db, std::string_view owner) {
    auto rows = db.query_all("SELECT " + std::string(TOOL_SPEC_COLUMNS) +
                                 " FROM ruvek_tool_registry WHERE owner_account_ref = ?1 ORDER BY source, tool_id",
                             row_to_tool_spec, owner);
    if (!rows) return fail("Unable to load Ruvek tool registry: " + rows.error());
    return std::move(*rows);
}

Result<types::RuvekToolPermission> tool_permission(storage::Connection& db, std::string_view owner,
                                                   std::string_view tool_id) {
    TRY(tool_spec(db, owner, tool_id));
    auto row = db.query_one(
        "SELECT tool_id, enabled, approval_mode, updated_at FROM ruvek_tool_permissions WHERE owner_account_ref = ?1"
        " AND tool_id = ?2",
        row_to_tool_permission, owner, tool_id);
    if (!row) return fail("Unable to load Ruvek tool permission: " + row.error());
    if (!*row) return fail("Unable to load Ruvek tool permission: no rows returned");
    return std::move(**row);
}

Result<std::vector<types::RuvekToolPermission>> tool_permissions(storage::Connection& db, std::string_view owner) {
    return db.query_all(
        "SELECT tool_id, enabled, approval_mode, updated_at FROM ruvek_tool_permissions WHERE owner_account_ref = ?1"
        " ORDER BY tool_id",
        row_to_tool_permission, owner);
}

Result<types::RuvekToolPermission> set_tool_permission(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                       std::string_view owner,
                                                       const types::RuvekToolPermissionUpdate& update) {
    TRY(tool_spec(db, owner, update.tool_id));
    if (update.approval_mode != "allow" && update.approval_mode != "ask" && update.approval_mode != "deny") {
        return fail("Ruvek tool approval mode must be allow, ask, or deny");
    }
    storage::Transaction transaction = TRY(begin_catalog_transaction(db));
    const types::RuvekToolPermission previous = TRY(tool_permission(db, owner, update.tool_id));
    if (auto updated = db.execute(
            "UPDATE ruvek_tool_permissions SET enabled = ?1, approval_mode = ?2, updated_at = ?3"
            " WHERE owner_account_ref = ?4 AND tool_id = ?5",
            update.enabled, update.approval_mode, now(), owner, update.tool_id);
        !updated) {
        return fail("Unable to update Ruvek tool permission: " + updated.error());
    }
    types::RuvekToolPermission current = TRY(tool_permission(db, owner, update.tool_id));
    const auto state = [](const types::RuvekToolPermission& p) {
        json::Value out = json::Value::object();
        out["enabled"] = p.enabled;
        out["approvalMode"] = p.approval_mode;
        return out;
    };
    json::Value proof = json::Value::object();
    proof["toolId"] = update.tool_id;
    proof["previous"] = state(previous);
    proof["current"] = state(current);
    TRY(write_receipt(db, cipher, owner,
                      ReceiptInput{.run_id = std::nullopt,
                                   .tool_call_id = std::nullopt,
                                   .kind = "permission",
                                   .status = "updated",
                                   .summary = "Ruvek tool permission updated",
                                   .proof = std::move(proof)}));
    TRY(commit_catalog_transaction(transaction));
    return current;
}

}  // namespace talix::ruvek::store
