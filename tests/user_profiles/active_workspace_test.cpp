// The profile registry and the active profile's workspace on real install
// roots in temporary folders: first use, adoption of a legacy workspace
// (with a real SQLite database), the registry's fallbacks and refusals, the
// once-per-process choice and the poisoned resolution lock. Every case uses
// its own ActiveProfile, so the process's own choice is never made here.
#include "user_profiles/active_workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "user_profiles/registry.h"

namespace talix::user_profiles {
namespace active_workspace_test {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    auto text = test::read_text_file(path);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-profiles");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_install = m_dir->path() / "TALIX_OS";
    }

    // A registry file written as another writer would have left it.
    void plant_registry(std::string_view text) { write_text(m_install / "users" / "registry.json", text); }

    ProfileRegistry stored_registry() {
        auto registry = read_registry(m_install);
        EXPECT_TRUE(registry) << registry.error();
        EXPECT_TRUE(registry && registry->has_value()) << "no registry";
        return registry && *registry ? **registry : ProfileRegistry{};
    }

    // A workspace of an earlier version directly in the install root, its
    // database with the account state row given as SQL values (or none).
    void plant_legacy_workspace(const std::optional<std::string>& account_row) {
        fs::create_directories(m_install / "system");
        auto db = storage::Connection::open((m_install / "system" / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id "
                             "INTEGER, email TEXT, display_name TEXT, message TEXT NOT NULL, signed_in INTEGER NOT "
                             "NULL, updated_at TEXT NOT NULL)"));
        if (account_row) {
            auto inserted = db->exec("INSERT INTO account_state VALUES ('default', 'active', " + *account_row +
                                     ", 'm', 1, '2026-01-01T00:00:00Z')");
            ASSERT_TRUE(inserted) << inserted.error();
        }
        write_text(m_install / "agents" / "profiles.json", "[]\n");
        write_text(m_install / "vault" / "provider.json", "{}\n");
        write_text(m_install / "notes.txt", "top-level file");
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_install;
    ActiveProfile m_profile;
};

TEST_F(ProfileTest, FirstUseCreatesTheUsersFolderRegistryAndDefaultProfile) {
    EXPECT_EQ(m_profile.id(), std::nullopt);
    auto root = m_profile.resolve(m_install);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, m_install / "users" / "default");
    EXPECT_TRUE(fs::is_directory(*root));
    EXPECT_EQ(entries_of(m_install), std::vector<std::string>{"users"});
    EXPECT_EQ(entries_of(m_install / "users"), (std::vector<std::string>{"default", "registry.json"}));
    EXPECT_EQ(m_profile.id(), "default");

    const std::string text = read_text(registry_path(m_install));
    const ProfileRegistry registry = stored_registry();
    ASSERT_EQ(registry.profiles.size(), 1u);
    const UserProfile& profile = registry.profiles[0];
    EXPECT_EQ(profile.created_at, profile.last_active_at);
    EXPECT_EQ(profile.created_at.size(), 20u);
    // The file as written: keys in order, nulls written, pretty, one line feed.
    const std::string expected = "{\n"
                                 "  \"schemaVersion\": 1,\n"
                                 "  \"activeProfileId\": \"default\",\n"
                                 "  \"profiles\": [\n"
                                 "    {\n"
                                 "      \"id\": \"default\",\n"
                                 "      \"accountRef\": null,\n"
                                 "      \"accountId\": null,\n"
                                 "      \"label\": null,\n"
                                 "      \"createdAt\": \"" + profile.created_at + "\",\n"
                                 "      \"lastActiveAt\": \"" + profile.created_at + "\"\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}\n";
    EXPECT_EQ(text, expected);
}

