// The tool registry and permissions on a migrated database file: the
// built-in catalog seeded at the defaults and rewritten only where a value
// differs, one table of refused specs (first violation only, nothing
// written), registration keeping source, time and the user's permission,
// first permissions, removal, permission changes with their receipt, and a
// stored row that no longer reads.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/tool_registry.h"
#include "ruvek/tools/builtin_tools.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace tool_registry_test {

constexpr const char* OWNER = "account.3";

types::RuvekToolSpec skill_spec(std::string tool_id = "skill.notes") {
    types::RuvekToolSpec spec;
    spec.tool_id = std::move(tool_id);
    spec.display_name = "Notes";
    spec.description = "Loads the notes skill";
    spec.source = "skill";
    spec.capability = "skill.load";
    spec.risk = "low";
    spec.proof_required = true;
    spec.enabled = true;
    spec.parameter_schema = json::parse_strict(R"({"type":"object"})").value();
    return spec;
}

class RuvekToolRegistryTest : public testing_support::MigratedRuvekStoreTest {
protected:
    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }
    std::int64_t changes() { return std::stoll(text("SELECT total_changes()")); }
    std::string registry_and_permissions() {
        return text("SELECT (SELECT COUNT(*) FROM ruvek_tool_registry WHERE owner_account_ref = 'account.3') || '/' ||"
                    " (SELECT COUNT(*) FROM ruvek_tool_permissions WHERE owner_account_ref = 'account.3') || '/' ||"
                    " (SELECT COUNT(*) FROM ruvek_receipts)");
    }
};

TEST_F(RuvekToolRegistryTest, DefaultsSeedTheCatalogOnceAndRewriteOnlyWhatDiffers) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    const std::vector<types::RuvekToolSpec> specs = tool_specs(db(), OWNER).value();
    ASSERT_EQ(specs.size(), 9u);
    for (const types::RuvekToolSpec& spec : specs) {
        SCOPED_TRACE(spec.tool_id);
        EXPECT_EQ(spec.source, "builtin");
        EXPECT_FALSE(spec.registered_at.empty());
        EXPECT_EQ(spec.registered_at, spec.updated_at);
    }
    EXPECT_EQ(json::write_compact(tool_spec(db(), OWNER, "fs.read").value().parameter_schema).value(),
              R"({"additionalProperties":false,"properties":{"path":{"maxLength":4096,"minLength":1,"type":"string"}},)"
              R"("required":["path"],"type":"object"})");

    // The first permissions the catalog's values give.
    struct Seeded {
        const char* tool_id;
        bool enabled;
        const char* mode;
    };
    for (const Seeded& want : {Seeded{"memory.read", true, "allow"}, Seeded{"fs.read", true, "allow"},
                               Seeded{"fs.list", true, "allow"}, Seeded{"fs.write", true, "ask"},
                               Seeded{"http.fetch", true, "ask"}, Seeded{"shell.exec", false, "ask"},
                               Seeded{"dizido.dispatch", false, "ask"}, Seeded{"openclaw.dispatch", false, "ask"},
                               Seeded{"codex.dispatch", false, "ask"}}) {
        SCOPED_TRACE(want.tool_id);
        const types::RuvekToolPermission permission = tool_permission(db(), OWNER, want.tool_id).value();
        EXPECT_EQ(permission.enabled, want.enabled);
        EXPECT_EQ(permission.approval_mode, want.mode);
    }

    // A second opening changes no row.
    std::int64_t before = changes();
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    EXPECT_EQ(changes(), before);

    // An older catalog's text on one row, the user's choices on another, and
    // a permission lost: the next opening rewrites that one row (keeping its
    // enabled flag and registration time), restores the one permission and
    // leaves everything else alone.
    ASSERT_TRUE(db().exec(
        "UPDATE ruvek_tool_registry SET description = 'old words', enabled = 0, registered_at = 'then',"
        " updated_at = 'then' WHERE owner_account_ref = 'account.3' AND tool_id = 'fs.list';"
        "UPDATE ruvek_tool_permissions SET approval_mode = 'deny', enabled = 1, updated_at = 'mine'"
        " WHERE owner_account_ref = 'account.3' AND tool_id = 'shell.exec';"
        "DELETE FROM ruvek_tool_permissions WHERE owner_account_ref = 'account.3' AND tool_id = 'fs.read'"));
    before = changes();
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    EXPECT_EQ(changes() - before, 2);
    const types::RuvekToolSpec refreshed = tool_spec(db(), OWNER, "fs.list").value();
    EXPECT_EQ(refreshed.description, tools::builtin_tool_specs()[2].description);
    EXPECT_FALSE(refreshed.enabled);
    EXPECT_EQ(refreshed.registered_at, "then");
    EXPECT_NE(refreshed.updated_at, "then");
    EXPECT_EQ(text("SELECT approval_mode || enabled || updated_at FROM ruvek_tool_permissions WHERE"
                   " owner_account_ref = 'account.3' AND tool_id = 'shell.exec'"),
              "deny1mine");
    EXPECT_EQ(tool_permission(db(), OWNER, "fs.read").value().approval_mode, "allow");
    EXPECT_EQ(registry_and_permissions(), "9/9/0");

    // Registered tools of other sources get their missing permission too.
    ASSERT_TRUE(register_tool(db(), OWNER, skill_spec()));
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_tool_permissions WHERE tool_id = 'skill.notes'"));
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    EXPECT_EQ(tool_permission(db(), OWNER, "skill.notes").value().approval_mode, "allow");
}

