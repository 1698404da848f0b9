// The project registry on a real SQLite file and a temporary home: folders
// and rows kept in step by listing and creation, the name and goal rules,
// slugs, and the rows of another owner or a deleted project left alone.
#include "workspace/project_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/default_workspace.h"

namespace talix::workspace {
namespace project_registry_test {

namespace fs = std::filesystem;

constexpr std::string_view OWNER = "account.7";
constexpr std::string_view DEVICE = "device-1";

class ProjectRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-project-registry");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_home = m_dir->path() / "home";
        fs::create_directory(m_home);
        auto db = storage::Connection::open((m_dir->path() / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
    }

    fs::path projects() const { return m_home / "TALIX OS" / "Projects"; }

    std::string read(const fs::path& path) {
        auto text = talix::test::read_text_file(path);
        return text ? *text : "<" + text.error() + ">";
    }

    std::int64_t rows(std::string_view where = "1") {
        auto count = m_db->query_one("SELECT COUNT(*) FROM projects WHERE " + std::string(where),
                                     [](const storage::Statement& r) { return r.column_int64(0); });
        return count && *count ? **count : -1;
    }

    std::optional<talix::test::TempDir> m_dir;
    fs::path m_home;
    std::optional<storage::Connection> m_db;
};

TEST(ProjectSlugTest, SlugsAreLowerCaseAsciiRunsJoinedByOneHyphen) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string hundred(100, 'A');
    const std::vector<Case> cases = {
        {"  Hello, World! ", "hello-world"},
        {"\xc3\x84\xc3\x96-Plan", "plan"},
        {"Stra\xc3\x9f" "e 2", "stra-e-2"},
        {hundred, std::string(64, 'a')},
        {std::string(63, 'a') + " b", std::string(63, 'a')},
        {"\xe2\x84\xaa" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(project_slug(c.name), c.expected);
        EXPECT_TRUE(is_valid_project_folder_name(project_slug(c.name)));
    }
    // Nothing left: "project-" and the first 8 hex digits of the SHA-256 of
    // the trimmed name ("!!!" and the Greek word below).
    EXPECT_EQ(project_slug(" !!! "), "project-e84c538e");
    const std::string greek = project_slug("\xce\xb1\xce\xb2\xce\xb3");
    EXPECT_TRUE(greek.starts_with("project-")) << greek;
    EXPECT_EQ(greek.size(), 16u);
}

TEST_F(ProjectRegistryTest, CreatingTwiceGivesOneRowAndTheSameProject) {
    auto first = create_project(*m_db, m_home, OWNER, DEVICE, "  Garden Plan ", "Grow\r\ntomatoes");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->folder_created);
    EXPECT_EQ(first->project.name, "Garden Plan");
    EXPECT_EQ(first->project.folder, "garden-plan");
    EXPECT_EQ(first->project.status, "registered");
    EXPECT_EQ(first->project.source_path, (projects() / "garden-plan").string());
    EXPECT_TRUE(first->project.id.starts_with("project-"));
    EXPECT_EQ(first->project.id.size(), 8u + 32u);
    const std::string personal = read(projects() / "garden-plan" / "PROJECT.md");
    EXPECT_TRUE(personal.starts_with("# Garden Plan\n")) << personal;
    EXPECT_NE(personal.find("## Goal\n\nGrow\ntomatoes\n"), std::string::npos) << personal;
    EXPECT_EQ(read(projects() / "garden-plan" / "JOURNAL.md"), JOURNAL_TEMPLATE);
    EXPECT_TRUE(fs::is_directory(projects() / "garden-plan" / "outputs"));