// Once chosen, the profile stays for the process: a later resolution reads
// and writes nothing, even after the registry names another profile.
TEST_F(ProfileTest, TheFirstResolutionChoosesForTheProcess) {
    plant_registry(R"({"schemaVersion": 1, "activeProfileId": "user-a", "profiles": [
        {"id": "user-a", "createdAt": "2026-01-01T00:00:00Z", "lastActiveAt": "2026-01-01T00:00:00Z"},
        {"id": "user-b", "createdAt": "2026-01-02T00:00:00Z", "lastActiveAt": "2026-01-02T00:00:00Z"}]})");
    auto first = m_profile.resolve(m_install);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, m_install / "users" / "user-a");

    ProfileRegistry registry = stored_registry();
    EXPECT_NE(registry.profiles[0].last_active_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(registry.profiles[1].last_active_at, "2026-01-02T00:00:00Z");
    registry.active_profile_id = "user-b";
    ASSERT_TRUE(write_registry(m_install, registry));
    const std::string switched = read_text(registry_path(m_install));

    auto again = m_profile.resolve(m_dir->path() / "another-install-root");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(m_profile.id(), "user-a");
    EXPECT_EQ(read_text(registry_path(m_install)), switched);
    EXPECT_FALSE(fs::exists(m_dir->path() / "another-install-root"));
    EXPECT_FALSE(fs::exists(m_install / "users" / "user-b"));
}

TEST_F(ProfileTest, RegistryFallbacksPickAProfileAndRewriteTheRegistry) {
    struct Case {
        const char* what;
        const char* registry;
        std::string opened;
        std::vector<std::string> ids;  // profiles stored afterwards
    };
    const Case cases[] = {
        {"active id names no profile",
         R"({"schemaVersion": 1, "activeProfileId": "gone", "profiles": [
             {"id": "first", "createdAt": "t", "lastActiveAt": "t"},
             {"id": "second", "createdAt": "t", "lastActiveAt": "t"}]})",
         "first", {"first", "second"}},
        {"no profiles", R"({"schemaVersion": 7, "activeProfileId": "gone", "profiles": []})", "default", {"default"}},
        {"unknown keys are read and dropped",
         R"({"schemaVersion": 1, "extra": true, "activeProfileId": "p-1", "profiles": [
             {"id": "p-1", "createdAt": "t", "lastActiveAt": "t", "theme": "dark"}]})",
         "p-1", {"p-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ActiveProfile profile;
        plant_registry(c.registry);
        auto root = profile.resolve(m_install);
        ASSERT_TRUE(root) << root.error();
        EXPECT_EQ(*root, m_install / "users" / c.opened);
        EXPECT_TRUE(fs::is_directory(*root));
        const ProfileRegistry registry = stored_registry();
        EXPECT_EQ(registry.active_profile_id, c.opened);
        EXPECT_EQ(registry.schema_version, 1);
        std::vector<std::string> ids;
        for (const auto& p : registry.profiles) ids.push_back(p.id);
        EXPECT_EQ(ids, c.ids);
        const std::string text = read_text(registry_path(m_install));
        EXPECT_EQ(text.find("extra"), std::string::npos);
        EXPECT_EQ(text.find("theme"), std::string::npos);
        EXPECT_FALSE(fs::exists(m_install / "users" / "registry.json.tmp"));
    }
}

