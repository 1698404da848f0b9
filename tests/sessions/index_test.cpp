// The index's schema, layouts, turn parser, file passes and tick against
// real SQLite files and transcript trees in a temporary home.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "sessions/indexer.h"
#include "sessions/reading.h"
#include "sessions/tick.h"
#include "base/unique_fd.h"
#include "fixture.h"
#include "support/failpoint_run.h"

namespace talix::index_test {

namespace fs = std::filesystem;
using namespace sessions_fixture;

class SessionIndex : public SessionIndexFixture {};

TEST(SessionSchema, MigratesOldTableAndReconcilesSeals) {
    auto dir = test::TempDir::create("sessions-schema");
    ASSERT_TRUE(dir);
    auto db = storage::Connection::open((dir->path() / "old.db").string());
    ASSERT_TRUE(db);
    // A table of an older version: without the four later columns.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE runtime_sessions (id TEXT PRIMARY KEY, runtime TEXT NOT NULL, session_id TEXT NOT NULL, "
        "file_path TEXT NOT NULL UNIQUE, cwd TEXT, project_id TEXT, started_at TEXT, updated_at TEXT, model TEXT, "
        "title TEXT, turn_count INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, mtime INTEGER NOT NULL "
        "DEFAULT 0, last_indexed_offset INTEGER NOT NULL DEFAULT 0, sealed_by_owner INTEGER NOT NULL DEFAULT 0, "
        "source_state TEXT NOT NULL DEFAULT 'present', projection_version INTEGER NOT NULL DEFAULT 1);"
        "CREATE TABLE session_seals (id TEXT PRIMARY KEY, sealed_at TEXT NOT NULL);"
        "INSERT INTO runtime_sessions(id,runtime,session_id,file_path,title) VALUES('a','claude','a','/a','T');"
        "INSERT INTO runtime_sessions(id,runtime,session_id,file_path,sealed_by_owner) VALUES('b','claude','b','/b',1);"
        "INSERT INTO runtime_sessions(id,runtime,session_id,file_path) VALUES('c','claude','c','/c');"
        "INSERT INTO session_seals VALUES('c','2020-01-01T00:00:00.000Z');"));
    ASSERT_TRUE(sessions::migrate(*db));
    auto names = db->query_all("SELECT name FROM pragma_table_info('runtime_sessions') ORDER BY cid",
                               [](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(names);
    const std::vector<std::string> tail(names->end() - 4, names->end());
    EXPECT_EQ(tail, (std::vector<std::string>{"truncated_turns", "skipping_large_line", "source_reason",
                                              "last_indexed_at"}));
    auto row = db->query_one("SELECT title IS NULL, projection_version, truncated_turns, skipping_large_line, "
                             "source_reason IS NULL FROM runtime_sessions WHERE id='a'",
                             [](const storage::Statement& r) {
                                 return std::vector<std::int64_t>{r.column_int64(0), r.column_int64(1),
                                                                  r.column_int64(2), r.column_int64(3),
                                                                  r.column_int64(4)};
                             });
    EXPECT_EQ(**row, (std::vector<std::int64_t>{1, 0, 0, 0, 1}));
    auto sealed = db->query_all("SELECT r.id, s.sealed_at FROM runtime_sessions r JOIN session_seals s USING(id) "
                                "WHERE r.sealed_by_owner=1 ORDER BY r.id",
                                [](const storage::Statement& r) { return r.column_text(0) + "=" + r.column_text(1); });
    ASSERT_EQ(sealed->size(), 2u);
    EXPECT_TRUE((*sealed)[0].starts_with("b=2"));
    EXPECT_EQ((*sealed)[1], "c=2020-01-01T00:00:00.000Z");
    // Remembered: a second call in this process resets no title.
    ASSERT_TRUE(db->exec("UPDATE runtime_sessions SET title='again' WHERE id='a'"));
    ASSERT_TRUE(sessions::migrate(*db));
    auto title = db->query_one("SELECT title FROM runtime_sessions WHERE id='a'",
                               [](const storage::Statement& r) { return r.column_text(0); });
    EXPECT_EQ(**title, "again");
}

TEST(SessionSchema, IdentityAndClock) {
    auto memory = storage::Connection::open(":memory:");
    ASSERT_TRUE(memory);
    auto identity = sessions::db_identity(*memory);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->starts_with("memory:0x")) << *identity;
    const std::string now = sessions::now();
    ASSERT_EQ(now.size(), 24u) << now;
    EXPECT_EQ(now[19], '.');
    EXPECT_EQ(now.back(), 'Z');
}