TEST_F(RuvekToolRegistryTest, RefusedSpecsNameTheirFirstViolationAndWriteNothing) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    const std::string counts = registry_and_permissions();
    const auto with = [](auto change) {
        types::RuvekToolSpec spec = skill_spec();
        change(spec);
        return spec;
    };
    const std::string big_description(1201, 'd');
    // A schema whose compact text is exactly `bytes` long.
    const auto schema_of = [](std::size_t bytes) {
        json::Value schema = json::Value::object();
        schema["type"] = "object";
        schema["x"] = "";
        const std::size_t base = json::write_compact(schema).value().size();
        schema["x"] = std::string(bytes - base, 'a');
        return schema;
    };
    struct Case {
        const char* name;
        types::RuvekToolSpec spec;
        const char* error;
    };
    const Case cases[] = {
        {"blank id", with([](auto& s) { s.tool_id = "   "; }), "Ruvek tool id is required"},
        {"id of 181", with([](auto& s) { s.tool_id = "skill." + std::string(175, 'a'); }),
         "Ruvek tool id exceeds 180 characters"},
        {"space inside", with([](auto& s) { s.tool_id = "skill.my notes"; }),
         "Ruvek tool id may contain only letters, numbers, dots, underscores, and hyphens"},
        {"space at the end", with([](auto& s) { s.tool_id = "skill.notes "; }),
         "Ruvek tool id may contain only letters, numbers, dots, underscores, and hyphens"},
        {"SQL in the id", with([](auto& s) { s.tool_id = "skill.x';DROP TABLE ruvek_skills;--"; }),
         "Ruvek tool id may contain only letters, numbers, dots, underscores, and hyphens"},
        {"skill under mcp", with([](auto& s) { s.tool_id = "mcp.files.read"; }),
         "Skill tool ids must use the skill.<name> namespace"},
        {"mcp under skill", with([](auto& s) { s.source = "mcp"; }),
         "MCP tool ids must use the mcp.<server>.<tool> namespace"},
        {"unknown source", with([](auto& s) { s.source = "Builtin"; }), "Ruvek tool source must be builtin, mcp, or skill"},
        {"blank display name", with([](auto& s) { s.display_name = "\t"; }), "Ruvek tool display name is required"},
        {"long description", with([&](auto& s) { s.description = big_description; }),
         "Ruvek tool description exceeds 1200 characters"},
        {"blank capability", with([](auto& s) { s.capability = ""; }), "Ruvek tool capability is required"},
        {"capital risk", with([](auto& s) { s.risk = "Medium"; }), "Ruvek tool risk must be low, medium, high, or critical"},
        {"array schema", with([](auto& s) { s.parameter_schema = json::Value::array(); }),
         "Ruvek tool parameter schema must be a JSON object"},
        {"array type", with([](auto& s) { s.parameter_schema["type"] = "array"; }),
         "Ruvek tool parameter schema must declare type=object"},
        {"no type", with([](auto& s) { s.parameter_schema = json::Value::object(); }),
         "Ruvek tool parameter schema must declare type=object"},
        {"65537 bytes", with([&](auto& s) { s.parameter_schema = schema_of(65537); }),
         "Ruvek tool parameter schema exceeds 64 KiB"},
        // Two faults: only the first is named.
        {"id and risk", with([](auto& s) { s.tool_id = ""; s.risk = "none"; }), "Ruvek tool id is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = register_tool(db(), OWNER, c.spec);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(validate_tool_spec(c.spec).error(), c.error);
        EXPECT_EQ(registry_and_permissions(), counts);
    }
    const auto accepted = register_tool(db(), OWNER, with([&](auto& s) { s.parameter_schema = schema_of(65536); }));
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_TRUE(register_tool(db(), OWNER, with([](auto& s) { s.tool_id = "mcp.files.read"; s.source = "mcp"; })));
}