// A registry that cannot be read as written is refused, never repaired: the
// file stays as it was and nothing is chosen.
TEST_F(ProfileTest, BadRegistriesAreRefusedAndLeftAlone) {
    const std::string id64(64, 'a');
    struct Case {
        const char* what;
        std::string registry;
        std::string error_start;
    };
    const auto with_id = [](const std::string& id) {
        return R"({"schemaVersion": 1, "activeProfileId": "default", "profiles": [{"id": ")" + id +
               R"(", "createdAt": "t", "lastActiveAt": "t"}]})";
    };
    const std::vector<Case> cases = {
        {"empty id", with_id(""), "user profile id is not canonical"},
        {"65 characters", with_id(id64 + "a"), "user profile id is not canonical"},
        {"underscore", with_id("a_b"), "user profile id is not canonical"},
        {"slash", with_id("../x"), "user profile id is not canonical"},
        {"dot", with_id("a.b"), "user profile id is not canonical"},
        {"active id not canonical",
         R"({"schemaVersion": 1, "activeProfileId": "..", "profiles": []})", "user profile id is not canonical"},
        {"trailing character", with_id("default") + "x", "Unable to parse the user profile registry: "},
        {"repeated key",
         R"({"schemaVersion": 1, "schemaVersion": 1, "activeProfileId": "default", "profiles": []})",
         "Unable to parse the user profile registry: "},
        {"missing created time",
         R"({"schemaVersion": 1, "activeProfileId": "default", "profiles": [{"id": "default", "lastActiveAt": "t"}]})",
         "Unable to parse the user profile registry: missing field `createdAt`"},
        {"account id not an integer",
         R"({"schemaVersion": 1, "activeProfileId": "d", "profiles": [
             {"id": "d", "accountId": 1.5, "createdAt": "t", "lastActiveAt": "t"}]})",
         "Unable to parse the user profile registry: field `accountId`"},
        {"schema version missing", R"({"activeProfileId": "default", "profiles": []})",
         "Unable to parse the user profile registry: missing field `schemaVersion`"},
        {"not UTF-8", "{\"schemaVersion\": 1, \"activeProfileId\": \"\xff\", \"profiles\": []}",
         "Unable to read the user profile registry: "},
        // Read whole, a registry grown without bound would be held in memory
        // at every start; one byte past 1 MiB is refused unread.
        {"one byte past 1 MiB", with_id("default") + std::string(1024 * 1024 + 1 - with_id("default").size(), ' '),
         "Unable to read the user profile registry: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ActiveProfile profile;
        plant_registry(c.registry);
        auto root = profile.resolve(m_install);
        ASSERT_FALSE(root);
        EXPECT_TRUE(root.error().starts_with(c.error_start)) << root.error();
        EXPECT_EQ(read_text(registry_path(m_install)), c.registry);
        EXPECT_EQ(profile.id(), std::nullopt);
    }

    // The longest id allowed is accepted.
    SetUp();
    ActiveProfile longest;
    plant_registry(with_id(id64));
    auto root = longest.resolve(m_install);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->filename(), id64);

    // A registry of exactly 1 MiB is still read.
    SetUp();
    ActiveProfile at_limit;
    plant_registry(with_id("default") + std::string(1024 * 1024 - with_id("default").size(), ' '));
    auto limit_root = at_limit.resolve(m_install);
    ASSERT_TRUE(limit_root) << limit_root.error();
    EXPECT_EQ(limit_root->filename(), "default");
}

TEST(ProfileIdRule, LettersDigitsAndHyphensUpToSixtyFour) {
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"default", true}, {"user-0123456789abcdef", true}, {std::string(64, 'Z'), true}, {"-", true},
        {"", false}, {std::string(65, 'a'), false}, {".", false}, {"..", false}, {"a b", false},
        {"a_b", false}, {"a/b", false}, {"caf\xC3\xA9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto checked = validate_profile_id(c.id);
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(checked.error(), "user profile id is not canonical");
        }
    }
}

// The four sentences of the resolution's own failures.
TEST_F(ProfileTest, ResolutionFailuresNameTheirStepAndChooseNothing) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& install);
        std::string error;
    };
    const Case cases[] = {
        {"users is a file", [](const fs::path& install) { write_text(install / "users", "x"); },
         "Unable to create the users folder: Not a directory (os error 20)"},
        {"profile folder is a file",
         [](const fs::path& install) {
             write_text(install / "users" / "registry.json",
                        R"({"schemaVersion": 1, "activeProfileId": "p", "profiles": [
                            {"id": "p", "createdAt": "t", "lastActiveAt": "t"}]})");
             write_text(install / "users" / "p", "x");
         },
         "Unable to create the active user workspace: Not a directory (os error 20)"},
        {"registry cannot be replaced",
         [](const fs::path& install) { fs::create_directories(install / "users" / "registry.json" / "x"); },
         "Unable to commit the user profile registry: Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ActiveProfile profile;
        c.prepare(m_install);
        auto root = profile.resolve(m_install);
        ASSERT_FALSE(root);
        EXPECT_TRUE(root.error().starts_with(c.error)) << root.error();
        EXPECT_EQ(profile.id(), std::nullopt);
    }

    // A holder that failed leaves the lock poisoned: resolution refuses and
    // no profile is reported.
    SetUp();
    ActiveProfile poisoned;
    ASSERT_TRUE(poisoned.resolve(m_install));
    {
        auto guard = poisoned.lock().lock_ignoring_poison();
        guard.poison();
    }
    auto refused = poisoned.resolve(m_install);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "user profile resolution lock is poisoned");
    EXPECT_EQ(poisoned.id(), std::nullopt);
}