TEST(SessionLayout, RuntimeRules) {
    const fs::path root = "/h/.x";
    struct Case {
        const char* runtime;
        std::string relative;
        bool valid;
    };
    const std::string u = UUID_A;
    const Case cases[] = {
        {"claude", "p/" + u + ".jsonl", true},
        {"claude", "p/" + u, false},
        {"claude", "p/not-a-uuid.jsonl", false},
        {"claude", "p/" + u + "/subagents/agent-x.jsonl", true},
        {"claude", "p/{" + u + "}.jsonl", true},
        {"claude", "p/urn:uuid:" + u + ".jsonl", true},
        {"claude", "p/0B4F3E1C8F5E4D7A9F001234567890AB.jsonl", true},
        {"codex", "2025/01/02/rollout-a.jsonl", true},
        {"codex", "2025/1/02/rollout-a.jsonl", false},
        {"codex", "2025/01/02/session.jsonl", false},
        {"codex", "2025/13/99/rollout-a.jsonl", true},
        {"cursor", "p/agent-transcripts/abc/abc.jsonl", true},
        {"cursor", "p/agent-transcripts/abc/abd.jsonl", false},
        {"grok", "x/" + u + "/chat_history.jsonl", true},
        {"grok", "x/y/" + u + "/chat_history.jsonl", false},
        {"Claude", "p/" + u + ".jsonl", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.runtime) + " " + c.relative);
        EXPECT_EQ(sessions::valid_layout(c.runtime, root, root / c.relative), c.valid);
    }
    // Whole components: /h/.x is not a prefix of /h/.xy/...
    EXPECT_FALSE(sessions::valid_layout("claude", root, fs::path("/h/.xy/p/" + u + ".jsonl")));
    // A component that is not UTF-8 drops out of the list before the rule
    // is applied.
    EXPECT_TRUE(sessions::valid_layout("claude", root, root / "p" / "\xff" / (u + ".jsonl")));
    EXPECT_FALSE(sessions::valid_layout("claude", root, root / "\xff" / (u + ".jsonl")));
}

TEST(SessionParser, TurnsOfEachRuntime) {
    struct Case {
        const char* name;
        const char* runtime;
        const char* line;
        std::optional<std::pair<std::string, std::string>> turn;  // role, text
    };
    const Case cases[] = {
        {"claude text", "claude", R"({"type":"user","message":{"content":[{"type":"text","text":"hi"},{"type":"text","text":"there"}]}})",
         std::pair{"user", "hi\nthere"}},
        {"claude plain string", "claude", R"({"type":"user","message":{"content":"plain"}})", std::pair{"user", "plain"}},
        {"claude tool use", "claude", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash"}]}})",
         std::pair{"tool_call", R"({"id":"t","name":"Bash","type":"tool_use"})"}},
        {"claude other type", "claude", R"({"type":"summary","message":{"content":"x"}})", std::nullopt},
        {"claude empty text", "claude", R"({"type":"user","message":{"content":[]}})", std::nullopt},
        {"codex message", "codex", R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}})",
         std::pair{"assistant", "ok"}},
        {"codex tool output", "codex", R"({"type":"response_item","payload":{"type":"custom_tool_call_output","output":"1"}})",
         std::pair{"tool_result", R"({"output":"1","type":"custom_tool_call_output"})"}},
        {"codex reasoning", "codex", R"({"type":"response_item","payload":{"type":"reasoning","content":"x"}})", std::nullopt},
        {"codex developer", "codex", R"({"type":"response_item","payload":{"type":"message","role":"developer","content":"x"}})", std::nullopt},
        // Codex's own context messages are not the user's words.
        {"codex environment context", "codex", R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/work/app</cwd>\n</environment_context>"}]}})",
         std::nullopt},
        {"codex AGENTS.md instructions", "codex", R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<user_instructions>\nBe brief.\n</user_instructions>"}]}})",
         std::nullopt},
        {"codex prompt that mentions the tag", "codex", R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"What is <environment_context>?"}]}})",
         std::pair{"user", "What is <environment_context>?"}},
        {"grok", "grok", R"({"type":"assistant","content":"g"})", std::pair{"assistant", "g"}},
        {"grok non-string", "grok", R"({"type":"assistant","content":["g"]})", std::nullopt},
        {"cursor", "cursor", R"({"role":"user","message":{"content":[{"type":"text","text":"c"}]}})", std::pair{"user", "c"}},
        {"unknown runtime", "Claude", R"({"type":"user","message":{"content":"plain"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = sessions::parse_line(c.line);
        ASSERT_TRUE(value);
        auto turn = sessions::parsed(c.runtime, *value);
        ASSERT_EQ(turn.has_value(), c.turn.has_value());
        if (!turn) continue;
        EXPECT_EQ(turn->role, c.turn->first);
        EXPECT_EQ(turn->text, c.turn->second);
    }
    EXPECT_FALSE(sessions::parse_line("not json\n"));
    // Paths that are not UTF-8 become keys with U+FFFD in their place.
    EXPECT_EQ(sessions::session_key("claude", fs::path("/a/\xff/b.jsonl")), "claude:/a/\xef\xbf\xbd/b.jsonl");
    EXPECT_EQ(sessions::thread_id("claude:/x").size(), 87u);
    EXPECT_EQ(sessions::thread_id("claude:/x"), sessions::thread_id("claude:/x"));
}

