// Skills on a migrated database file: the tool-safe name and its collision,
// one table of refused input (first violation only, nothing written),
// sealed content, renames, deletion, export and import with the import's
// bounds checked before anything is saved and earlier saves kept.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/skills.h"
#include "ruvek/store/tool_names.h"
#include "ruvek/store/tool_registry.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace skills_test {

constexpr const char* OWNER = "account.3";

types::RuvekSkillInput input(std::string name, std::vector<std::string> allowlist = {}) {
    return types::RuvekSkillInput{.skill_id = std::nullopt,
                                  .name = std::move(name),
                                  .trigger_description = " When the user asks about invoices ",
                                  .markdown = "  # Invoices\nUse fs.read.\n",
                                  .tool_allowlist = std::move(allowlist),
                                  .enabled = true};
}

class RuvekSkillsTest : public testing_support::MigratedRuvekStoreTest {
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
        return text("SELECT (SELECT COUNT(*) FROM ruvek_skills) || '/' || (SELECT COUNT(*) FROM ruvek_tool_registry)"
                    " || '/' || (SELECT COUNT(*) FROM ruvek_tool_permissions)");
    }
    Result<types::RuvekSkill> save(const types::RuvekSkillInput& in) { return save_skill(db(), *m_cipher, OWNER, in); }
};