    for (const std::string name : {"Garden Plan", "garden plan", "GARDEN-PLAN"}) {
        SCOPED_TRACE(name);
        auto again = create_project(*m_db, m_home, OWNER, DEVICE, name, std::nullopt);
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(again->folder_created);
        EXPECT_EQ(again->project, first->project);
    }
    EXPECT_EQ(rows(), 1);
    auto stored = m_db->query_one(
        "SELECT kind, goal_md, owner_account_ref, revision, origin_device_id, source_device_id, tombstone "
        "FROM projects",
        [](const storage::Statement& r) {
            return r.column_text(0) + "|" + r.column_text(1) + "|" + r.column_text(2) + "|" +
                   std::to_string(r.column_int64(3)) + "|" + r.column_text(4) + "|" + r.column_text(5) + "|" +
                   std::to_string(r.column_int64(6));
        });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "workspace|Grow\ntomatoes|account.7|1|device-1|device-1|0");

    // A folder the user removed is made again for the existing project.
    fs::remove_all(projects() / "garden-plan");
    auto remade = create_project(*m_db, m_home, OWNER, DEVICE, "Garden Plan", std::nullopt);
    ASSERT_TRUE(remade) << remade.error();
    EXPECT_FALSE(remade->folder_created);
    EXPECT_TRUE(fs::is_regular_file(projects() / "garden-plan" / "JOURNAL.md"));
    EXPECT_EQ(rows(), 1);
}

TEST_F(ProjectRegistryTest, AFolderWithoutARowIsRegisteredAsItIs) {
    ASSERT_TRUE(ensure_workspace_at(m_home));
    fs::create_directories(projects() / "hello-world");
    {
        std::FILE* f = std::fopen((projects() / "hello-world" / "PROJECT.md").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("mine\n", f);
        std::fclose(f);
    }
    auto created = create_project(*m_db, m_home, OWNER, DEVICE, "Hello, World!", "goal");
    ASSERT_TRUE(created) << created.error();
    EXPECT_FALSE(created->folder_created);
    EXPECT_EQ(created->project.folder, "hello-world");
    EXPECT_EQ(read(projects() / "hello-world" / "PROJECT.md"), "mine\n");
    EXPECT_FALSE(fs::exists(projects() / "hello-world" / "JOURNAL.md"));
    EXPECT_EQ(rows(), 1);
}

TEST_F(ProjectRegistryTest, AnEditedTemplateIsCopiedButNotPersonalised) {
    ASSERT_TRUE(ensure_workspace_at(m_home));
    {
        std::FILE* f = std::fopen((projects() / "_template" / "PROJECT.md").c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs("house rule\n", f);
        std::fclose(f);
    }
    auto created = create_project(*m_db, m_home, OWNER, DEVICE, "Edited", "goal");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(read(projects() / "edited" / "PROJECT.md"), std::string(PROJECT_TEMPLATE) + "house rule\n");
}

TEST_F(ProjectRegistryTest, NamesAndGoalsOutsideTheRulesAreRefusedAndNothingIsWritten) {
    struct Case {
        std::string name;
        std::optional<std::string> goal;
        std::optional<std::string> error;  // none: accepted
    };
    const std::string e_name(INVALID_PROJECT_NAME);
    const std::string e_goal(INVALID_PROJECT_GOAL);
    const std::vector<Case> cases = {
        {std::string(201, 'n'), std::nullopt, e_name},
        {"   ", std::nullopt, e_name},
        {"", std::nullopt, e_name},
        {"tab\there", std::nullopt, e_name},
        {"esc\x1b", std::nullopt, e_name},
        {"c1 \xc2\x85 inside", std::nullopt, e_name},
        {"Goal too long", std::string(1001, 'g'), e_goal},
        {"Goal with bell", "ring\x07", e_goal},
        {"Goal with lone CR", "a\rb", e_goal},
        {std::string(200, 'n'), std::nullopt, std::nullopt},
        {"Goal of 1000", std::string(1000, 'g'), std::nullopt},
        {"Goal of CR LF", std::string(499, 'g') + "\r\n" + std::string(500, 'g'), std::nullopt},
        {"Blank goal", "  \n ", std::nullopt},
        {"Goal with tab", "a\tb", std::nullopt},
    };
    ASSERT_TRUE(account_project_rows(*m_db, OWNER));
    std::int64_t expected_rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        const auto before = fs::exists(projects()) ? std::distance(fs::directory_iterator(projects()), {}) : 0;
        const std::optional<std::string_view> goal =
            c.goal ? std::optional<std::string_view>(*c.goal) : std::nullopt;
        auto created = create_project(*m_db, m_home, OWNER, DEVICE, c.name, goal);
        if (c.error) {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), *c.error);
            const auto after = fs::exists(projects()) ? std::distance(fs::directory_iterator(projects()), {}) : 0;
            EXPECT_EQ(after, before);
        } else {
            ASSERT_TRUE(created) << created.error();
            ++expected_rows;
        }
        EXPECT_EQ(rows(), expected_rows);
    }
    auto blank_goal = m_db->query_one("SELECT goal_md IS NULL FROM projects WHERE name = 'Blank goal'",
                                      [](const storage::Statement& r) { return r.column_int64(0); });
    ASSERT_TRUE(blank_goal && *blank_goal);
    EXPECT_EQ(**blank_goal, 1);
}