TEST_F(SessionIndex, AppendsRewritesAndPartialLines) {
    attach_root("claude");
    const fs::path file = root("claude") / "p" / (std::string(UUID_A) + ".jsonl");
    const std::string first = claude_line("user", "first question", "2026-01-01T00:00:00Z");
    const std::string second = claude_line("assistant", "an answer", "2026-01-01T00:00:01Z");
    write_file(file, first + second + "not json at all\n" + R"({"type":"user")");
    auto consumed = sessions::index_file(*m_db, "claude", file, 1 << 20);
    ASSERT_TRUE(consumed) << consumed.error();
    const std::string key = sessions::session_key("claude", file);
    // The incomplete last line is left for a later pass.
    const auto complete = first.size() + second.size() + 16;
    EXPECT_EQ(*consumed, complete);
    EXPECT_EQ(scalar("SELECT last_indexed_offset FROM runtime_sessions WHERE id=?1", key), std::int64_t(complete));
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1", key), 2);
    EXPECT_EQ(text("SELECT cwd FROM runtime_sessions WHERE id=?1", key), "/work/app");
    // Completing the line indexes it with its own offset and length.
    append_file(file, R"(,"message":{"content":"late"}})" "\n");
    ASSERT_TRUE(sessions::index_file(*m_db, "claude", file, 1 << 20));
    EXPECT_EQ(scalar("SELECT byte_offset FROM runtime_session_turns WHERE session_key=?1 AND ordinal=3", key),
              std::int64_t(complete));
    EXPECT_EQ(scalar("SELECT byte_len FROM runtime_session_turns WHERE session_key=?1 AND ordinal=3", key),
              std::int64_t(fs::file_size(file) - complete));
    // Unchanged: nothing read.
    EXPECT_EQ(*sessions::index_file(*m_db, "claude", file, 1 << 20), 0u);
    // Rewritten shorter: old turns and their text are gone, ordinals restart.
    write_file(file, claude_line("user", "replacement", "2026-02-01T00:00:00Z"));
    ASSERT_TRUE(sessions::index_file(*m_db, "claude", file, 1 << 20));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns WHERE session_key=?1", key), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_fts WHERE runtime_session_fts MATCH 'question'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_fts WHERE runtime_session_fts MATCH 'replacement'"), 1);
    // Same size, new modification time: treated as rewritten.
    const std::string same = claude_line("user", "replacemenT", "2026-02-01T00:00:00Z");
    write_file(file, same);
    const auto later = fs::last_write_time(file) + std::chrono::seconds(5);
    fs::last_write_time(file, later);
    ASSERT_TRUE(sessions::index_file(*m_db, "claude", file, 1 << 20));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns WHERE session_key=?1", key), 1);
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1", key), 1);
}

TEST_F(SessionIndex, OverLongLinesAndBudgets) {
    attach_root("claude");
    const fs::path file = root("claude") / "p" / (std::string(UUID_A) + ".jsonl");
    const std::string key = sessions::session_key("claude", file);
    const std::string huge(sessions::MAX_LINE_BYTES + 100, 'x');
    const std::string after = claude_line("user", "after the long line", "2026-01-01T00:00:02Z");
    write_file(file, huge + "\n" + after);
    // A budget ending inside the long line: not truncated, nothing consumed.
    auto small = sessions::index_file(*m_db, "claude", file, 1000);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(*small, 0u);
    EXPECT_EQ(scalar("SELECT truncated_turns FROM runtime_sessions WHERE id=?1", key), 0);
    // A full read limit without a newline: truncated once, skipping.
    auto big = sessions::index_file(*m_db, "claude", file, sessions::MAX_LINE_BYTES);
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, sessions::MAX_LINE_BYTES);
    EXPECT_EQ(scalar("SELECT truncated_turns FROM runtime_sessions WHERE id=?1", key), 1);
    EXPECT_EQ(scalar("SELECT skipping_large_line FROM runtime_sessions WHERE id=?1", key), 1);
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1", key), 0);
    // The next pass skips the rest of it and indexes what follows.
    ASSERT_TRUE(sessions::index_file(*m_db, "claude", file, 1 << 20));
    EXPECT_EQ(scalar("SELECT skipping_large_line FROM runtime_sessions WHERE id=?1", key), 0);
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1", key), 1);
    EXPECT_EQ(scalar("SELECT truncated_turns FROM runtime_sessions WHERE id=?1", key), 1);
    EXPECT_EQ(scalar("SELECT last_indexed_offset FROM runtime_sessions WHERE id=?1", key),
              std::int64_t(fs::file_size(file)));
}

// Regression: a pass that failed half-way kept the turn rows it had
// written, so every later pass met UNIQUE(session_key, ordinal) and the file
// failed until it was rewritten.
TEST_F(SessionIndex, FailedPassLeavesNoRows) {
    attach_root("claude");
    const fs::path file = root("claude") / "p" / (std::string(UUID_A) + ".jsonl");
    write_file(file, claude_line("user", "one", "t1") + claude_line("assistant", "two", "t2") +
                         claude_line("user", "three", "t3"));
    ASSERT_TRUE(m_db->exec("CREATE TRIGGER fail_second BEFORE INSERT ON runtime_session_turns WHEN NEW.ordinal=2 "
                           "BEGIN SELECT RAISE(ABORT,'injected failure'); END"));
    auto failed = sessions::index_file(*m_db, "claude", file, 1 << 20);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("injected failure"), std::string::npos) << failed.error();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_fts WHERE runtime_session_fts MATCH 'one'"), 0);
    ASSERT_TRUE(m_db->exec("DROP TRIGGER fail_second"));
    auto again = sessions::index_file(*m_db, "claude", file, 1 << 20);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), 3);
    EXPECT_EQ(scalar("SELECT MIN(ordinal) FROM runtime_session_turns"), 1);
    EXPECT_EQ(scalar("SELECT MAX(ordinal) FROM runtime_session_turns"), 3);
}