TEST_F(RuvekToolRegistryTest, ReRegistrationKeepsSourceTimeAndTheUsersPermission) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    const types::RuvekToolSpec first = register_tool(db(), OWNER, skill_spec()).value();
    ASSERT_TRUE(set_tool_permission(db(), *m_cipher, OWNER,
                                    {.tool_id = "skill.notes", .approval_mode = "deny", .enabled = true}));
    ASSERT_TRUE(db().exec("UPDATE ruvek_tool_registry SET registered_at = 'first', updated_at = 'first'"
                          " WHERE tool_id = 'skill.notes'"));
    types::RuvekToolSpec renamed = skill_spec();
    renamed.display_name = "Meeting notes";
    renamed.enabled = false;
    renamed.requires_approval = true;
    const types::RuvekToolSpec second = register_tool(db(), OWNER, renamed).value();
    EXPECT_EQ(second.display_name, "Meeting notes");
    EXPECT_FALSE(second.enabled);
    EXPECT_TRUE(second.requires_approval);
    EXPECT_EQ(second.registered_at, "first");
    EXPECT_NE(second.updated_at, "first");
    EXPECT_EQ(tool_permission(db(), OWNER, "skill.notes").value().approval_mode, "deny");

    // Another source for the same id changes nothing.
    types::RuvekToolSpec as_mcp = skill_spec();
    as_mcp.source = "builtin";
    const std::string before = text("SELECT display_name || updated_at FROM ruvek_tool_registry WHERE tool_id = 'skill.notes'");
    const auto refused = register_tool(db(), OWNER, as_mcp);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ruvek tool registration cannot change an existing source");
    EXPECT_EQ(text("SELECT display_name || updated_at FROM ruvek_tool_registry WHERE tool_id = 'skill.notes'"), before);
    EXPECT_TRUE(db().is_autocommit());

    // Another account sees none of it.
    EXPECT_EQ(tool_spec(db(), "account.4", "skill.notes").error(), "Ruvek tool is not registered: skill.notes");
    EXPECT_EQ(first.tool_id, "skill.notes");
}

TEST_F(RuvekToolRegistryTest, FirstPermissionsFollowApprovalSourceAndTheShellRule) {
    struct Case {
        const char* name;
        types::RuvekToolSpec spec;
        bool enabled;
        const char* mode;
    };
    types::RuvekToolSpec approval = skill_spec("skill.a");
    approval.requires_approval = true;
    types::RuvekToolSpec mcp = skill_spec("mcp.files.read");
    mcp.source = "mcp";
    types::RuvekToolSpec disabled = skill_spec("skill.off");
    disabled.enabled = false;
    types::RuvekToolSpec shell = skill_spec("shell.exec");
    shell.source = "builtin";
    const Case cases[] = {
        {"approval required", approval, true, "ask"},
        {"mcp without approval", mcp, true, "ask"},
        {"plain skill", skill_spec("skill.b"), true, "allow"},
        {"disabled spec", disabled, false, "allow"},
        {"shell enabled", shell, false, "allow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(seed_tool_permission(db(), OWNER, c.spec, "t1"));
        const auto read = db().query_one("SELECT tool_id, enabled, approval_mode, updated_at FROM ruvek_tool_permissions"
                                         " WHERE owner_account_ref = ?1 AND tool_id = ?2",
                                         row_to_tool_permission, OWNER, c.spec.tool_id);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, (types::RuvekToolPermission{.tool_id = c.spec.tool_id, .enabled = c.enabled,
                                                      .approval_mode = c.mode, .updated_at = "t1"}));
        // A second seed leaves the row as it is.
        ASSERT_TRUE(seed_tool_permission(db(), OWNER, skill_spec(c.spec.tool_id), "t2"));
        EXPECT_EQ(text("SELECT updated_at FROM ruvek_tool_permissions WHERE tool_id = '" + c.spec.tool_id + "'"), "t1");
    }
}

