// The four local user commands through the real dispatcher, JSON in and
// JSON out, on registries and profile folders in a temporary install root:
// listing, the reuse of an unopened added profile, switching, the removal
// checks in their order, the single-instance precondition and bad input.
#include "user_profiles/commands/profile_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/state_registry.h"
#include "dispatcher/test_support.h"
#include "support/temp_dir.h"
#include "user_profiles/commands/profile_removal.h"
#include "user_profiles/registry.h"

namespace talix::user_profiles::commands {
namespace profile_commands_test {

namespace fs = std::filesystem;
using dispatcher::ReplyStatus;

UserProfile listed(std::string id, std::optional<std::int64_t> account, std::optional<std::string> label) {
    UserProfile out = new_profile(std::move(id), "2026-01-01T00:00:00Z");
    if (account) {
        out.account_id = account;
        out.account_ref = "account." + std::to_string(*account);
    }
    out.label = std::move(label);
    return out;
}

struct Answer {
    bool ok = false;
    json::Ordered value;
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class ProfileCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-profile-commands");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_install = m_dir->path() / "TALIX_OS";
        ASSERT_TRUE(m_states->manage(std::make_shared<ProfileCommands>(ProfileCommandBindings{
            .commands_enabled = [this] { return m_enabled.load(); },
            .install_root = [this]() -> Result<fs::path> { return m_install; },
            .running_profile_id = [this] { return m_running; },
        })));
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    void TearDown() override { m_executor->shutdown(); }

    Answer call(std::string command, json::Value arguments = json::Value::object()) {
        auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, std::move(command),
                                                          std::move(arguments), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        return {answers[0].status == ReplyStatus::resolved, answers[0].value};
    }

    // "home" (the next start's profile), "work" bound to 8 and labelled;
    // both opened before (each has a database).
    void plant() {
        ProfileRegistry registry;
        registry.active_profile_id = "home";
        registry.profiles = {listed("home", std::nullopt, std::nullopt), listed("work", 8, "bea@example.test")};
        ASSERT_TRUE(write_registry(m_install, registry));
        for (const char* id : {"home", "work"}) {
            fs::create_directories(profile_dir(m_install, id) / "system");
            std::ofstream(profile_dir(m_install, id) / "system" / "talix.db") << "db";
        }
    }

    ProfileRegistry stored() {
        auto registry = read_registry(m_install);
        EXPECT_TRUE(registry && *registry);
        return registry && *registry ? **registry : ProfileRegistry{};
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_install;
    std::atomic<bool> m_enabled{true};
    std::optional<std::string> m_running;
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(ProfileCommandsTest, ListMarksTheNextStartsProfileAndFollowsASwitch) {
    plant();
    Answer list = call("list_user_profiles");
    ASSERT_TRUE(list.ok) << list.error();
    EXPECT_EQ(list.value.dump(),
              R"([{"id":"home","accountRef":null,"accountId":null,"label":null,"claimed":false,"isActive":true,)"
              R"("createdAt":"2026-01-01T00:00:00Z","lastActiveAt":"2026-01-01T00:00:00Z"},)"
              R"({"id":"work","accountRef":"account.8","accountId":8,"label":"bea@example.test","claimed":true,)"
              R"("isActive":false,"createdAt":"2026-01-01T00:00:00Z","lastActiveAt":"2026-01-01T00:00:00Z"}])");

    Answer switched = call("switch_user_profile", {{"profileId", "work"}});
    ASSERT_TRUE(switched.ok) << switched.error();
    EXPECT_EQ(switched.value.dump(), R"({"profileId":"work","restartRequired":true})");
    Answer after = call("list_user_profiles");
    ASSERT_TRUE(after.ok);
    EXPECT_FALSE(after.value[0]["isActive"].get<bool>());
    EXPECT_TRUE(after.value[1]["isActive"].get<bool>());
    EXPECT_EQ(stored().profiles[1].last_active_at, "2026-01-01T00:00:00Z") << "no time changes";
}

TEST_F(ProfileCommandsTest, ListWithoutRegistryCreatesTheDefaultProfile) {
    Answer list = call("list_user_profiles");
    ASSERT_TRUE(list.ok) << list.error();
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0]["id"], "default");
    EXPECT_TRUE(fs::is_regular_file(registry_path(m_install)));
}

TEST_F(ProfileCommandsTest, AddReusesAnUnopenedProfileUntilItIsOpenedOrClaimed) {
    plant();
    Answer first = call("add_user_profile");
    ASSERT_TRUE(first.ok) << first.error();
    const std::string id = first.value["profileId"].get<std::string>();
    ASSERT_EQ(id.size(), 21u);
    EXPECT_EQ(id.rfind("user-", 0), 0u);
    EXPECT_TRUE(first.value["restartRequired"].get<bool>());
    EXPECT_TRUE(fs::is_directory(profile_dir(m_install, id)));

    Answer again = call("add_user_profile");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["profileId"], id);
    EXPECT_EQ(stored().profiles.size(), 3u);
    EXPECT_EQ(stored().active_profile_id, id);