TEST_F(ProfileTest, RegistryWriteFailuresKeepThePreviousRegistry) {
    ProfileRegistry registry;
    registry.active_profile_id = "default";
    registry.profiles.push_back(new_profile("default", "2026-01-01T00:00:00Z"));
    ASSERT_TRUE(write_registry(m_install, registry));
    const std::string before = read_text(registry_path(m_install));

    // The staging name taken by a folder: the stage fails.
    fs::create_directories(m_install / "users" / "registry.json.tmp" / "x");
    registry.profiles[0].label = "changed";
    auto staged = write_registry(m_install, registry);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Unable to stage the user profile registry: Is a directory (os error 21)");
    EXPECT_EQ(read_text(registry_path(m_install)), before);
}

// A workspace of an earlier version in the install root moves into the
// default profile, which is named after the account its database knows.
TEST_F(ProfileTest, LegacyWorkspaceIsAdoptedAsTheDefaultProfile) {
    struct Case {
        const char* what;
        std::optional<std::string> row;  // account_id, email, display_name as SQL
        std::optional<std::string> label;
        std::optional<std::int64_t> account_id;
    };
    const Case cases[] = {
        {"e-mail and account", "7, 'ada@example.test', 'Ada'", "ada@example.test", 7},
        {"display name when no e-mail", "9, NULL, 'Ada'", "Ada", 9},
        {"account id 0", "0, 'ada@example.test', NULL", "ada@example.test", std::nullopt},
        {"no account id", "NULL, NULL, 'Ada'", "Ada", std::nullopt},
        {"empty e-mail gives no label", "NULL, '', 'Ada'", std::nullopt, std::nullopt},
        {"no account row", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        plant_legacy_workspace(c.row);
        ASSERT_TRUE(legacy_workspace_present(m_install));
        ActiveProfile profile;
        auto root = profile.resolve(m_install);
        ASSERT_TRUE(root) << root.error();
        EXPECT_EQ(*root, m_install / "users" / "default");
        EXPECT_EQ(entries_of(m_install), std::vector<std::string>{"users"});
        EXPECT_EQ(entries_of(*root), (std::vector<std::string>{"agents", "notes.txt", "system", "vault"}));
        EXPECT_EQ(read_text(*root / "notes.txt"), "top-level file");
        EXPECT_TRUE(fs::is_regular_file(*root / "system" / "talix.db"));
        EXPECT_FALSE(legacy_workspace_present(m_install));

        const ProfileRegistry registry = stored_registry();
        ASSERT_EQ(registry.profiles.size(), 1u);
        EXPECT_EQ(registry.profiles[0].id, "default");
        EXPECT_EQ(registry.profiles[0].label, c.label);
        EXPECT_EQ(registry.profiles[0].account_id, c.account_id);
        EXPECT_EQ(registry.profiles[0].account_ref,
                  c.account_id ? std::optional("account." + std::to_string(*c.account_id)) : std::nullopt);
    }
}

// A move that fails part-way puts back every entry moved before it and
// writes no registry, so the next start tries the adoption again.
TEST_F(ProfileTest, FailedAdoptionPutsEverythingBack) {
    plant_legacy_workspace("7, 'ada@example.test', NULL");
    // A non-empty folder in the way of "agents": that rename fails.
    write_text(m_install / "users" / "default" / "agents" / "blocker", "x");
    const std::vector<std::string> before = entries_of(m_install);

    ActiveProfile profile;
    auto root = profile.resolve(m_install);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "Unable to move agents into the default user workspace: Directory not empty (os error 39)");
    EXPECT_EQ(entries_of(m_install), before);
    EXPECT_EQ(entries_of(m_install / "users" / "default"), std::vector<std::string>{"agents"});
    EXPECT_FALSE(fs::exists(registry_path(m_install)));
    EXPECT_TRUE(legacy_workspace_present(m_install));
    EXPECT_EQ(read_text(m_install / "notes.txt"), "top-level file");
    EXPECT_EQ(profile.id(), std::nullopt);

    // With the obstacle gone the next start adopts the workspace.
    fs::remove_all(m_install / "users" / "default" / "agents");
    auto adopted = profile.resolve(m_install);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(entries_of(m_install), std::vector<std::string>{"users"});
    EXPECT_EQ(stored_registry().profiles.at(0).label, "ada@example.test");
}