TEST_F(SessionIndex, CrashInsidePassIndexesWholeFileAfterRestart) {
    attach_root("claude");
    const fs::path file = root("claude") / "p" / (std::string(UUID_A) + ".jsonl");
    write_file(file, claude_line("user", "one", "t1") + claude_line("assistant", "two", "t2"));
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name=?1", "main");
    auto stopped = test::run_to_failpoint({SESSIONS_CRASH_HELPER, db_path, "claude", file.string()},
                                          "sessions.turn_inserted", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), 0);
    ASSERT_TRUE(sessions::index_file(*m_db, "claude", file, 1 << 20));
    auto ordinals = m_db->query_all("SELECT ordinal FROM runtime_session_turns ORDER BY ordinal",
                                    [](const storage::Statement& r) { return r.column_int64(0); });
    EXPECT_EQ(*ordinals, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(SessionIndex, SourceChecksRefuseLinksAndForeignPaths) {
    attach_root("claude");
    const std::string name = std::string(UUID_A) + ".jsonl";
    const fs::path inside = root("claude") / "p" / name;
    write_file(inside, claude_line("user", "x", "t"));
    const fs::path outside_dir = m_home / "elsewhere" / "p";
    write_file(outside_dir / name, claude_line("user", "y", "t"));
    // A link inside the root to a folder outside it.
    fs::create_directory_symlink(outside_dir, root("claude") / "linked");
    // A link outside the root to a folder inside it.
    fs::create_directory_symlink(root("claude") / "p", m_home / "into");
    struct Case {
        const char* name;
        fs::path file;
        std::string error;
    };
    const Case cases[] = {
        {"inside", inside, ""},
        {"out through a link", root("claude") / "linked" / name, std::string(sessions::OUTSIDE_SOURCE)},
        {"in through a link", m_home / "into" / name, std::string(sessions::OUTSIDE_SOURCE)},
        {"outside", outside_dir / name, std::string(sessions::OUTSIDE_SOURCE)},
        {"wrong runtime", inside, std::string(sessions::OUTSIDE_SOURCE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root_text = sessions::source_root_for(*m_db, std::string(c.name) == "wrong runtime" ? "codex" : "claude", c.file);
        if (c.error.empty()) {
            ASSERT_TRUE(root_text) << root_text.error();
            EXPECT_EQ(*root_text, root("claude").string());
        } else {
            ASSERT_FALSE(root_text);
            EXPECT_EQ(root_text.error(), c.error);
        }
    }
    // The transcript itself as a link.
    fs::create_symlink(inside, root("claude") / "p" / (std::string(UUID_B) + ".jsonl"));
    auto linked = sessions::index_file(*m_db, "claude", root("claude") / "p" / (std::string(UUID_B) + ".jsonl"), 100);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), sessions::SYMLINK_REFUSED);
    // Two roots where one is a text prefix of the other.
    const fs::path ab = m_home / "ab";
    fs::create_directories(m_home / "a");
    write_file(ab / "p" / name, claude_line("user", "z", "t"));
    ASSERT_TRUE(m_db->execute("INSERT INTO session_sources VALUES('claude',?1,'t','owner','attached',NULL,NULL)",
                              (m_home / "a").string()));
    ASSERT_TRUE(m_db->execute("INSERT INTO session_sources VALUES('claude',?1,'t','owner','attached',NULL,NULL)",
                              ab.string()));
    EXPECT_EQ(*sessions::source_root_for(*m_db, "claude", ab / "p" / name), ab.string());
}

TEST_F(SessionIndex, TickDiscoversIndexesAndMarksMissing) {
    attach_root("codex");
    const fs::path day = root("codex") / "2026" / "01" / "02";
    for (int i = 0; i < 3; ++i) {
        write_file(day / ("rollout-" + std::to_string(i) + ".jsonl"),
                   codex_meta("sess-" + std::to_string(i), "/work/app") +
                       codex_message("user", "question " + std::to_string(i), "2026-01-02T00:00:0" + std::to_string(i) + "Z"));
    }
    write_file(day / "tool-results" / "rollout-x.jsonl", codex_message("user", "hidden", "t"));
    auto before = sessions::progress(*m_db);
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)["discoveryComplete"], false);
    EXPECT_EQ((*before)["filesNotYetReached"], nullptr);
    json::Value last;
    for (int i = 0; i < 20; ++i) {
        auto result = sessions::tick(*m_db, 2097152, 200);
        ASSERT_TRUE(result) << result.error();
        last = *result;
        if (last["discoveryComplete"] == true && last["filesPending"] == 0) break;
    }
    EXPECT_EQ(last["filesDiscovered"], 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_sessions"), 3);
    EXPECT_EQ(text("SELECT session_id FROM runtime_sessions WHERE file_path LIKE ?1", "%rollout-1.jsonl"), "sess-1");
    auto progress = sessions::progress(*m_db);
    EXPECT_EQ((*progress)["pendingBytes"], 0);
    EXPECT_EQ((*progress)["filesNotYetReached"], 0);
    // A deleted file becomes missing (its folder's notice, or the re-check).
    fs::remove(day / "rollout-0.jsonl");
    ASSERT_TRUE(sessions::tick(*m_db, 0, 200));
    EXPECT_EQ(text("SELECT source_reason FROM runtime_sessions WHERE file_path LIKE ?1", "%rollout-0.jsonl"),
              "source unavailable");
    // A deleted root: source and sessions missing.
    fs::remove_all(root("codex"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sessions::tick(*m_db, 2097152, 200));
    EXPECT_EQ(text("SELECT state FROM session_sources WHERE runtime=?1", "codex"), "missing");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_sessions WHERE source_reason='source root unavailable'"), 3);
}

// Ticks until the sweep is done and nothing waits; the files indexed on the way.
std::int64_t settle(storage::Connection& db, json::Value& last) {
    std::int64_t visited = 0;
    for (int i = 0; i < 50; ++i) {
        auto result = sessions::tick(db, 2097152, 1000);
        EXPECT_TRUE(result) << result.error();
        if (!result) break;
        last = *result;
        visited += last["filesVisited"].get<std::int64_t>();
        if (last["discoveryComplete"] == true && last["filesPending"] == 0) break;
    }
    return visited;
}

TEST_F(SessionIndex, WalkTakesTranscriptsByKindLayoutAndFirstRoot) {
    attach_root("claude");
    const fs::path top = root("claude");
    const std::string a = std::string(UUID_A) + ".jsonl";
    const std::string b = std::string(UUID_B) + ".jsonl";
    const fs::path elsewhere = m_home / "elsewhere";
    write_file(elsewhere / b, claude_line("user", "outside", "t"));
    // A second root of the same runtime inside the first: its files lie in
    // both, and the first root in the list (the outer one) judges them.
    fs::create_directories(top / "inner");
    ASSERT_TRUE(sessions::attach(*m_db, "claude", top / "inner", "owner"));
    enum class Kind { File, Link, FolderLink };
    struct Case {
        const char* name;
        fs::path relative;
        Kind kind;
        bool taken;
    };
    const Case cases[] = {
        {"project transcript", fs::path("p") / a, Kind::File, true},
        {"subagent transcript", fs::path("p") / UUID_A / "subagents" / "agent-1.jsonl", Kind::File, true},
        {"not a transcript name", fs::path("p") / "notes.jsonl", Kind::File, false},
        {"too deep", fs::path("p") / "q" / a, Kind::File, false},
        {"tool results folder", fs::path("tool-results") / a, Kind::File, false},
        {"link to a transcript", fs::path("p") / b, Kind::Link, false},
        {"through a folder link", fs::path("linked") / b, Kind::FolderLink, false},
        {"folder name not UTF-8 left out", fs::path("p") / "\xff" / a, Kind::File, true},
        {"project folder not UTF-8", fs::path("\xff") / a, Kind::File, false},
        {"in both roots", fs::path("inner") / a, Kind::File, true},
        {"valid only below the inner root", fs::path("inner") / "q" / a, Kind::File, false},
    };
    std::set<std::string> expected;
    for (const auto& c : cases) {
        const fs::path path = top / c.relative;
        if (c.kind == Kind::File) write_file(path, claude_line("user", c.name, "t"));
        if (c.kind == Kind::Link) fs::create_symlink(elsewhere / b, path);
        if (c.kind == Kind::FolderLink) fs::create_directory_symlink(elsewhere, path.parent_path());
        if (c.taken) expected.insert(sessions::session_key("claude", path));
    }
    json::Value last;
    settle(*m_db, last);
    auto ids = m_db->query_all("SELECT id FROM runtime_sessions",
                               [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(ids) << ids.error();
    const std::set<std::string> indexed(ids->begin(), ids->end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(indexed.contains(sessions::session_key("claude", top / c.relative)), c.taken);
    }
    EXPECT_EQ(indexed.size(), expected.size());
    // A file both roots reach counts once a sweep, in every sweep.
    EXPECT_EQ(last["filesDiscovered"], expected.size());
    settle(*m_db, last);
    EXPECT_EQ(last["filesDiscovered"], expected.size());
}

TEST_F(SessionIndex, SweepsRevisitOnlyWhatChangedOrWasForgotten) {
    attach_root("codex");
    const fs::path day = root("codex") / "2026" / "01" / "02";
    const fs::path file = day / "rollout-0.jsonl";
    const fs::path other = day / "rollout-1.jsonl";
    write_file(file, codex_meta("sess-0", "/work/app") + codex_message("user", "first", "t"));
    write_file(other, codex_meta("sess-1", "/work/app") + codex_message("user", "second", "t"));
    json::Value last;
    ASSERT_EQ(settle(*m_db, last), 2);
    const std::string key = sessions::session_key("codex", file);
    struct Step {
        const char* name;
        std::function<void()> change;
        std::int64_t visited;
    };
    const Step steps[] = {
        {"nothing changed", [] {}, 0},
        {"appended", [&] { append_file(file, codex_message("assistant", "reply", "t")); }, 1},
        {"reindexed", [&] { ASSERT_TRUE(sessions::reindex(*m_db, key)); }, 1},
        // Gone when the re-check looks (a tick that indexes nothing), then
        // back with the same size and time: the re-check forgot it, so it is
        // read again and present once more.
        {"gone and back unchanged",
         [&] {
             const std::string bytes = read_file(file);
             const auto written = fs::last_write_time(file);
             fs::remove(file);
             ASSERT_TRUE(sessions::tick(*m_db, 0, 1000));
             ASSERT_EQ(text("SELECT source_state FROM runtime_sessions WHERE id=?1", key), "missing");
             write_file(file, bytes);
             fs::last_write_time(file, written);
         },
         1},
        {"nothing changed again", [] {}, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(settle(*m_db, last), step.visited);
        EXPECT_EQ(last["filesDiscovered"], 2);
        EXPECT_EQ(text("SELECT source_state FROM runtime_sessions WHERE id=?1", key), "present");
    }
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1", key), 2);
}

// Regression: when the budget left in a tick ended inside the next line,
// the pass consumed nothing and the file was remembered as up to date, so
// the rest of a large transcript was never indexed until it changed.
TEST_F(SessionIndex, LargeFileContinuesAcrossTicksAndAppends) {
    attach_root("grok");
    const fs::path file = root("grok") / "x" / UUID_A / "chat_history.jsonl";
    std::string content;
    int lines = 0;
    while (content.size() < 3 * 1024 * 1024) {
        content += grok_line(lines % 2 ? "assistant" : "user", "line " + std::to_string(lines) + std::string(900, 'w'));
        ++lines;
    }
    write_file(file, content);
    const std::string key = sessions::session_key("grok", file);
    int ticks = 0;
    std::uint64_t longest = 0;
    for (; ticks < 20; ++ticks) {
        auto result = sessions::tick(*m_db, 1 << 20, 1000);
        ASSERT_TRUE(result) << result.error();
        longest = std::max<std::uint64_t>(longest, (*result)["bytesIndexed"].get<std::uint64_t>());
        if (scalar("SELECT last_indexed_offset FROM runtime_sessions WHERE id=?1", key) ==
            std::int64_t(content.size()))
            break;
    }
    EXPECT_GE(ticks, 2);
    EXPECT_LE(longest, 1u << 20);
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1", key), lines);
    EXPECT_EQ(text("SELECT session_id FROM runtime_sessions WHERE id=?1", key), UUID_A);
    // Appends between ticks are picked up by the next sweep.
    append_file(file, grok_line("user", "appended later"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sessions::tick(*m_db, 1 << 20, 1000));
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1", key), lines + 1);
    // Reindex resets and queues; the next tick indexes it from the start.
    auto queued = sessions::reindex(*m_db, key);
    ASSERT_TRUE(queued);
    EXPECT_EQ((*queued)["queuedSessions"], 1);
    EXPECT_EQ((*sessions::reindex(*m_db, std::string("grok:/nowhere")))["queuedSessions"], 0);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sessions::tick(*m_db, 2 << 20, 1000));
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1", key), lines + 1);
}

TEST_F(SessionIndex, TwoDatabasesKeepSeparateTickStates) {
    attach_root("cursor");
    write_file(root("cursor") / "p" / "agent-transcripts" / "abc" / "abc.jsonl", cursor_line("user", "hello"));
    auto other = storage::Connection::open((m_dir->path() / "other.db").string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(sessions::migrate(*other));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sessions::tick(*m_db, 1 << 20, 200));
    auto other_tick = sessions::tick(*other, 1 << 20, 200);
    ASSERT_TRUE(other_tick);
    EXPECT_EQ((*other_tick)["filesDiscovered"], 0);
    EXPECT_EQ((*sessions::progress(*m_db))["filesDiscovered"], 1);
    EXPECT_EQ((*sessions::progress(*other))["sessions"], 0);
}

TEST_F(SessionIndex, ManyFilesIndexOverTicks) {
    attach_root("cursor");
    // Every file is its own commit, so the count is what the test costs; the
    // byte budget, not the machine's speed, makes the index take several
    // ticks: a slice holds about 200 of these files.
    constexpr int FILES = 1000;
    constexpr std::uint64_t SLICE_BYTES = 16 << 10;
    for (int i = 0; i < FILES; ++i) {
        const std::string id = "c" + std::to_string(i);
        write_file(root("cursor") / ("p" + std::to_string(i % 50)) / "agent-transcripts" / id / (id + ".jsonl"),
                   cursor_line("user", "file " + std::to_string(i)));
    }
    // Each tick works for at most 200 ms, so a loaded machine needs more of
    // them; the bound only stops a tick that no longer makes progress.
    int ticks = 0;
    for (int i = 0; i < 4 * FILES; ++i) {
        auto result = sessions::tick(*m_db, SLICE_BYTES, 200);
        ASSERT_TRUE(result) << result.error();
        ++ticks;
        if ((*result)["discoveryComplete"] == true && (*result)["filesPending"] == 0 &&
            (*result)["filesDiscovered"] == FILES)
            break;
    }
    EXPECT_GE(ticks, 5) << "one slice indexed more than its byte budget holds";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_sessions"), FILES);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), FILES);
}

}  // namespace talix::index_test

namespace talix::index_test {

// Ticks until the walk rests on the folders' notices (a watched sweep and a
// whole round of the vanished-file check behind it); the files indexed on
// the way.
std::int64_t rest(storage::Connection& db) {
    std::int64_t visited = 0;
    for (int i = 0; i < 50; ++i) {
        auto result = sessions::tick(db, 2097152, 1000);
        EXPECT_TRUE(result) << result.error();
        if (!result) break;
        visited += (*result)["filesVisited"].get<std::int64_t>();
        if (sessions::walk_at_rest(db)) return visited;
    }
    ADD_FAILURE() << "the walk never came to rest";
    return visited;
}

// The kernel's limit of notices queued on one descriptor.
int queued_notice_limit() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    int limit = 0;
    in >> limit;
    return limit;
}

// Once the walk rests on the notices, no sweep and no re-check runs; each
// change after a long quiet stretch is still taken up by the next tick, and
// only the file it changed is read. Lost notices (the kernel's queue ran
// over), a watched folder renamed and a root that appears under another
// runtime bring the sweeps back, which find what the notices missed.
TEST_F(SessionIndex, ARestingWalkTakesUpEveryChangeFromTheFoldersNotices) {
    attach_root("claude");
    const fs::path top = root("claude");
    const auto transcript = [&](const std::string& project, int n) {
        return top / project / (fmt::format("{:08x}-8f5e-4d7a-9f00-1234567890ab", n) + ".jsonl");
    };
    write_file(transcript("p", 1), claude_line("user", "one", "2026-01-01T00:00:01Z"));
    write_file(transcript("p", 2), claude_line("user", "two", "2026-01-01T00:00:02Z"));
    ASSERT_EQ(rest(*m_db), 2);
    const auto state_of = [&](const fs::path& file) {
        return text("SELECT source_state || ':' || turn_count FROM runtime_sessions WHERE id=?1",
                    sessions::session_key("claude", file));
    };
    const int limit = queued_notice_limit();
    struct Step {
        const char* name;
        std::function<void()> change;
        std::int64_t visited;  // files read by the ticks that take it up
        std::vector<std::pair<fs::path, std::string>> expected;  // file, "state:turns"
    };
    const Step steps[] = {
        {"a new transcript", [&] { write_file(transcript("p", 3), claude_line("user", "three", "t")); }, 1,
         {{transcript("p", 3), "present:1"}}},
        {"a line appended", [&] { append_file(transcript("p", 1), claude_line("assistant", "reply", "t")); }, 1,
         {{transcript("p", 1), "present:2"}, {transcript("p", 2), "present:1"}}},
        {"a transcript renamed", [&] { fs::rename(transcript("p", 2), transcript("p", 4)); }, 1,
         {{transcript("p", 2), "missing:1"}, {transcript("p", 4), "present:1"}}},
        {"a transcript deleted", [&] { fs::remove(transcript("p", 3)); }, 0, {{transcript("p", 3), "missing:1"}}},
        {"a new project folder", [&] { write_file(transcript("q", 5), claude_line("user", "five", "t")); }, 1,
         {{transcript("q", 5), "present:1"}}},
        {"a line appended in the new folder",
         [&] { append_file(transcript("q", 5), claude_line("assistant", "six", "t")); }, 1,
         {{transcript("q", 5), "present:2"}}},
        {"a watched project folder renamed", [&] { fs::rename(top / "q", top / "r"); }, 1,
         {{transcript("q", 5), "missing:2"}, {transcript("r", 5), "present:2"}}},
        {"notices lost, and a transcript written after them",
         [&] {
             // Writes to two files in turn (the kernel folds repeats of one
             // notice) until the queue runs over, then a new transcript,
             // whose notices are dropped.
             std::ofstream a(top / "p" / "notes-a.txt"), b(top / "p" / "notes-b.txt");
             for (int i = 0; i <= limit / 2 + 8; ++i) {
                 a << 'x' << std::flush;
                 b << 'x' << std::flush;
             }
             write_file(transcript("p", 7), claude_line("user", "seven", "t"));
         },
         1, {{transcript("p", 7), "present:1"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // A long quiet stretch: the walk stays at rest and reads nothing.
        for (int i = 0; i < 20; ++i) {
            auto quiet = sessions::tick(*m_db, 2097152, 1000);
            ASSERT_TRUE(quiet) << quiet.error();
            EXPECT_EQ((*quiet)["filesVisited"], 0);
        }
        ASSERT_TRUE(sessions::walk_at_rest(*m_db));
        step.change();
        auto next = sessions::tick(*m_db, 2097152, 1000);
        ASSERT_TRUE(next) << next.error();
        // The next tick has taken it up; the sweep a lost notice brings may
        // take a few more.
        std::int64_t visited = (*next)["filesVisited"].get<std::int64_t>() + rest(*m_db);
        EXPECT_EQ(visited, step.visited) << "a file read again or not at all";
        for (const auto& [file, expected] : step.expected) EXPECT_EQ(state_of(file), expected) << file;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns WHERE session_key=?1",
                     sessions::session_key("claude", transcript("r", 5))),
              2)
        << "turns indexed twice";
}

// A root attached after the walk came to rest changes the sources: the walk
// starts again, compares every file afresh (the pass finds the one it had
// unchanged and indexes nothing of it again) and takes the new root's
// transcripts, whose folders are watched from then on.
TEST_F(SessionIndex, ARootAttachedAfterRestIsWalked) {
    attach_root("claude");
    write_file(root("claude") / "p" / (std::string(UUID_A) + ".jsonl"), claude_line("user", "one", "t"));
    ASSERT_EQ(rest(*m_db), 1);
    const fs::path day = root("codex") / "2026" / "01" / "02";
    write_file(day / "rollout-1.jsonl", codex_meta("sess-1", "/work/app") + codex_message("user", "hi", "t"));
    attach_root("codex");
    EXPECT_EQ(rest(*m_db), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), 2);
    EXPECT_EQ(text("SELECT source_state FROM runtime_sessions WHERE id=?1",
                   sessions::session_key("codex", day / "rollout-1.jsonl")),
              "present");
    append_file(day / "rollout-1.jsonl", codex_message("assistant", "hello", "t"));
    EXPECT_EQ(rest(*m_db), 1);
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions WHERE id=?1",
                     sessions::session_key("codex", day / "rollout-1.jsonl")),
              2);
}

}  // namespace talix::index_test

namespace talix::index_test {

// Regression: a transcript the index could not open was forgotten after
// each failed pass, so every sweep opened every such file again and wrote
// its error row again, and the quiet minute grew with the files a user has;
// a named pipe held the tick in open() for good. Each is remembered as it
// was and opened again only once it changes. Empty files and files with no
// line end are read once, too. A socket and a pipe are files no user (root
// included) can read as transcripts.
TEST_F(SessionIndex, AFileThatCannotBeReadIsOpenedAgainOnlyOnceItChanges) {
    attach_root("claude");
    const fs::path top = root("claude");
    const auto transcript = [&](const std::string& project, int n) {
        return top / project / (fmt::format("{:08x}-8f5e-4d7a-9f00-1234567890ab", n) + ".jsonl");
    };
    constexpr int EACH = 150;
    std::vector<UniqueFd> sockets;
    for (const char* folder : {"socket", "pipe"}) fs::create_directories(top / folder);
    for (int i = 0; i < EACH; ++i) {
        write_file(transcript("empty", i), "");
        write_file(transcript("no-line-end", i), "\x01\x02 no line end");
        ASSERT_EQ(::mkfifo(transcript("pipe", i).c_str(), 0600), 0);
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = transcript("socket", i).native();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        sockets.push_back(std::move(socket));
    }
    const fs::path good = transcript("good", 1);
    write_file(good, claude_line("user", "one", "2026-01-01T00:00:01Z"));
    json::Value last;
    ASSERT_EQ(settle(*m_db, last), 4 * EACH + 1);
    const std::int64_t errors = last["fileErrors"].get<std::int64_t>();
    EXPECT_EQ(errors, 2 * EACH);
    EXPECT_EQ(text("SELECT source_reason FROM runtime_sessions WHERE id=?1",
                   sessions::session_key("claude", transcript("pipe", 0))),
              sessions::NOT_A_TRANSCRIPT_FILE);
    const auto written = m_db->total_changes();
    for (int sweep = 0; sweep < 3; ++sweep) {
        SCOPED_TRACE("sweep " + std::to_string(sweep));
        // Forgetting one file asks for a sweep over every folder.
        sessions::forget_file(*m_db, good);
        EXPECT_EQ(settle(*m_db, last), 1) << "files opened again unchanged";
        EXPECT_EQ(last["fileErrors"], errors);
        EXPECT_EQ(last["filesDiscovered"], 4 * EACH + 1);
        EXPECT_EQ(m_db->total_changes(), written) << "rows written again for files that did not change";
    }
    // One that changes is read again: a socket gone and a transcript in its
    // place.
    sockets.front().reset();
    fs::remove(transcript("socket", 0));
    write_file(transcript("socket", 0), claude_line("user", "readable now", "2026-01-01T00:00:02Z"));
    sessions::forget_file(*m_db, good);
    EXPECT_EQ(rest(*m_db), 2);
    EXPECT_EQ(text("SELECT source_state FROM runtime_sessions WHERE id=?1",
                   sessions::session_key("claude", transcript("socket", 0))),
              "present");
}

}  // namespace talix::index_test
