// The native skill table, its resolvers, the enablement rule and the
// doctrine files.
#include "velmarr/backends/native_skills.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace talix::velmarr {
namespace native_skills_test {

namespace fs = std::filesystem;
using native_skills::NativeSkillDefinition;

std::string id_of(const NativeSkillDefinition* definition) { return definition ? definition->id : "<none>"; }

TEST(NativeSkills, TableOrderLookupAndCatalogLine) {
    std::vector<std::string> ids;
    for (const NativeSkillDefinition& d : native_skills::definitions()) {
        ids.push_back(d.id);
        EXPECT_EQ(d.version, "1");
        EXPECT_TRUE(d.default_doctrine.starts_with("---\nname: " + d.id + "\ndescription: ")) << d.id;
        EXPECT_NE(d.default_doctrine.find("\n# " + d.title + "\n"), std::string::npos) << d.id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"delegate", "onboard", "grill-me", "audit", "link", "level-up",
                                             "3d-brain", "brevity", "kelda-project-knowledge"}));
    EXPECT_EQ(id_of(native_skills::definition("audit")), "audit");
    EXPECT_EQ(id_of(native_skills::definition("Audit")), "<none>");
    EXPECT_EQ(id_of(native_skills::definition(" audit")), "<none>");
    EXPECT_EQ(native_skills::definition("kelda-project-knowledge")->support_files.size(), 5u);
    EXPECT_EQ(native_skills::catalog_line(*native_skills::definition("link")),
              "- Link: Makes a source findable through TALIX-owned memory and routing with the smallest useful link. "
              "(explicit: /link, $link)");
}

TEST(NativeSkills, ResolversFindTheAskedSkill) {
    struct Case {
        std::string message;
        std::string explicit_id;
        std::string natural_id;
    };
    const std::vector<Case> cases = {
        {"/audit", "audit", "<none>"},
        {"/AUDIT", "audit", "<none>"},
        {"  /audit  ", "audit", "<none>"},
        {"/audit: last week", "audit", "<none>"},
        {"/audit\tnow", "audit", "<none>"},
        {"/auditor", "<none>", "<none>"},
        {"please /audit", "<none>", "<none>"},
        {"/grill me about pricing", "grill-me", "grill-me"},
        {"/grill-me", "grill-me", "<none>"},
        {"/3d brain", "3d-brain", "<none>"},
        {"$brevity", "brevity", "<none>"},
        {"/project-knowledge", "kelda-project-knowledge", "<none>"},
        {"/ONBOARD\u00a0please", "onboard", "<none>"},
        {"Please GRILL ME on this", "<none>", "grill-me"},
        {"onboard me and grill me", "<none>", "onboard"},
        {"keep replies short", "<none>", "brevity"},
        {"Do not delegate this", "<none>", "<none>"},
        {"I don't know, grill me", "<none>", "<none>"},
        {"what is grill me", "<none>", "<none>"},
        {"audit my talix, don't", "<none>", "audit"},
        {"AUDIT MY TALIX OS", "<none>", "audit"},
        {"\u0130 want you to audit my talix", "<none>", "audit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(id_of(native_skills::resolve_explicit(c.message)), c.explicit_id);
        EXPECT_EQ(id_of(native_skills::resolve_natural(c.message)), c.natural_id);
    }
}

TEST(NativeSkills, EnablementRule) {
    std::map<std::string, bool, std::less<>> enabled;
    bool delegate = true;
    for (const NativeSkillDefinition& d : native_skills::definitions()) {
        SCOPED_TRACE(d.id);
        EXPECT_EQ(skill_enabled(enabled, delegate, d.id), d.id != "brevity");
    }
    set_skill_enabled(enabled, delegate, "delegate", false);
    EXPECT_FALSE(delegate);
    EXPECT_FALSE(skill_enabled(enabled, delegate, "delegate"));
    set_skill_enabled(enabled, delegate, "brevity", true);
    EXPECT_EQ(enabled.at("brevity"), true);
    EXPECT_TRUE(skill_enabled(enabled, delegate, "brevity"));
    EXPECT_FALSE(skill_enabled(std::map<std::string, bool>{}, false, "delegate")) << "an unlisted delegate follows delegateEnabled";
}

TEST(NativeSkills, DoctrineReadEditAndReplace) {
    auto dir = test::TempDir::create("velmarr-skills");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    const fs::path doctrine = dir->path() / "audit" / "SKILL.md";
    fs::create_directories(doctrine.parent_path());

    auto missing = read_native_skill(doctrine);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("TALIX OS could not inspect its native skill: No such file or directory"))
        << missing.error();

    const std::string exact(native_skills::DOCTRINE_LIMIT, 'a');
    ASSERT_TRUE(write_native_skill_atomically(doctrine, exact).has_value());
    EXPECT_EQ(read_native_skill(doctrine), exact);
    std::ofstream(doctrine, std::ios::app) << "b";
    EXPECT_EQ(read_native_skill(doctrine).error(), "The native skill is larger than 256 KB and was not loaded.");
    std::ofstream(doctrine, std::ios::trunc) << "bad \xff";
    EXPECT_TRUE(read_native_skill(doctrine).error().starts_with("TALIX OS could not read its native skill as UTF-8: "));

    ASSERT_TRUE(write_native_skill_atomically(doctrine, "# Audit\n").has_value());
    EXPECT_EQ(*files::read_file(doctrine), "# Audit\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(doctrine.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"SKILL.md"}) << "no staged file is left behind";
    EXPECT_EQ(write_native_skill_atomically("SKILL.md", "x").error(), "The native skill doctrine has no parent directory.");

    struct Edit {
        std::string name;
        std::string id;
        std::string markdown;
        std::string error;
    };
    const std::vector<Edit> edits = {
        {"trimmed id", " audit ", "# new", ""},
        {"other case", "Audit", "# new", "The requested native skill is not editable."},
        {"blank", "audit", " \n\t ", "The doctrine cannot be empty."},
        {"exact limit", "audit", exact, ""},
        {"one byte more", "audit", exact + "a", "The doctrine cannot exceed 256 KB."},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        auto checked = check_doctrine_edit(e.id, e.markdown);
        EXPECT_EQ(checked ? std::string() : checked.error(), e.error);
        if (checked) EXPECT_EQ(*checked, "audit");
    }

    const std::string current = "# Audit\n";
    const std::string hash = doctrine_hash(current);
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_TRUE(check_doctrine_base(current, "  " + hash + "\n").has_value());
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(check_doctrine_base(current, upper).error(),
              "This doctrine changed after the editor loaded it. Refresh Skills, review the latest doctrine, and apply "
              "your edit again.");
    EXPECT_FALSE(check_doctrine_base("# Audit edited elsewhere\n", hash).has_value());

    // A folder that cannot take the staged file leaves the doctrine as it was.
    ::chmod(doctrine.parent_path().c_str(), 0500);
    if (::access(doctrine.parent_path().c_str(), W_OK) != 0) {
        auto refused = write_native_skill_atomically(doctrine, "# other\n");
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().starts_with("TALIX OS could not create a native skill edit: ")) << refused.error();
        EXPECT_EQ(*files::read_file(doctrine), "# Audit\n");
    }
    ::chmod(doctrine.parent_path().c_str(), 0700);
}

}  // namespace native_skills_test
}  // namespace talix::velmarr
