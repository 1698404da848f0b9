// Listing, search and reading back turns from the transcripts' byte
// ranges, with the bad inputs each refuses.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "sessions/auto_attach.h"
#include "sessions/indexer.h"
#include "sessions/owner.h"
#include "sessions/reading.h"
#include "sessions/tick.h"
#include "fixture.h"

namespace talix::reading_test {

namespace fs = std::filesystem;
using namespace sessions_fixture;

class SessionReading : public SessionIndexFixture {
protected:
    void SetUp() override {
        SessionIndexFixture::SetUp();
        if (HasFatalFailure()) return;
        attach_root("claude");
        m_file = root("claude") / "p" / (std::string(UUID_A) + ".jsonl");
        std::string lines;
        lines += claude_line("user", "  \u00e9t\u00e9   search   caf\u00e9 ", "2026-01-01T00:00:00Z");
        lines += claude_line("assistant", std::string(30, 'a') + " searchable reply", "2026-01-01T00:00:01Z");
        lines += R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})" "\n";
        lines += claude_line("user", "second question", "2026-01-01T00:00:03Z");
        write_file(m_file, lines);
        ASSERT_TRUE(sessions::index_file(*m_db, "claude", m_file, 1 << 20));
        m_key = sessions::session_key("claude", m_file);
    }
    fs::path m_file;
    std::string m_key;
};

TEST_F(SessionReading, ListsSearchesAndReads) {
    auto listed = sessions::list_filtered(*m_db, std::nullopt, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["sessions"].size(), 1u);
    EXPECT_EQ((*listed)["sessions"][0]["title"], "\u00e9t\u00e9 search caf\u00e9");
    EXPECT_EQ((*listed)["sessions"][0]["sessionId"], UUID_A);
    EXPECT_EQ((*sessions::list_filtered(*m_db, std::string("codex"), std::nullopt, std::nullopt, 25))["sessions"],
              json::Value::array());
    auto found = sessions::search_filtered(*m_db, "searchable", std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ((*found)["matches"].size(), 1u);
    EXPECT_EQ((*found)["matches"][0]["turn"], 2);
    // Tool turns have no full-text row.
    EXPECT_EQ((*sessions::search_filtered(*m_db, "Bash", std::nullopt, std::nullopt, std::nullopt, 10))["matches"].size(), 0u);
    // Read by the tool's own id gives the session key back.
    auto read = sessions::read_with_tools(*m_db, UUID_A, -5, 0, 50000, false);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["id"], m_key);
    EXPECT_EQ((*read)["turns"].size(), 1u);
    auto tools = sessions::read_with_tools(*m_db, m_key, 1, 10, 40000, true);
    EXPECT_EQ((*tools)["turns"].size(), 4u);
    EXPECT_EQ((*tools)["turns"][2]["role"], "tool_call");
    // The budget cuts by characters, never inside one.
    auto cut = sessions::read_with_tools(*m_db, m_key, 1, 10, 3, false);
    ASSERT_EQ((*cut)["turns"].size(), 1u);
    EXPECT_EQ((*cut)["turns"][0]["text"], "  \u00e9");
    EXPECT_EQ((*sessions::read_with_tools(*m_db, m_key, 1, 10, 0, false))["turns"].size(), 0u);
}

