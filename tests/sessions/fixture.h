// Shared fixture of the session index tests: a temporary home with the
// four runtimes' roots, a real memory database file with the index tables,
// and writers of transcript lines in each runtime's layout.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/json.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "storage/sqlite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::sessions_fixture {

namespace fs = std::filesystem;

inline constexpr const char* UUID_A = "0b4f3e1c-8f5e-4d7a-9f00-1234567890ab";
inline constexpr const char* UUID_B = "1c5f4e2d-9a6f-4e8b-a011-234567890abc";

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
inline void append_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

inline std::string claude_line(const std::string& type, const std::string& text, const std::string& ts,
                               const std::string& cwd = "/work/app") {
    json::Value line = {{"type", type},
                        {"timestamp", ts},
                        {"cwd", cwd},
                        {"message", {{"role", type}, {"content", json::Value::array({{{"type", "text"}, {"text", text}}})}}}};
    return line.dump() + "\n";
}
inline std::string codex_meta(const std::string& id, const std::string& cwd) {
    json::Value line = {{"type", "session_meta"}, {"payload", {{"session_id", id}, {"cwd", cwd}, {"model", "gpt-x"}}}};
    return line.dump() + "\n";
}
inline std::string codex_message(const std::string& role, const std::string& text, const std::string& ts) {
    json::Value line = {
        {"type", "response_item"},
        {"timestamp", ts},
        {"payload",
         {{"type", "message"},
          {"role", role},
          {"content", json::Value::array({{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}})}}}};
    return line.dump() + "\n";
}
inline std::string grok_line(const std::string& type, const std::string& text) {
    return json::Value{{"type", type}, {"content", text}}.dump() + "\n";
}
inline std::string cursor_line(const std::string& role, const std::string& text) {
    json::Value line = {{"role", role},
                        {"message", {{"content", json::Value::array({{{"type", "text"}, {"text", text}}})}}}};
    return line.dump() + "\n";
}

class SessionIndexFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("sessions");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_home = fs::canonical(m_dir->path()) / "home";
        fs::create_directories(m_home / ".claude");
        m_env.set("HOME", m_home.string());
        auto db = storage::Connection::open((fs::canonical(m_dir->path()) / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
        ASSERT_TRUE(sessions::migrate(*m_db));
    }

    fs::path root(std::string_view runtime) { return *sessions::known_root(m_home, runtime); }

    void attach_root(std::string_view runtime) {
        fs::create_directories(root(runtime));
        auto attached = sessions::attach(*m_db, runtime, root(runtime), "owner");
        ASSERT_TRUE(attached) << attached.error();
    }

    std::int64_t scalar(const std::string& sql, const std::string& bind = {}) {
        auto value = bind.empty()
                         ? m_db->query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); })
                         : m_db->query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); }, bind);
        EXPECT_TRUE(value) << (value ? "" : value.error());
        return value && *value ? **value : -1;
    }
    std::string text(const std::string& sql, const std::string& bind) {
        auto value = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_text(0); }, bind);
        EXPECT_TRUE(value) << (value ? "" : value.error());
        return value && *value ? **value : std::string("<none>");
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_home;
    test::ScopedEnv m_env;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::sessions_fixture