TEST_F(RuvekToolRegistryTest, UnregisteringRemovesTheToolAndItsPermissionButNeverABuiltIn) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    ASSERT_TRUE(register_tool(db(), OWNER, skill_spec()));
    EXPECT_EQ(unregister_tool(db(), OWNER, "fs.read").error(), "Built-in Ruvek tools cannot be unregistered");
    EXPECT_EQ(unregister_tool(db(), OWNER, "skill.none").error(), "Ruvek tool is not registered: skill.none");
    EXPECT_EQ(unregister_tool(db(), "account.4", "skill.notes").error(), "Ruvek tool is not registered: skill.notes");
    ASSERT_TRUE(unregister_tool(db(), OWNER, "skill.notes"));
    EXPECT_EQ(registry_and_permissions(), "9/9/0");
    EXPECT_EQ(tool_permission(db(), OWNER, "skill.notes").error(), "Ruvek tool is not registered: skill.notes");

    // A registered tool whose permission row went missing: no default is
    // made up.
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_tool_permissions WHERE tool_id = 'fs.list'"));
    EXPECT_EQ(tool_permission(db(), OWNER, "fs.list").error(),
              "Unable to load Ruvek tool permission: no rows returned");
}

TEST_F(RuvekToolRegistryTest, APermissionChangeWritesOneReceiptWithTheValuesBeforeAndAfter) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    struct Case {
        const char* name;
        types::RuvekToolPermissionUpdate update;
        const char* error;
    };
    const Case refused[] = {
        {"capital mode", {.tool_id = "fs.read", .approval_mode = "Allow", .enabled = true},
         "Ruvek tool approval mode must be allow, ask, or deny"},
        {"unknown tool", {.tool_id = "fs.delete", .approval_mode = "Allow", .enabled = true},
         "Ruvek tool is not registered: fs.delete"},
        {"empty mode", {.tool_id = "fs.read", .approval_mode = "", .enabled = true},
         "Ruvek tool approval mode must be allow, ask, or deny"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = set_tool_permission(db(), *m_cipher, OWNER, c.update);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(registry_and_permissions(), "9/9/0");
        EXPECT_EQ(tool_permission(db(), OWNER, "fs.read").value().approval_mode, "allow");
    }

    const types::RuvekToolPermission changed =
        set_tool_permission(db(), *m_cipher, OWNER, {.tool_id = "shell.exec", .approval_mode = "allow", .enabled = true})
            .value();
    EXPECT_TRUE(changed.enabled);
    EXPECT_EQ(changed.approval_mode, "allow");
    const std::vector<types::RuvekReceipt> receipts = recent_receipts(db(), *m_cipher, OWNER).value();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].kind, "permission");
    EXPECT_EQ(receipts[0].status, "updated");
    EXPECT_EQ(receipts[0].summary, "Ruvek tool permission updated");
    EXPECT_EQ(receipts[0].run_id, std::nullopt);
    EXPECT_EQ(json::write_compact(receipts[0].proof).value(),
              R"({"current":{"approvalMode":"allow","enabled":true},)"
              R"("previous":{"approvalMode":"ask","enabled":false},"toolId":"shell.exec"})");
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(RuvekToolRegistryTest, AStoredSchemaThatNoLongerReadsNamesTheRowNeverItsText) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, OWNER));
    ASSERT_TRUE(db().exec("UPDATE ruvek_tool_registry SET parameter_schema_json = '{\"secret-4455\"' WHERE"
                          " tool_id = 'fs.read'"));
    const auto listed = tool_specs(db(), OWNER);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("Unable to load Ruvek tool registry: ruvek_tool_registry row fs.read:"))
        << listed.error();
    EXPECT_EQ(listed.error().find("4455"), std::string::npos);
    EXPECT_EQ(tool_spec(db(), OWNER, "fs.read").error(), "Ruvek tool is not registered: fs.read");
}

TEST_F(RuvekToolRegistryTest, AProviderIsOfferedTheToolIdNeverTheDisplayName) {
    const types::ProviderToolDefinition definition = types::provider_definition(skill_spec());
    EXPECT_EQ(definition.name, "skill.notes");
    EXPECT_EQ(definition.description, "Loads the notes skill");
    EXPECT_EQ(definition.parameters, skill_spec().parameter_schema);
}

}  // namespace tool_registry_test
}  // namespace talix::ruvek::store