// Regression: a seal lived only in the sealing account's memory database,
// so another account of the same computer (another local user included)
// listed, searched and read the very same transcript file for its agents.
TEST_F(SessionReading, ASealOfAnyAccountOfThisComputerHidesTheSessionFromEveryAgent) {
    const fs::path data = m_dir->path() / "data";
    const fs::path workspace = m_dir->path() / "workspace";
    m_env.set("XDG_DATA_HOME", data.string());
    m_env.set("TALIX_OS_WORKSPACE_ROOT", workspace.string());
    const fs::path install = data / "com.corvantis.zirivuv" / "TALIX_OS";
    auto seal_in = [&](const fs::path& memory_db) {
        fs::create_directories(memory_db.parent_path());
        auto db = storage::Connection::open(memory_db.string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(sessions::migrate(*db));
        ASSERT_TRUE(db->execute("INSERT INTO session_seals(id,sealed_at) VALUES(?1,'2026-01-01T00:00:00Z')", m_key));
    };
    auto visible = [&]() -> std::array<bool, 3> {
        auto listed = sessions::list_filtered(*m_db, std::nullopt, std::nullopt, std::nullopt, 0);
        auto found = sessions::search_filtered(*m_db, "searchable", std::nullopt, std::nullopt, std::nullopt, 10);
        auto read = sessions::read_with_tools(*m_db, m_key, 1, 10, 1000, false);
        EXPECT_TRUE(listed) << listed.error();
        EXPECT_TRUE(found) << found.error();
        if (!read) EXPECT_EQ(read.error(), sessions::HELD_BY_SEAL);
        return {listed && (*listed)["sessions"].size() == 1u, found && (*found)["matches"].size() == 1u,
                read.has_value()};
    };
    EXPECT_EQ(visible(), (std::array<bool, 3>{true, true, true}));
    struct Case {
        const char* name;
        fs::path sealing_account;
    };
    const Case cases[] = {
        {"another account of the same local user",
         workspace / "system" / "memory" / "accounts" / "account.9" / "talix.db"},
        {"an account of another local user",
         install / "users" / "user-0123456789abcdef" / "system" / "memory" / "accounts" / "account.8" / "talix.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seal_in(c.sealing_account);
        EXPECT_EQ(visible(), (std::array<bool, 3>{false, false, false}));
        // Unsealed there, it shows again: nothing was written here.
        auto db = storage::Connection::open(c.sealing_account.string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("DELETE FROM session_seals WHERE id=?1", m_key));
        EXPECT_EQ(visible(), (std::array<bool, 3>{true, true, true}));
    }
    EXPECT_EQ(scalar("SELECT sealed_by_owner FROM runtime_sessions WHERE id=?1", m_key), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_seals"), 0);
}

TEST_F(SessionReading, BadInputs) {
    struct Case {
        const char* name;
        std::function<Result<json::Value>()> run;
        std::string error;  // exact, or empty for "fails with the library's text"
    };
    const Case cases[] = {
        {"query of 501 bytes", [&] { return sessions::search_filtered(*m_db, std::string(501, 'a'), std::nullopt, std::nullopt, std::nullopt, 10); },
         std::string(sessions::INVALID_QUERY)},
        {"query of spaces and tabs", [&] { return sessions::search_filtered(*m_db, " \t  ", std::nullopt, std::nullopt, std::nullopt, 10); },
         std::string(sessions::INVALID_QUERY)},
        {"unbalanced quote", [&] { return sessions::search_filtered(*m_db, "\"open", std::nullopt, std::nullopt, std::nullopt, 10); }, ""},
        {"bare operator", [&] { return sessions::search_filtered(*m_db, "AND", std::nullopt, std::nullopt, std::nullopt, 10); }, ""},
        {"unknown session", [&] { return sessions::read_with_tools(*m_db, "claude:/none", 1, 10, 100, false); },
         std::string(sessions::SESSION_NOT_FOUND)},
        {"owner cursor of one string", [&] { return sessions::owner_list(*m_db, std::nullopt, std::nullopt, 25, std::string("[\"a\"]")); },
         std::string(sessions::INVALID_CURSOR)},
        {"owner runtime Claude", [&] { return sessions::owner_list(*m_db, std::nullopt, std::string("Claude"), 25, std::string("x")); },
         std::string(sessions::UNKNOWN_RUNTIME)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.run();
        ASSERT_FALSE(result);
        if (!c.error.empty()) {
            EXPECT_EQ(result.error(), c.error);
        }
    }
    // 500 bytes with spaces around are searched as given.
    const std::string padded = "  searchable" + std::string(486, ' ') + "  ";
    ASSERT_EQ(padded.size(), 500u);
    auto accepted = sessions::search_filtered(*m_db, padded, std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ((*accepted)["matches"].size(), 1u);
    // A stored turn range over 8 MiB is refused before the file is read.
    auto huge = sessions::excerpt(*m_db, m_file.string(), 0, sessions::MAX_TURN_READ + 1, "claude", 10);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), sessions::TURN_TOO_LONG);
    auto outside = sessions::excerpt(*m_db, (m_home / "x.jsonl").string(), 0, 1, "claude", 10);
    ASSERT_FALSE(outside);
}

TEST_F(SessionReading, UnreadableTurnsMarkTheSessionMissing) {
    // Rewritten in place: the stored range no longer holds JSON.
    std::string rewritten = read_file(m_file);
    rewritten[0] = '#';
    write_file(m_file, rewritten);
    auto read = sessions::read_with_tools(*m_db, m_key, 1, 10, 1000, false);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["turns"][0]["sourceState"], "source unavailable");
    EXPECT_FALSE((*read)["turns"][0].contains("text"));
    EXPECT_EQ(text("SELECT source_state FROM runtime_sessions WHERE id=?1", m_key), "missing");
    EXPECT_EQ((*sessions::list_filtered(*m_db, std::nullopt, std::nullopt, std::nullopt, 25))["sessions"].size(), 0u);
    auto later = sessions::read_with_tools(*m_db, m_key, 1, 10, 1000, false);
    EXPECT_EQ((*later)["sourceState"], "source unavailable");
    // A deleted transcript drops its search hits.
    ASSERT_TRUE(m_db->exec("UPDATE runtime_sessions SET source_state='present'"));
    fs::remove(m_file);
    auto found = sessions::search_filtered(*m_db, "searchable", std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["matches"].size(), 0u);
    EXPECT_EQ(text("SELECT source_state FROM runtime_sessions WHERE id=?1", m_key), "missing");
}

TEST_F(SessionReading, SourcesListingAndAutoAttach) {
    fs::create_directories(m_home / ".codex" / "sessions");
    fs::create_directories(m_home / ".cursor" / "chats");
    // A known root that leads out of the home folder.
    fs::create_directories(m_dir->path() / "outside");
    fs::create_directories(m_home / ".grok");
    fs::create_directory_symlink(m_dir->path() / "outside", m_home / ".grok" / "sessions");
    ASSERT_TRUE(sessions::auto_attach(*m_db, m_home));
    ASSERT_TRUE(sessions::auto_attach(*m_db, m_home));
    auto listed = sessions::sources(*m_db);
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, std::string> states;
    for (const auto& row : *listed)
        states[row["runtime"].get<std::string>() + ":" + row["state"].get<std::string>()] =
            row["reason"].is_null() ? "" : row["reason"].get<std::string>();
    EXPECT_EQ(states.at("claude:attached"), "");
    EXPECT_EQ(states.at("codex:attached"), "");
    EXPECT_EQ(states.at("grok:error"), "runtime source escapes the user home");
    EXPECT_TRUE(states.contains("cursor:unsupported"));
    auto chats = sessions::attach(*m_db, "cursor", m_home / ".cursor" / "chats", "owner");
    ASSERT_FALSE(chats);
    EXPECT_EQ(chats.error(), sessions::CURSOR_CHATS_UNSUPPORTED);
    // The owner's detach survives later automatic attaches.
    ASSERT_TRUE(sessions::detach(*m_db, "codex", m_home / ".codex" / "sessions"));
    ASSERT_TRUE(sessions::auto_attach(*m_db, m_home));
    EXPECT_EQ(text("SELECT state FROM session_sources WHERE runtime=?1", "codex"), "detached");
    EXPECT_TRUE(sessions::has_transcript_file("claude", root("claude")));
    fs::create_directories(m_home / "empty");
    EXPECT_FALSE(sessions::has_transcript_file("claude", m_home / "empty"));
}

}  // namespace talix::reading_test

namespace talix::reading_test {

// Regression: a title cut at 120 characters could end inside a redaction
// marker ("…Context words [redact"). A cut never splits a marker. (The
// titles of the tools' own transcripts, injected blocks and all, are tested
// on what the pinned tools write: real_transcripts_test.)
TEST_F(SessionReading, ATitleNeverEndsInsideAMarker) {
    const fs::path cut = root("claude") / "p" / (std::string(UUID_B) + ".jsonl");
    std::string words;
    while (words.size() < 114) words += "Context words ";
    words.resize(114);
    write_file(cut, claude_line("user", words + " sk-abcdefghijklmnop then more", "2026-01-03T00:00:00Z"));
    ASSERT_TRUE(sessions::index_file(*m_db, "claude", cut, 1 << 20));

    auto listed = sessions::list_filtered(*m_db, std::nullopt, std::nullopt, std::nullopt, 50);
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, json::Value> titles;
    for (const auto& session : (*listed)["sessions"]) titles[session["sessionId"].get<std::string>()] = session["title"];
    std::string expected = words;
    while (expected.back() == ' ') expected.pop_back();
    EXPECT_EQ(titles[UUID_B], expected) << listed->dump();
}

}  // namespace talix::reading_test
