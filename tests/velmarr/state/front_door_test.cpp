// The project front door in the signed-in account's real Default Wiki: the
// first call seeds the page once, later calls and a user's edit keep it, a
// deleted page still counts as present, and without an account nothing is
// written.
#include <gtest/gtest.h>

#include "memory/commands/local_state.h"
#include "memory/commands/wiki_commands.h"
#include "memory/wiki/types.h"
#include "velmarr/front_door.h"
#include "velmarr/runtime.h"

namespace talix::velmarr {
namespace front_door_test {

class FrontDoor : public memory::commands::test::LocalMemoryState {
protected:
    void SetUp() override {
        LocalMemoryState::SetUp();
        if (HasFatalFailure()) return;
        RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        auto runtime = VelmarrRuntime::create(m_root, m_state, std::move(options));
        ASSERT_TRUE(runtime) << runtime.error();
        m_runtime = *runtime;
    }
    memory::wiki::WikiSnapshot wiki() {
        auto read = memory::commands::read_default_wiki(*m_state);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : memory::wiki::WikiSnapshot{};
    }
    std::vector<memory::wiki::WikiItem> front_doors() {
        std::vector<memory::wiki::WikiItem> out;
        for (const auto& item : wiki().items) {
            if (item.id == FRONT_DOOR_ID) out.push_back(item);
        }
        return out;
    }
    // Changes the page as the user would from the wiki editor.
    void change_page(memory::wiki::WikiAction action, std::string body) {
        const auto current = front_doors();
        ASSERT_EQ(current.size(), 1u);
        memory::wiki::WikiMutation m;
        m.account_ref = wiki().account_ref;
        m.request_id = "user-edit-" + std::to_string(current[0].revision);
        m.id = std::string(FRONT_DOOR_ID);
        m.expected_revision = current[0].revision;
        m.action = action;
        m.title = std::string(FRONT_DOOR_TITLE);
        m.body = std::move(body);
        auto saved = memory::commands::mutate_default_wiki(*m_state, m);
        ASSERT_TRUE(saved) << saved.error();
    }

    std::shared_ptr<VelmarrRuntime> m_runtime;
};

TEST_F(FrontDoor, SeedsOncePerAccountAndKeepsTheUsersPage) {
    activate(7);
    ASSERT_TRUE(front_doors().empty());
    auto first = ensure_kelda_front_door(*m_state);
    ASSERT_TRUE(first) << first.error();
    auto seeded = front_doors();
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_EQ(seeded[0].kind, memory::wiki::WikiKind::page);
    EXPECT_EQ(seeded[0].title, "Project and Feature Front Door");
    EXPECT_EQ(seeded[0].body, kelda_front_door_text());
    EXPECT_EQ(*first, static_cast<std::uint64_t>(seeded[0].revision));

    // The runtime's entry point and a second call write nothing.
    ASSERT_TRUE(m_runtime->ensure_kelda_project_front_door());
    auto second = ensure_kelda_front_door(*m_state);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(front_doors(), seeded);

    change_page(memory::wiki::WikiAction::save, "my own notes");
    auto edited = ensure_kelda_front_door(*m_state);
    ASSERT_TRUE(edited) << edited.error();
    ASSERT_EQ(front_doors().size(), 1u);
    EXPECT_EQ(front_doors()[0].body, "my own notes");
    EXPECT_EQ(*edited, static_cast<std::uint64_t>(front_doors()[0].revision));
    EXPECT_GT(*edited, *first);

    // A deleted page is still the account's: it is not seeded again.
    change_page(memory::wiki::WikiAction::delete_, "");
    const auto deleted = front_doors();
    auto after_delete = ensure_kelda_front_door(*m_state);
    ASSERT_TRUE(after_delete) << after_delete.error();
    EXPECT_EQ(front_doors(), deleted);

    // Another account gets a page of its own.
    activate(8);
    ASSERT_TRUE(front_doors().empty());
    ASSERT_TRUE(ensure_kelda_front_door(*m_state));
    EXPECT_EQ(front_doors().size(), 1u);
}

TEST_F(FrontDoor, SeedTextNamesOnlyThisProjectsRoutes) {
    const std::string text = kelda_front_door_text();
    EXPECT_TRUE(text.starts_with("# Project and Feature Front Door\n\nUse this account-owned KELDA front door"));
    EXPECT_TRUE(text.ends_with("Skill: /project-knowledge <project-or-feature>\nSchema: kelda-project-knowledge-v1"));
    const auto routes_at = text.find("Actual seed routes:\n") + std::string("Actual seed routes:\n").size();
    const auto routes_end = text.find("\n\nInspect actual source evidence before asking.");
    ASSERT_NE(routes_end, std::string::npos);
    std::vector<std::string> lines;
    std::string routes = text.substr(routes_at, routes_end + 1 - routes_at);
    for (std::size_t at = 0; at < routes.size();) {
        const auto end = routes.find('\n', at);
        lines.push_back(routes.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("- ")) << line;
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(lines[i].find("repository talix"), std::string::npos) << lines[i];
        const std::string revision = lines[i].substr(lines[i].size() - 40);
        EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[2], "- Full seed provenance: installed skill examples/talix-and-ondova.md");
}

}  // namespace front_door_test
}  // namespace talix::velmarr
