// The skill commands through the real dispatcher: save, delete, the export
// text and the import rules, each refusal with its sentence verbatim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"

namespace talix::ruvek::commands::test {
namespace skill_commands_test {

json::Value skill(const std::string& name, json::Value extra = json::Value::object()) {
    json::Value out{{"name", name}, {"triggerDescription", "When asked about " + name},
                    {"markdown", "# " + name}, {"enabled", true}};
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

std::string envelope(const std::vector<json::Value>& skills) {
    json::Value out{{"version", 1}, {"skills", json::Value::array()}};
    for (const auto& s : skills) out["skills"].push_back(s);
    return out.dump();
}

TEST_F(RuvekCommands, SkillRefusalsCarryTheirSentences) {
    auto saved = call("save_ruvek_skill", {{"input", skill("Trip planner")}});
    ASSERT_TRUE(saved.ok) << saved.error();
    const std::string saved_tool = saved.value["registryToolId"].get<std::string>();
    EXPECT_EQ(saved_tool, "skill.trip_planner");
    EXPECT_TRUE(saved.value["toolAllowlist"].empty());

    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i) many.push_back("fs.read");
    struct Case {
        const char* name;
        json::Value input;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"name blank", skill(" "), "Ruvek skill name is required"},
        {"trigger blank", skill("A", {{"triggerDescription", ""}}), "Ruvek skill trigger description is required"},
        {"markdown blank", skill("A", {{"markdown", "\n"}}), "Ruvek skill markdown is required"},
        {"name of 121", skill(std::string(121, 'n')), "Ruvek skill name exceeds 120 characters"},
        {"trigger of 601", skill("A", {{"triggerDescription", std::string(601, 't')}}),
         "Ruvek skill trigger description exceeds 600 characters"},
        {"markdown of 65537", skill("A", {{"markdown", std::string(65537, 'm')}}),
         "Ruvek skill markdown exceeds 65536 characters"},
        {"allowlist of 65", skill("A", {{"toolAllowlist", many}}), "Ruvek skill tool allowlist exceeds 64 entries"},
        {"allowlist entry blank", skill("A", {{"toolAllowlist", {" "}}}),
         "Ruvek skill tool allowlist contains an invalid id"},
        {"allowlist unknown tool", skill("A", {{"toolAllowlist", {"no.such"}}}),
         "Ruvek tool is not registered: no.such"},
        {"allowlist names a skill", skill("A", {{"toolAllowlist", {saved_tool}}}),
         "A skill allowlist cannot recursively include another skill"},
        {"same tool-safe name", skill("Trip  Planner!"), "A Ruvek skill with the same tool-safe name already exists"},
        {"allowlist null", skill("A", {{"toolAllowlist", nullptr}}),
         "invalid args `input` for command `save_ruvek_skill`: field `toolAllowlist`: invalid type: null, expected a "
         "sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = footprint();
        auto answer = call("save_ruvek_skill", {{"input", c.input}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(), before);
    }
    auto missing = call("save_ruvek_skill", {{"input", skill("A", {{"skillId", "ruvek.skill.none"}})}});
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error().starts_with("Unable to load Ruvek skill: ")) << missing.error();
    auto without_enabled = call("save_ruvek_skill", {{"input", {{"name", "A"}, {"triggerDescription", "t"},
                                                                {"markdown", "m"}}}});
    EXPECT_FALSE(without_enabled.ok);
    EXPECT_TRUE(without_enabled.error().ends_with("missing field `enabled`")) << without_enabled.error();
}

TEST_F(RuvekCommands, ExportImportAndDelete) {
    auto empty = call("export_ruvek_skills");
    ASSERT_TRUE(empty.ok) << empty.error();
    EXPECT_EQ(empty.value.get<std::string>(), "{\n  \"version\": 1,\n  \"skills\": []\n}");

    auto first = call("save_ruvek_skill", {{"input", skill("Trip planner", {{"toolAllowlist", {"fs.read"}}})}});
    ASSERT_TRUE(first.ok) << first.error();
    auto exported = call("export_ruvek_skills");
    ASSERT_TRUE(exported.ok) << exported.error();
    const std::string text = exported.value.get<std::string>();
    EXPECT_NE(text.find("\"skillId\": null"), std::string::npos) << text;

    // Every imported skill is new, so the same account refuses its own export.
    auto same = call("import_ruvek_skills", {{"payload", text}});
    EXPECT_FALSE(same.ok);
    EXPECT_EQ(same.error(), "A Ruvek skill with the same tool-safe name already exists");

    // The third skill fails: the first two stay, with new ids.
    const std::string before = footprint();
    auto partial = call("import_ruvek_skills",
                        {{"payload", envelope({skill("One", {{"skillId", "ruvek.skill.given"}}), skill("Two"),
                                               skill(" ")})}});
    EXPECT_FALSE(partial.ok);
    EXPECT_EQ(partial.error(), "Ruvek skill name is required");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_skills"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_skills WHERE skill_id = 'ruvek.skill.given'"), 0);

    struct Case {
        const char* name;
        std::string payload;
        std::string sentence;
    };
    std::vector<json::Value> hundred_and_one;
    for (int i = 0; i < 101; ++i) hundred_and_one.push_back(skill("Bulk " + std::to_string(i)));
    std::string oversize = envelope({});
    oversize.insert(oversize.size() - 1, std::string(2097152 - oversize.size() + 1, ' '));
    const std::vector<Case> cases = {
        {"over 2 MiB", oversize, "Ruvek skill import exceeds 2 MiB"},
        {"not an envelope", "[1,2]", "Ruvek skill import is not valid TALIX skill JSON"},
        {"version 2", R"({"version":2,"skills":[]})", "Ruvek skill import version is unsupported"},
        {"101 skills", envelope(hundred_and_one), "Ruvek skill import exceeds 100 skills"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string unchanged = footprint();
        auto answer = call("import_ruvek_skills", {{"payload", c.payload}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(), unchanged);
    }
    // Exactly 2 MiB is read (and is an empty envelope).
    std::string exact = envelope({});
    exact.insert(exact.size() - 1, std::string(2097152 - exact.size(), ' '));
    ASSERT_EQ(exact.size(), 2097152u);
    auto at_limit = call("import_ruvek_skills", {{"payload", exact}});
    ASSERT_TRUE(at_limit.ok) << at_limit.error();
    EXPECT_TRUE(at_limit.value.empty());

    const std::string id = first.value["skillId"].get<std::string>();
    auto deleted = call("delete_ruvek_skill", {{"skillId", "  " + id + " "}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_registry WHERE tool_id = 'skill.trip_planner'"), 0);
    auto again = call("delete_ruvek_skill", {{"skillId", id}});
    EXPECT_FALSE(again.ok);
    EXPECT_TRUE(again.error().starts_with("Unable to load Ruvek skill: ")) << again.error();
    auto misspelt = call("delete_ruvek_skill", {{"skill_id", id}});
    EXPECT_FALSE(misspelt.ok);
    EXPECT_NE(misspelt.error().find("skillId"), std::string::npos) << misspelt.error();
}

}  // namespace skill_commands_test
}  // namespace talix::ruvek::commands::test