// The regression: the default location's folders (the maker's folder,
// TALIX_OS, users/, users/default/) were 0755 and the registry 0644, so
// another local user could walk to every profile's workspace. They are
// owner-only after the first resolution, an earlier version's 0755 folder
// included, whatever the umask.
TEST_F(ProfileTest, TheDefaultLocationsFoldersAndRegistryAreOwnerOnly) {
    const fs::path maker = m_dir->path() / "com.corvantis.zirivuv";
    const fs::path install = maker / "TALIX_OS";
    fs::create_directories(maker);
    fs::permissions(maker, fs::perms(0755));
    const mode_t saved = ::umask(022);
    auto root = m_profile.resolve(install);
    ::umask(saved);
    ASSERT_TRUE(root) << root.error();
    for (const fs::path& path : {maker, install, install / "users", install / "users" / "default"}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
    }
    EXPECT_EQ(fs::status(registry_path(install)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace active_workspace_test
}  // namespace talix::user_profiles

namespace talix::user_profiles {
namespace active_workspace_test {

TEST_F(ProfileTest, ReadOnlyReadersCreateNothingAndFollowTheRegistry) {
    // No registry, no legacy workspace.
    auto none = m_profile.root_read_only(m_install);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), ACTIVE_WORKSPACE_UNAVAILABLE);
    auto empty = profiles_at_read_only(m_install);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(fs::exists(m_install));

    // A legacy workspace directly in the install root is the root itself.
    plant_legacy_workspace(std::nullopt);
    auto legacy = m_profile.root_read_only(m_install);
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_EQ(*legacy, m_install);
    EXPECT_FALSE(fs::exists(m_install / "users"));

    struct Case {
        const char* name;
        std::string registry;
        std::string expected;  // the folder, or the error
        bool ok;
    };
    const std::string profiles =
        R"("profiles": [{"id": "home", "createdAt": "t", "lastActiveAt": "t"},
                        {"id": "work", "accountRef": "account.8", "accountId": 8, "createdAt": "t", "lastActiveAt": "t"}]})";
    const std::vector<Case> cases = {
        {"active names a profile", R"({"schemaVersion": 1, "activeProfileId": "work", )" + profiles,
         (m_install / "users" / "work").string(), true},
        {"active names none", R"({"schemaVersion": 1, "activeProfileId": "gone", )" + profiles,
         std::string(ACTIVE_PROFILE_MISSING), false},
        {"bad profile id", R"({"schemaVersion": 1, "activeProfileId": "..", )" + profiles,
         std::string(PROFILE_ID_NOT_CANONICAL), false},
        {"not JSON", "{", "Unable to parse the user profile registry: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant_registry(c.registry);
        auto root = m_profile.root_read_only(m_install);
        if (c.ok) {
            ASSERT_TRUE(root) << root.error();
            EXPECT_EQ(root->string(), c.expected);
            auto listed = profiles_at_read_only(m_install);
            ASSERT_TRUE(listed) << listed.error();
            ASSERT_EQ(listed->size(), 2u);
            EXPECT_EQ((*listed)[0].id, "home");
            EXPECT_EQ((*listed)[1].account_ref, "account.8");
        } else {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error().rfind(c.expected, 0), 0u) << root.error();
            EXPECT_FALSE(profiles_at_read_only(m_install) && c.expected != ACTIVE_PROFILE_MISSING);
        }
        EXPECT_FALSE(fs::exists(m_install / "users" / "work")) << "nothing is created";
        EXPECT_EQ(read_text(m_install / "users" / "registry.json"), c.registry) << "nothing is rewritten";
    }

    // Once this process chose, the chosen folder wins over the registry.
    fs::remove(m_install / "users" / "registry.json");
    fs::remove_all(m_install / "system");
    auto chosen = m_profile.resolve(m_install);
    ASSERT_TRUE(chosen) << chosen.error();
    plant_registry(R"({"schemaVersion": 1, "activeProfileId": "work", )" + profiles);
    auto after = m_profile.root_read_only(m_install);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, m_install / "users" / "default");
}

}  // namespace active_workspace_test
}  // namespace talix::user_profiles