TEST_F(ProjectRegistryTest, ListingRegistersUnknownFoldersInByteOrderOnce) {
    ASSERT_TRUE(ensure_workspace_at(m_home));
    for (const char* name : {"beta", "Alpha", ".hidden", "caf\xc3\xa9"}) fs::create_directories(projects() / name);
    {
        std::FILE* f = std::fopen((projects() / "plain-file").c_str(), "wb");
        std::fclose(f);
    }
    fs::create_directory_symlink(m_dir->path(), projects() / "linked");

    auto first = list_projects(*m_db, m_home, OWNER, DEVICE);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->registered, 3u);
    std::vector<std::string> names;
    for (const auto& p : first->projects) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "caf\xc3\xa9"}));
    // Registered in byte order: Alpha, beta, café (rowid order).
    auto order = m_db->query_all("SELECT name FROM projects ORDER BY rowid",
                                 [](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, (std::vector<std::string>{"Alpha", "beta", "caf\xc3\xa9"}));

    auto second = list_projects(*m_db, m_home, OWNER, DEVICE);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->registered, 0u);
    EXPECT_EQ(second->projects, first->projects);

    // A deleted project is hidden and its folder is not registered again.
    ASSERT_TRUE(m_db->exec("UPDATE projects SET tombstone = 1 WHERE name = 'beta'"));
    auto third = list_projects(*m_db, m_home, OWNER, DEVICE);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->registered, 0u);
    EXPECT_EQ(third->projects.size(), 2u);
    EXPECT_EQ(rows(), 3);

    // Another owner registers the same folders as its own rows.
    auto other = list_projects(*m_db, m_home, "account.8", DEVICE);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->registered, 3u);
    EXPECT_EQ(rows("owner_account_ref = 'account.7'"), 3);
}

TEST_F(ProjectRegistryTest, ProjectsKeepTheirKeyOrderAndHomeRelativePaths) {
    ASSERT_TRUE(account_project_rows(*m_db, OWNER));
    ASSERT_TRUE(m_db->exec(
        "INSERT INTO projects (id, name, kind, source_path, status, owner_account_ref, updated_at) VALUES "
        "('p1', 'Tilde', 'workspace', '~/TALIX OS/Projects/tilde', 'registered', 'account.7', 't'), "
        "('p2', 'Elsewhere', 'interface', NULL, 'active', 'account.7', 't')"));
    ASSERT_TRUE(ensure_workspace_at(m_home));
    fs::create_directories(projects() / "tilde");
    auto listed = list_projects(*m_db, m_home, OWNER, DEVICE);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->registered, 0u);
    ASSERT_EQ(listed->projects.size(), 2u);
    json::Ordered out = listed->projects;
    EXPECT_EQ(out.dump(),
              "[{\"id\":\"p2\",\"name\":\"Elsewhere\",\"folder\":null,\"status\":\"active\",\"sourcePath\":null},"
              "{\"id\":\"p1\",\"name\":\"Tilde\",\"folder\":\"tilde\",\"status\":\"registered\","
              "\"sourcePath\":\"~/TALIX OS/Projects/tilde\"}]");
}

}  // namespace project_registry_test
}  // namespace talix::workspace
