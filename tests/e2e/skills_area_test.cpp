// The Skills area end to end in the real program, for an account signed in
// the way sign-in leaves it: Velmarr's starter skills in the workspace's
// skills folder show as approved and active; a preview shows a SKILL.md as
// it is on disk; after editing it and "Import again" a pending version of
// that skill appears beside the active one. Approving it installs nothing
// (no tool holds a publisher key); "Install" for "claude" writes it under
// the program's HOME, an edit there makes the next install a conflict with
// its three-way text, and once the edit is undone, marking the skill
// sensitive removes the copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"

namespace talix::e2e {
namespace skills_area_test {

namespace fs = std::filesystem;

class SkillsAreaTest : public SignedInWindowTest {
protected:
    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
};

TEST_F(SkillsAreaTest, StarterSkillsArePublishedPreviewedAndAnEditWaitsForReview) {
    ASSERT_TRUE(done(click("#nav-skills")));
    std::vector<std::string> ids;
    ASSERT_TRUE(done(wait_until("the nine starter skills", [&]() -> Result<bool> {
        ids = TRY(attributes(".skills-package", "data-skill-id"));
        return ids.size() == 9;
    })));
    auto states = texts(".skills-versions .skills-state");
    ASSERT_TRUE(states) << states.error();
    EXPECT_EQ(*states, std::vector<std::string>(9, "Approved"));
    auto active = texts(".skills-versions .skills-active");
    ASSERT_TRUE(active) << active.error();
    EXPECT_EQ(*active, std::vector<std::string>(9, "Active"));
    screenshot("skills-area");

    const std::string id = ids.front();
    const fs::path skill_md = *m_harness->workspace_root() / "skills" / id / "SKILL.md";
    std::stringstream on_disk;
    on_disk << std::ifstream(skill_md).rdbuf();
    ASSERT_FALSE(on_disk.str().empty());
    const std::string package = ".skills-package[data-skill-id=\"" + id + "\"]";
    ASSERT_TRUE(done(click(package + " .skills-versions button")));
    ASSERT_TRUE(done(wait_until("the SKILL.md preview", [&]() -> Result<bool> {
        const auto shown = TRY(texts(".skills-preview-file[data-path=\"SKILL.md\"] pre"));
        return shown.size() == 1 && !shown[0].empty();
    })));
    // The page shows the text as text; compare without the trailing line
    // breaks a rendered block drops.
    auto shown = one_text(".skills-preview-file[data-path=\"SKILL.md\"] pre");
    ASSERT_TRUE(shown) << shown.error();
    std::string expected = on_disk.str();
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
    std::string got = *shown;
    while (!got.empty() && (got.back() == '\n' || got.back() == ' ')) got.pop_back();
    EXPECT_EQ(got, expected);
    screenshot("skills-preview");

    std::ofstream(skill_md, std::ios::app) << "\nEdited by the owner.\n";
    ASSERT_TRUE(done(click(".skills-actions button")));
    ASSERT_TRUE(done(wait_until("a pending version of the edited skill", [&]() -> Result<bool> {
        const auto rows = TRY(attributes(package + " .skills-versions tbody tr", "data-state"));
        return rows == std::vector<std::string>{"pending", "approved"} || rows == std::vector<std::string>{"approved", "pending"};
    })));
    auto receipts = texts(".skills-receipts li[data-kind=\"import.edited\"]");
    ASSERT_TRUE(receipts) << receipts.error();
    ASSERT_EQ(receipts->size(), 1u);
    EXPECT_NE((*receipts)[0].find("Changed since it was imported · " + id + " · native files differ; pending review"), std::string::npos)
        << (*receipts)[0];
    screenshot("skills-pending");

    // The preview drawer lies over the table; close it first.
    ASSERT_TRUE(done(click("#skills-preview header button")));
    ASSERT_TRUE(done(click(package + " tr[data-state=\"pending\"] .skills-approve")));
    ASSERT_TRUE(done(wait_until("the edited version approved", [&]() -> Result<bool> {
        const auto rows = TRY(attributes(package + " .skills-versions tbody tr", "data-state"));
        return rows == std::vector<std::string>{"approved", "approved"};
    })));
    const fs::path installed = m_harness->root() / "home" / ".claude" / "skills" / id / "SKILL.md";
    ASSERT_TRUE(done(click(package + " .skills-install")));
    ASSERT_TRUE(done(wait_until("the install into claude", [&]() -> Result<bool> {
        return TRY(texts(".skills-outcome[data-status=\"installed\"]")).size() == 1;
    })));
    std::stringstream copy;
    copy << std::ifstream(installed).rdbuf();
    EXPECT_NE(copy.str().find("Edited by the owner."), std::string::npos) << copy.str();
    screenshot("skills-installed");

    std::ofstream(installed, std::ios::app) << "A line of my own.\n";
    ASSERT_TRUE(done(click(package + " .skills-install")));
    ASSERT_TRUE(done(wait_until("the conflict with its three-way text", [&]() -> Result<bool> {
        const auto current = TRY(texts(".skills-three-way[data-path=\"SKILL.md\"] .skills-three-way-current pre"));
        return current.size() == 1 && current[0].find("A line of my own.") != std::string::npos;
    })));
    EXPECT_TRUE(fs::exists(installed)) << "a conflict keeps the user's copy";
    screenshot("skills-conflict");

    std::ofstream(installed, std::ios::trunc) << copy.str();
    ASSERT_TRUE(done(click(package + " .skills-mark")));
    ASSERT_TRUE(done(wait_until("the copy removed by the mark", [&]() -> Result<bool> {
        return TRY(texts(".skills-outcome[data-status=\"removed\"]")).size() == 1;
    })));
    EXPECT_FALSE(fs::exists(installed.parent_path()));
    ASSERT_TRUE(done(wait_until("the sensitive badge", [&]() -> Result<bool> {
        return !TRY(texts(package + " .skills-sensitive")).empty();
    })));
    screenshot("skills-marked");
}

}  // namespace skills_area_test
}  // namespace talix::e2e
