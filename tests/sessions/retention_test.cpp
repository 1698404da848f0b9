// Claude Code's retention protection on a real settings file in a
// temporary home: bytes written, modes, the one backup and the restore
// rules, through attach and detach of a real Claude root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sessions/retention.h"
#include "fixture.h"

namespace talix::retention_test {

namespace fs = std::filesystem;
using namespace sessions_fixture;

class ClaudeRetention : public SessionIndexFixture {
protected:
    fs::path settings() { return m_home / ".claude" / "settings.json"; }
    fs::path backup() { return m_home / ".claude" / "settings.json.bak"; }
    mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    Result<json::Value> attach_claude() {
        fs::create_directories(root("claude"));
        return sessions::attach(*m_db, "claude", root("claude"), "owner");
    }
    Result<json::Value> detach_claude() { return sessions::detach(*m_db, "claude", root("claude")); }
    std::optional<std::string> record() {
        auto value = m_db->query_one("SELECT claude_previous_cleanup FROM session_sources WHERE runtime='claude'",
                                     [](const storage::Statement& r) { return r.column_optional_text(0); });
        return value && *value ? **value : std::nullopt;
    }
};

TEST_F(ClaudeRetention, ProtectsAndRestoresExistingSettings) {
    const std::string before = "{\"theme\":\"dark\",\n  \"cleanupPeriodDays\": 30}\n";
    write_file(settings(), before);
    ::chmod(settings().c_str(), 0640);
    auto attached = attach_claude();
    ASSERT_TRUE(attached) << attached.error();
    EXPECT_EQ((*attached)["notice"], std::string(sessions::CLAUDE_NOTICE));
    EXPECT_EQ(read_file(settings()), "{\n  \"cleanupPeriodDays\": 36500,\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(mode_of(settings()), 0640u);
    EXPECT_EQ(read_file(backup()), before);
    EXPECT_EQ(mode_of(backup()), 0600u);
    EXPECT_EQ(record(), std::optional<std::string>("{\"fileExisted\":true,\"value\":30}"));
    // A second attach keeps the first record and writes nothing.
    ASSERT_TRUE(attach_claude());
    EXPECT_EQ(record(), std::optional<std::string>("{\"fileExisted\":true,\"value\":30}"));
    auto detached = detach_claude();
    ASSERT_TRUE(detached) << detached.error();
    // Regression: the detach wrote the settings back re-serialised (sorted
    // keys, no final line break); with only our value changed since the
    // attach, the user's own bytes go back.
    EXPECT_EQ(read_file(settings()), before);
    EXPECT_EQ(mode_of(settings()), 0640u);
    EXPECT_EQ(read_file(backup()), before);
    EXPECT_EQ(record(), std::nullopt);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(m_home / ".claude"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".talix-settings-")) << entry.path();
}

// A change of the user's besides ours keeps their change: the file is
// written from its current content, not from the backup.
TEST_F(ClaudeRetention, AUsersOwnChangeSinceTheAttachIsKept) {
    const std::string before = "{\"theme\":\"dark\",\n  \"cleanupPeriodDays\": 30}\n";
    write_file(settings(), before);
    ASSERT_TRUE(attach_claude());
    write_file(settings(), "{\"cleanupPeriodDays\":36500,\"theme\":\"light\"}");
    ASSERT_TRUE(detach_claude());
    EXPECT_EQ(read_file(settings()), "{\n  \"cleanupPeriodDays\": 30,\n  \"theme\": \"light\"\n}");
    // A backup left by an earlier attach of other content is no source of
    // bytes for a later one.
    write_file(settings(), "{\"cleanupPeriodDays\":7}");
    ASSERT_TRUE(attach_claude());
    ASSERT_TRUE(detach_claude());
    EXPECT_EQ(read_file(settings()), "{\n  \"cleanupPeriodDays\": 7\n}");
}

TEST_F(ClaudeRetention, CreatedFileIsRemovedOrKept) {
    ASSERT_TRUE(attach_claude());
    EXPECT_EQ(read_file(settings()), "{\n  \"cleanupPeriodDays\": 36500\n}");
    EXPECT_EQ(mode_of(settings()), 0600u);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(record(), std::optional<std::string>("{\"fileExisted\":false,\"value\":null}"));
    ASSERT_TRUE(detach_claude());
    EXPECT_FALSE(fs::exists(settings()));
    // With a member added meanwhile the file stays, without the setting.
    ASSERT_TRUE(attach_claude());
    write_file(settings(), "{\"cleanupPeriodDays\":36500,\"model\":\"x\"}");
    ASSERT_TRUE(detach_claude());
    EXPECT_EQ(read_file(settings()), "{\n  \"model\": \"x\"\n}");
    EXPECT_TRUE(fs::exists(backup()));
}

// The restore rules: what the file holds at detach decides what happens.
TEST_F(ClaudeRetention, RestoreRules) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file before the attach
        std::optional<std::string> at_detach;  // none: the file deleted meanwhile
        std::optional<std::string> after;      // none: no file afterwards
    };
    const Case cases[] = {
        {"user changed the value", std::string("{\"cleanupPeriodDays\":30}"), std::string("{\"cleanupPeriodDays\":10}"),
         std::string("{\"cleanupPeriodDays\":10}")},
        {"already larger", std::string("{\"cleanupPeriodDays\":99999}"), std::nullopt,
         std::string("{\"cleanupPeriodDays\":99999}")},
        {"floating 36500.0 left as changed", std::string("{\"cleanupPeriodDays\":30}"),
         std::string("{\"cleanupPeriodDays\":36500.0}"), std::string("{\"cleanupPeriodDays\":36500.0}")},
        {"member removed by the user", std::string("{\"cleanupPeriodDays\":30}"), std::string("{}"),
         std::string("{}")},
        // Regression: a settings file the user deleted made every detach
        // fail with the read error, so the root could never be detached.
        {"file deleted by the user", std::string("{\"cleanupPeriodDays\":30}"), std::string("<deleted>"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(settings());
        fs::remove(backup());
        if (c.before) write_file(settings(), *c.before);
        ASSERT_TRUE(attach_claude());
        if (c.at_detach) {
            if (*c.at_detach == "<deleted>") fs::remove(settings());
            else write_file(settings(), *c.at_detach);
        }
        auto detached = detach_claude();
        ASSERT_TRUE(detached) << detached.error();
        EXPECT_EQ(record(), std::nullopt);
        EXPECT_EQ(text("SELECT state FROM session_sources WHERE runtime=?1", "claude"), "detached");
        if (!c.after) {
            EXPECT_FALSE(fs::exists(settings()));
            continue;
        }
        auto read = sessions::parse_claude_settings(read_file(settings()));
        ASSERT_TRUE(read) << read.error();
        auto expected = sessions::parse_claude_settings(*c.after);
        EXPECT_EQ(*read, *expected);
    }
}

TEST_F(ClaudeRetention, BadSettingsRefuseTheAttach) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    };
    const Case cases[] = {
        {"array", [&] { write_file(settings(), "[1,2]"); }, std::string(sessions::SETTINGS_NOT_OBJECT)},
        {"symlink",
         [&] {
             write_file(m_home / "real.json", "{}");
             fs::create_symlink(m_home / "real.json", settings());
         },
         std::string(sessions::SETTINGS_SYMLINK)},
        {"dangling symlink", [&] { fs::create_symlink(m_home / "nowhere.json", settings()); },
         std::string(sessions::SETTINGS_SYMLINK)},
        {"not json", [&] { write_file(settings(), "{cleanup"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home / ".claude");
        fs::create_directories(m_home / ".claude");
        c.prepare();
        fs::create_directories(root("claude"));
        auto attached = sessions::attach(*m_db, "claude", root("claude"), "owner");
        ASSERT_FALSE(attached);
        if (!c.error.empty()) {
            EXPECT_EQ(attached.error(), c.error);
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_sources WHERE runtime='claude'"), 0);
    }
    // The restore refuses an array too, and the root stays attached.
    fs::remove_all(m_home / ".claude");
    fs::create_directories(m_home / ".claude");
    ASSERT_TRUE(attach_claude());
    write_file(settings(), "[]");
    auto detached = detach_claude();
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), sessions::SETTINGS_NOT_OBJECT);
    EXPECT_EQ(text("SELECT state FROM session_sources WHERE runtime=?1", "claude"), "attached");
}

TEST_F(ClaudeRetention, OnlyIntegersFromProtectedValueCount) {
    struct Case {
        const char* value;
        bool rewritten;
    };
    const Case cases[] = {{"36500", false}, {"99999", false}, {"9223372036854775807", false},
                          {"36500.0", true}, {"36499", true},  {"-1", true},
                          {"\"36500\"", true}, {"null", true}, {"9223372036854775808", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string before = std::string("{\"cleanupPeriodDays\":") + c.value + "}";
        write_file(settings(), before);
        auto record_text = sessions::protect_claude_retention();
        ASSERT_TRUE(record_text) << record_text.error();
        EXPECT_EQ(*record_text, std::string("{\"fileExisted\":true,\"value\":") + c.value + "}");
        const std::string expected = c.rewritten ? "{\n  \"cleanupPeriodDays\": 36500\n}" : before;
        EXPECT_EQ(read_file(settings()), expected);
    }
    m_env.unset("HOME");
    auto no_home = sessions::protect_claude_retention();
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error(), sessions::HOME_UNAVAILABLE);
}

}  // namespace talix::retention_test