    // Opened once: its database exists, so a new one is made.
    fs::create_directories(profile_dir(m_install, id) / "system");
    std::ofstream(profile_dir(m_install, id) / "system" / "talix.db") << "db";
    Answer third = call("add_user_profile");
    ASSERT_TRUE(third.ok);
    const std::string next = third.value["profileId"].get<std::string>();
    EXPECT_NE(next, id);
    EXPECT_EQ(stored().profiles.size(), 4u);

    // Claimed: not offered again either.
    ProfileRegistry registry = stored();
    registry.profiles.back().account_id = 9;
    registry.profiles.back().account_ref = "account.9";
    ASSERT_TRUE(write_registry(m_install, registry));
    Answer fourth = call("add_user_profile");
    ASSERT_TRUE(fourth.ok);
    EXPECT_NE(fourth.value["profileId"], next);
    EXPECT_EQ(stored().profiles.size(), 5u);
}

TEST_F(ProfileCommandsTest, AddNeverReusesDefault) {
    Answer list = call("list_user_profiles");  // makes an unclaimed "default" without a database
    ASSERT_TRUE(list.ok);
    Answer added = call("add_user_profile");
    ASSERT_TRUE(added.ok) << added.error();
    EXPECT_NE(added.value["profileId"], "default");
}

TEST_F(ProfileCommandsTest, RemoveDropsTheProfileAndItsFolder) {
    plant();
    std::ofstream(m_install / "users" / "keep.txt") << "outside the profile";
    Answer removed = call("remove_user_profile", {{"input", {{"profileId", "work"}, {"confirm", "REMOVE"}}}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(removed.value["receiptId"].get<std::string>().size(), std::string("receipt.remove-user.").size() + 32);
    EXPECT_EQ(removed.value["profileId"], "work");
    EXPECT_EQ(removed.value["label"], "bea@example.test");
    EXPECT_TRUE(removed.value["directoryRemoved"].get<bool>());
    EXPECT_FALSE(fs::exists(profile_dir(m_install, "work")));
    EXPECT_TRUE(fs::exists(m_install / "users" / "keep.txt"));
    ASSERT_EQ(stored().profiles.size(), 1u);

    // A profile without a folder goes with directoryRemoved false; the
    // array form of the input reads the same.
    ProfileRegistry registry = stored();
    registry.profiles.push_back(listed("spare", std::nullopt, std::nullopt));
    ASSERT_TRUE(write_registry(m_install, registry));
    Answer folderless = call("remove_user_profile", {{"input", json::Value::array({"spare", "REMOVE"})}});
    ASSERT_TRUE(folderless.ok) << folderless.error();
    EXPECT_FALSE(folderless.value["directoryRemoved"].get<bool>());
    EXPECT_TRUE(folderless.value["label"].is_null());
    EXPECT_EQ(stored().profiles.size(), 1u);
}

TEST_F(ProfileCommandsTest, RefusalsChangeNothing) {
    const auto input = [](std::string id, std::string confirm) {
        return json::Value{{"input", {{"profileId", std::move(id)}, {"confirm", std::move(confirm)}}}};
    };
    struct Case {
        const char* name;
        bool plant_registry;
        std::optional<std::string> running;
        std::string command;
        json::Value arguments;
        std::string error;
    };
    const std::string long_id(65, 'a');
    const std::vector<Case> cases = {
        {"lower-case word", true, std::nullopt, "remove_user_profile", input("work", "remove"), std::string(TYPE_REMOVE)},
        {"leading space", true, std::nullopt, "remove_user_profile", input("..", " REMOVE"), std::string(TYPE_REMOVE)},
        {"word before the id", true, std::nullopt, "remove_user_profile", input("a_b", "REMOVE "), std::string(TYPE_REMOVE)},
        {"65 characters", true, std::nullopt, "remove_user_profile", input(long_id, "REMOVE"),
         std::string(PROFILE_ID_NOT_CANONICAL)},
        {"dot dot", true, std::nullopt, "switch_user_profile", {{"profileId", ".."}}, std::string(PROFILE_ID_NOT_CANONICAL)},
        {"underscore", true, std::nullopt, "switch_user_profile", {{"profileId", "a_b"}},
         std::string(PROFILE_ID_NOT_CANONICAL)},
        {"not ASCII", true, std::nullopt, "switch_user_profile", {{"profileId", "\xc3\xa9"}},
         std::string(PROFILE_ID_NOT_CANONICAL)},
        {"64 characters, not listed", true, std::nullopt, "switch_user_profile", {{"profileId", std::string(64, 'a')}},
         std::string(PROFILE_NOT_HERE)},
        {"switch without registry", false, std::nullopt, "switch_user_profile", {{"profileId", "home"}},
         std::string(NO_PROFILES)},
        {"remove without registry", false, std::nullopt, "remove_user_profile", input("home", "REMOVE"),
         std::string(NO_PROFILES)},
        {"remove the next start's profile", true, std::nullopt, "remove_user_profile", input("home", "REMOVE"),
         std::string(REMOVE_ACTIVE)},
        // Regression: after a switch the running profile was removable, and
        // its folder with the live database went with it.
        {"remove the running profile", true, "work", "remove_user_profile", input("work", "REMOVE"),
         std::string(REMOVE_ACTIVE)},
        {"remove one not listed", true, std::nullopt, "remove_user_profile", input("gone", "REMOVE"),
         std::string(PROFILE_NOT_HERE)},
        {"remove without its input", true, std::nullopt, "remove_user_profile", json::Value::object(), "input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_install);
        if (c.plant_registry) plant();
        const std::string before = c.plant_registry ? test::read_text_file(registry_path(m_install)).value_or("") : "";
        m_running = c.running;
        Answer answer = call(c.command, c.arguments);
        ASSERT_FALSE(answer.ok);
        if (std::string_view(c.name) == "remove without its input")
            EXPECT_NE(answer.error().find("input"), std::string::npos) << answer.error();
        else
            EXPECT_EQ(answer.error(), c.error);
        if (c.plant_registry) {
            EXPECT_EQ(test::read_text_file(registry_path(m_install)).value_or(""), before);
            EXPECT_TRUE(fs::exists(profile_dir(m_install, "work") / "system" / "talix.db"));
        } else {
            EXPECT_FALSE(fs::exists(registry_path(m_install)));
        }
    }
    m_running.reset();

    // One profile only: any other id is "the only user", listed or not.
    fs::remove_all(m_install);
    ProfileRegistry single;
    single.active_profile_id = "home";
    single.profiles = {listed("home", std::nullopt, std::nullopt)};
    ASSERT_TRUE(write_registry(m_install, single));
    Answer only = call("remove_user_profile", input("gone", "REMOVE"));
    ASSERT_FALSE(only.ok);
    EXPECT_EQ(only.error(), ONLY_PROFILE);
}

TEST_F(ProfileCommandsTest, ChangesNeedTheSingleInstanceGuard) {
    plant();
    m_enabled = false;
    const std::string before = test::read_text_file(registry_path(m_install)).value_or("");
    for (const auto& [command, arguments] : std::vector<std::pair<std::string, json::Value>>{
             {"add_user_profile", json::Value::object()},
             {"switch_user_profile", {{"profileId", "work"}}},
             {"remove_user_profile", {{"input", {{"profileId", "work"}, {"confirm", "REMOVE"}}}}}}) {
        SCOPED_TRACE(command);
        Answer answer = call(command, arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), COMMANDS_DISABLED);
    }
    EXPECT_EQ(test::read_text_file(registry_path(m_install)).value_or(""), before);
    EXPECT_TRUE(call("list_user_profiles").ok) << "the list needs no guard";
}

// Regression: a Remove user killed while it wrote its record left the
// record's staging file ("." + ".removing-<id>.json" + ".tmp-" + 16 hex
// digits, the names of the user's keyring entries) that no start removed:
// the sweep looked only at names starting with ".removing-". The start
// removes exactly that shape, a regular file for a well-formed id, and
// nothing else; the user whose removal never got its record stays whole.
TEST_F(ProfileCommandsTest, TheStartRemovesARemovalRecordsStagingFileAndNothingElse) {
    plant();
    const fs::path users = m_install / "users";
    const fs::path outside = m_dir->path() / "outside.txt";
    std::ofstream(outside) << "not the program's";
    struct Case {
        const char* name;
        std::string file;
        enum Kind { file_kind, folder_kind, link_kind } kind;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"the staging file of a record", "..removing-work.json.tmp-0123456789abcdef", Case::file_kind, true},
        {"of a record for a user not listed", "..removing-user-0123456789abcdef.json.tmp-fedcba9876543210",
         Case::file_kind, true},
        {"upper-case digits", "..removing-work.json.tmp-0123456789ABCDEF", Case::file_kind, false},
        {"fifteen digits", "..removing-work.json.tmp-0123456789abcde", Case::file_kind, false},
        {"an id that is not canonical", "..removing-a_b.json.tmp-0123456789abcdef", Case::file_kind, false},
        {"another target", "..removing-work.jsonx.tmp-0123456789abcdef", Case::file_kind, false},
        {"a staging file of another target", ".removing-work.tmp-0123456789abcdef", Case::file_kind, false},
        {"the registry's staging file", ".registry.json.tmp-0123456789abcdef", Case::file_kind, false},
        {"a folder of that shape", "..removing-home.json.tmp-0123456789abcdef", Case::folder_kind, false},
        {"a link of that shape", "..removing-home.json.tmp-1123456789abcdef", Case::link_kind, false},
    };
    for (const Case& c : cases) {
        const fs::path path = users / c.file;
        if (c.kind == Case::folder_kind) {
            fs::create_directories(path / "inside");
        } else if (c.kind == Case::link_kind) {
            fs::create_symlink(outside, path);
        } else {
            std::ofstream(path) << R"({"profileId":"work","owned":[)";
        }
    }
    const std::string before = test::read_text_file(registry_path(m_install)).value_or("");

    EXPECT_EQ(finish_interrupted_profile_removals(m_install, std::string("home"), std::nullopt),
              std::vector<std::string>{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        EXPECT_EQ(fs::exists(fs::symlink_status(users / c.file, ec)), !c.removed);
    }
    EXPECT_EQ(test::read_text_file(outside).value_or(""), "not the program's");
    EXPECT_EQ(test::read_text_file(registry_path(m_install)).value_or(""), before);
    for (const char* id : {"home", "work"}) EXPECT_TRUE(fs::exists(profile_dir(m_install, id) / "system" / "talix.db"));
    // The user whose removal was cut short before its record is listed as a user.
    Answer list = call("list_user_profiles");
    ASSERT_TRUE(list.ok) << list.error();
    ASSERT_EQ(list.value.size(), 2u);
    EXPECT_FALSE(list.value[1].contains("removal")) << list.value.dump();
}

}  // namespace profile_commands_test
}  // namespace talix::user_profiles::commands