TEST_F(RuvekSkillsTest, ToolSafeNamesFollowTheSlugRules) {
    struct Case {
        const char* name;
        const char* tool_id;
    };
    const std::string long_name(200, 'a');
    for (const Case& c : {Case{"My Skill!", "skill.my_skill"}, Case{"  my  skill ", "skill.my_skill"},
                          Case{"!!!", "skill.untitled"}, Case{"Café-au-lait", "skill.caf_-au-lait"},
                          Case{"__a__b__", "skill.a_b"}, Case{"Ünïcode", "skill.n_code"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(skill_tool_id(c.name), c.tool_id);
    }
    EXPECT_EQ(skill_tool_id(long_name), "skill." + std::string(160, 'a'));
}

TEST_F(RuvekSkillsTest, ASavedSkillIsSealedRegisteredAndRenamedUnderItsFirstToolId) {
    const types::RuvekSkill saved = save(input("My Skill!", {"fs.read", "fs.list", "fs.read"})).value();
    EXPECT_TRUE(saved.skill_id.starts_with("ruvek.skill."));
    EXPECT_EQ(saved.name, "My Skill!");
    EXPECT_EQ(saved.trigger_description, "When the user asks about invoices");
    EXPECT_EQ(saved.markdown, "  # Invoices\nUse fs.read.\n");
    EXPECT_EQ(saved.tool_allowlist, (std::vector<std::string>{"fs.list", "fs.read"}));
    EXPECT_EQ(saved.registry_tool_id, "skill.my_skill");
    EXPECT_EQ(saved.created_at, saved.updated_at);
    // Nothing of the content in a plain column.
    EXPECT_EQ(text("SELECT instr(content_ciphertext, 'nvoice') FROM ruvek_skills"), "0");
    const types::RuvekToolSpec tool = tool_spec(db(), OWNER, "skill.my_skill").value();
    EXPECT_EQ(tool.source, "skill");
    EXPECT_EQ(tool.display_name, "My Skill!");
    EXPECT_EQ(tool.description, "When the user asks about invoices");
    EXPECT_EQ(json::write_compact(tool.parameter_schema).value(),
              R"({"additionalProperties":false,"properties":{"context":{"maxLength":2000,"type":"string"}},)"
              R"("type":"object"})");
    EXPECT_EQ(skill_for_tool(db(), *m_cipher, OWNER, "skill.my_skill").value(), saved);
    EXPECT_EQ(skill_for_tool(db(), *m_cipher, OWNER, "fs.read").error(), "Registered skill tool has no skill bundle");

    // Another name with the same slug is refused as new; a rename keeps the
    // tool id and renames the tool; disabling reaches the tool too.
    const std::string before = counts();
    EXPECT_EQ(save(input("my  skill")).error(), "A Ruvek skill with the same tool-safe name already exists");
    EXPECT_EQ(counts(), before);
    types::RuvekSkillInput renamed = input("Billing", {});
    renamed.skill_id = " " + saved.skill_id + " ";
    renamed.enabled = false;
    const types::RuvekSkill updated = save(renamed).value();
    EXPECT_EQ(updated.skill_id, saved.skill_id);
    EXPECT_EQ(updated.registry_tool_id, "skill.my_skill");
    EXPECT_EQ(updated.created_at, saved.created_at);
    EXPECT_FALSE(updated.enabled);
    EXPECT_EQ(tool_spec(db(), OWNER, "skill.my_skill").value().display_name, "Billing");
    EXPECT_FALSE(tool_spec(db(), OWNER, "skill.my_skill").value().enabled);
    EXPECT_EQ(counts(), before);

    // Deleting removes the row, the tool and its permission; a second
    // delete fails at the load.
    ASSERT_TRUE(delete_skill(db(), *m_cipher, OWNER, saved.skill_id));
    EXPECT_EQ(counts(), "0/9/9");
    EXPECT_EQ(delete_skill(db(), *m_cipher, OWNER, saved.skill_id).error(),
              "Unable to load Ruvek skill: no rows returned");
}

TEST_F(RuvekSkillsTest, RefusedSkillsNameTheirFirstViolationAndWriteNothing) {
    const types::RuvekSkill other = save(input("Other")).value();
    const std::string before = counts();
    const auto with = [](auto change) {
        types::RuvekSkillInput in = input("Fresh");
        change(in);
        return in;
    };
    std::vector<std::string> sixty_five;
    for (int i = 0; i < 65; ++i) sixty_five.push_back("fs.read");
    struct Case {
        const char* name;
        types::RuvekSkillInput input;
        std::string error;
    };
    const Case cases[] = {
        {"blank name", with([](auto& in) { in.name = " \n "; }), "Ruvek skill name is required"},
        {"name of 121", with([](auto& in) { in.name = std::string(121, 'n'); }),
         "Ruvek skill name exceeds 120 characters"},
        {"blank trigger", with([](auto& in) { in.trigger_description = ""; }),
         "Ruvek skill trigger description is required"},
        {"trigger of 601", with([](auto& in) { in.trigger_description = std::string(601, 't'); }),
         "Ruvek skill trigger description exceeds 600 characters"},
        {"blank markdown", with([](auto& in) { in.markdown = "\t"; }), "Ruvek skill markdown is required"},
        {"markdown of 65537", with([](auto& in) { in.markdown = std::string(65537, 'm'); }),
         "Ruvek skill markdown exceeds 65536 characters"},
        {"65 entries", with([&](auto& in) { in.tool_allowlist = sixty_five; }),
         "Ruvek skill tool allowlist exceeds 64 entries"},
        {"blank entry", with([](auto& in) { in.tool_allowlist = {"fs.read", "  "}; }),
         "Ruvek skill tool allowlist contains an invalid id"},
        {"entry of 181 bytes", with([](auto& in) { in.tool_allowlist = {std::string(181, 'x')}; }),
         "Ruvek skill tool allowlist contains an invalid id"},
        {"unknown tool", with([](auto& in) { in.tool_allowlist = {"fs.delete"}; }),
         "Ruvek tool is not registered: fs.delete"},
        {"another skill", with([&](auto& in) { in.tool_allowlist = {other.registry_tool_id}; }),
         "A skill allowlist cannot recursively include another skill"},
        {"unknown id", with([](auto& in) { in.skill_id = "ruvek.skill.none"; }),
         "Unable to load Ruvek skill: no rows returned"},
        {"name and allowlist", with([&](auto& in) { in.name = ""; in.tool_allowlist = sixty_five; }),
         "Ruvek skill name is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = save(c.input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(counts(), before);
    }
    // The bounds themselves are accepted.
    std::vector<std::string> sixty_four(sixty_five.begin(), sixty_five.end() - 1);
    EXPECT_TRUE(save(with([&](auto& in) { in.tool_allowlist = sixty_four; in.markdown = std::string(65536, 'm'); })));
}

TEST_F(RuvekSkillsTest, ExportAndImportCarrySkillsBetweenAccounts) {
    EXPECT_EQ(export_skills(db(), *m_cipher, OWNER).value(), "{\n  \"version\": 1,\n  \"skills\": []\n}");
    ASSERT_TRUE(save(input("Zeta", {"fs.read"})));
    ASSERT_TRUE(save(input("Alpha")));
    const std::string exported = export_skills(db(), *m_cipher, OWNER).value();
    const json::Value parsed = json::parse_strict(exported).value();
    ASSERT_EQ(parsed["skills"].size(), 2u);
    EXPECT_EQ(parsed["skills"][0]["name"], "Alpha");
    EXPECT_TRUE(parsed["skills"][0]["skillId"].is_null());
    EXPECT_EQ(parsed["skills"][1]["toolAllowlist"], json::Value::array({"fs.read"}));
    EXPECT_NE(exported.find("\n    {\n      \"skillId\": null,\n      \"name\": \"Alpha\",\n"), std::string::npos);

    // Back into the same account: the first skill collides and nothing is
    // saved.
    EXPECT_EQ(import_skills(db(), *m_cipher, OWNER, exported).error(),
              "A Ruvek skill with the same tool-safe name already exists");
    EXPECT_EQ(counts(), "2/11/11");

    // Into another account: new skills with new ids.
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.4"));
    const std::vector<types::RuvekSkill> imported = import_skills(db(), *m_cipher, "account.4", exported).value();
    ASSERT_EQ(imported.size(), 2u);
    EXPECT_EQ(imported[1].name, "Zeta");
    EXPECT_EQ(imported[1].tool_allowlist, std::vector<std::string>{"fs.read"});
    EXPECT_NE(imported[0].skill_id, skills(db(), *m_cipher, OWNER).value()[0].skill_id);
}

TEST_F(RuvekSkillsTest, ImportsAreBoundedBeforeAnySaveAndKeepEarlierSaves) {
    const auto envelope = [](std::size_t count, const char* version = "1") {
        std::string out = std::string(R"({"version":)") + version + R"(,"skills":[)";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ",";
            out += R"({"name":"s)" + std::to_string(i) + R"(","triggerDescription":"t","markdown":"m","enabled":true})";
        }
        return out + "]}";
    };
    std::string padded = envelope(1);
    padded.insert(1, std::string(SKILL_IMPORT_BYTE_LIMIT - padded.size(), ' '));
    std::string oversize = padded;
    oversize.insert(1, " ");
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case refused[] = {
        {"2 MiB and one byte", oversize, "Ruvek skill import exceeds 2 MiB"},
        {"not JSON", "{\"version\":1,", "Ruvek skill import is not valid TALIX skill JSON"},
        {"no skills key", R"({"version":1})", "Ruvek skill import is not valid TALIX skill JSON"},
        {"repeated key", R"({"version":1,"version":1,"skills":[]})", "Ruvek skill import is not valid TALIX skill JSON"},
        {"negative version", R"({"version":-1,"skills":[]})", "Ruvek skill import is not valid TALIX skill JSON"},
        {"version past 32 bits", R"({"version":4294967297,"skills":[]})",
         "Ruvek skill import is not valid TALIX skill JSON"},
        {"skill without enabled", R"({"version":1,"skills":[{"name":"a","triggerDescription":"t","markdown":"m"}]})",
         "Ruvek skill import is not valid TALIX skill JSON"},
        {"version 2", envelope(1, "2"), "Ruvek skill import version is unsupported"},
        {"101 skills", envelope(101), "Ruvek skill import exceeds 100 skills"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = import_skills(db(), *m_cipher, OWNER, c.text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(counts(), "0/9/9");
    }
    EXPECT_EQ(import_skills(db(), *m_cipher, OWNER, padded).value().size(), 1u);
    EXPECT_EQ(import_skills(db(), *m_cipher, OWNER, envelope(100)).error(),
              "A Ruvek skill with the same tool-safe name already exists");
    ASSERT_TRUE(delete_skill(db(), *m_cipher, OWNER, skills(db(), *m_cipher, OWNER).value()[0].skill_id));
    EXPECT_EQ(import_skills(db(), *m_cipher, OWNER, envelope(100)).value().size(), 100u);

    // A failure part-way stops the import; what was saved before stays.
    const std::string partly = R"({"version":1,"skills":[{"name":"kept","triggerDescription":"t","markdown":"m",)"
                               R"("enabled":true,"extra":1},{"name":"","triggerDescription":"t","markdown":"m",)"
                               R"("enabled":true},{"name":"never","triggerDescription":"t","markdown":"m","enabled":true}]})";
    EXPECT_EQ(import_skills(db(), *m_cipher, "account.3", partly).error(), "Ruvek skill name is required");
    EXPECT_EQ(text("SELECT group_concat(name) FROM ruvek_skills WHERE name IN ('kept', 'never')"), "kept");
}

TEST_F(RuvekSkillsTest, AStoredSkillThatNoLongerOpensNamesTheRowNeverItsContent) {
    const types::RuvekSkill saved = save(input("Invoices")).value();
    // Another skill's sealed content copied over: bound to another record,
    // it must not open here.
    const types::RuvekSkill other = save(input("Receipts")).value();
    ASSERT_TRUE(db().execute("UPDATE ruvek_skills SET content_ciphertext = (SELECT content_ciphertext FROM ruvek_skills"
                             " WHERE skill_id = ?1) WHERE skill_id = ?2",
                             other.skill_id, saved.skill_id));
    const auto loaded = skill(db(), *m_cipher, OWNER, saved.skill_id);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("Unable to load Ruvek skill: ruvek_skills row " + saved.skill_id + ": Ruvek"))
        << loaded.error();
    EXPECT_EQ(loaded.error().find("invoices"), std::string::npos);
    EXPECT_EQ(skills(db(), *m_cipher, OWNER).error(), loaded.error());
}

}  // namespace skills_test
}  // namespace talix::ruvek::store
