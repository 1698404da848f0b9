// What a warm start of a signed-in workspace writes: no file whose content
// is the same (the snapshot files, Velmarr's state, the published listener
// address and the usage snapshot keep their file and time), and to the
// workspace database one transaction holding its start record. While the
// program starts again and closes, this test holds a read transaction open
// on the database, so nothing the program commits can be copied back into
// the database file and the write-ahead log keeps every page each commit
// wrote; the pages are then named by table through dbstat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/window_test.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "workspace/snapshots.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace warm_start_writes_test {

namespace fs = std::filesystem;

constexpr const char* READY_MESSAGE = "TALIX OS workspace is ready.";

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// What a write-ahead log holds since it last started over: its salt, the
// number of frames in that generation and, for each commit, the pages it
// wrote. Frames of an earlier generation (another salt) and a commit cut
// short at the end are not counted.
struct LogContents {
    std::uint64_t salt = 0;
    std::size_t frames = 0;
    std::vector<std::set<std::uint32_t>> commits;
};

Result<LogContents> read_log(const fs::path& wal, std::size_t skip_frames = 0) {
    LogContents contents;
    std::ifstream in(wal, std::ios::binary);
    if (!in) return contents;
    const std::string bytes = ::talix::test::stream_text(in);
    constexpr std::size_t HEADER = 32;
    constexpr std::size_t FRAME_HEADER = 24;
    if (bytes.size() < HEADER) return contents;
    const std::uint32_t magic = big_endian(bytes, 0);
    if (magic != 0x377f0682 && magic != 0x377f0683) return fail("not a write-ahead log: " + wal.string());
    const std::uint32_t page_size = big_endian(bytes, 8);
    if (page_size < 512 || page_size > 65536) return fail("the log names an impossible page size");
    const std::uint32_t salt1 = big_endian(bytes, 16);
    const std::uint32_t salt2 = big_endian(bytes, 20);
    contents.salt = (std::uint64_t(salt1) << 32) | salt2;
    std::set<std::uint32_t> pending;
    for (std::size_t at = HEADER; at + FRAME_HEADER + page_size <= bytes.size(); at += FRAME_HEADER + page_size) {
        if (big_endian(bytes, at + 8) != salt1 || big_endian(bytes, at + 12) != salt2) break;
        const bool counted = contents.frames++ >= skip_frames;
        if (counted) pending.insert(big_endian(bytes, at));
        if (big_endian(bytes, at + 4) != 0) {
            if (counted) contents.commits.push_back(std::exchange(pending, {}));
        }
    }
    return contents;
}

class WarmStartWritesTest : public SignedInWindowTest {
protected:
    fs::path database() const { return *m_harness->workspace_root() / "system" / "talix.db"; }

    // Starts the program, waits until start-up has published the ready status
    // and the page has it, and closes the program again. `first_reads` also
    // waits for the frame's first reading of the approvals queue, which makes
    // its table the first time: a start closed before it answered (a loaded
    // machine) would leave that one-time write to the next start.
    Result<void> start_and_close(bool first_reads = false) {
        TRY(open_window());
        TRY(wait_until("the workspace reports ready", [&]() -> Result<bool> {
            auto status = TRY(invoke("read_workspace_repair_status", json::object()));
            const json value = status.is_string() ? json::parse(status.get<std::string>()) : status;
            return value.is_object() && value.value("message", "") == READY_MESSAGE;
        }));
        if (first_reads) TRY(invoke("list_sensitivity_approval_requests", json::object()));
        return m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    }

    // The table or index each page belongs to, in the database as it is now.
    Result<std::map<std::uint32_t, std::string>> page_owners() {
        auto db = TRY(storage::Connection::open(database().string(), {.mode = storage::OpenMode::ReadOnly}));
        TRY(db.set_busy_timeout(5000));
        auto rows = TRY(db.query_all("SELECT pageno, name FROM dbstat", [](const storage::Statement& row) {
            return std::pair<std::uint32_t, std::string>(static_cast<std::uint32_t>(row.column_int64(0)),
                                                        row.column_text(1));
        }));
        return std::map<std::uint32_t, std::string>(rows.begin(), rows.end());
    }
};

TEST_F(WarmStartWritesTest, AWarmStartCommitsOnlyItsStartRecordsInOneTransaction) {
    // The start after the sign-in (running now) bound the account, and the
    // next one may still have work to store; the one after it is the warm
    // start measured.
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto first = start_and_close(true);
    ASSERT_TRUE(first) << failure(first.error());

    // Opened for writing (it writes nothing) so it may make the log and its
    // index when the last close removed them.
    auto reader = storage::Connection::open(database().string(), {.mode = storage::OpenMode::ReadWrite});
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(reader->set_busy_timeout(5000));
    ASSERT_TRUE(reader->exec("BEGIN"));
    auto held = reader->query_one("SELECT count(*) FROM sqlite_schema",
                                  [](const storage::Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(held) << held.error();

    // The files start-up writes when they change, as the earlier starts left them.
    std::vector<fs::path> files;
    for (const auto relative : workspace::SNAPSHOT_FILES) files.push_back(*m_harness->workspace_root() / relative);
    files.push_back(*m_harness->workspace_root() / "coding" / "velmarr" / "state.json");
    files.push_back(m_harness->root() / "home" / ".config" / "talix-brain" / "desktop-url");
    files.push_back(m_harness->root() / "state" / "talix-os" / "runtime-usage.json");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    std::map<fs::path, std::pair<ino_t, fs::file_time_type>> before;
    for (const fs::path& file : files) {
        std::error_code missing;
        fs::last_write_time(file, old_time, missing);
        struct stat info {};
        if (missing || ::lstat(file.c_str(), &info) != 0) continue;
        before[file] = {info.st_ino, fs::last_write_time(file)};
    }
    EXPECT_GE(before.size(), workspace::SNAPSHOT_FILES.size() + 2) << "the earlier starts wrote too few of the files";

    // A program that is stopped rather than closed leaves its log behind:
    // what it holds now was written before the warm start.
    const fs::path wal(database().string() + "-wal");
    auto earlier = read_log(wal);
    ASSERT_TRUE(earlier) << earlier.error();

    auto warm = start_and_close();
    ASSERT_TRUE(warm) << failure(warm.error());

    auto after = read_log(wal);
    ASSERT_TRUE(after) << after.error();
    if (after->salt == earlier->salt) after = read_log(wal, earlier->frames);
    ASSERT_TRUE(reader->exec("COMMIT"));
    ASSERT_TRUE(after) << after.error();
    const auto* commits = &after->commits;
    auto owners = page_owners();
    ASSERT_TRUE(owners) << owners.error();

    // The phone link's verification record: its mark and the change log
    // entries a check covered.
    const std::set<std::string> verification_record{"ondova_continuity_verification_mark",
                                                    "ondova_continuity_verification_changes"};
    std::string written;
    std::set<std::string> tables;  // of the commits other than a verification record
    std::size_t verification_commits = 0;
    for (const auto& pages : *commits) {
        written += "\n  commit:";
        std::set<std::string> names;
        for (const std::uint32_t page : pages) {
            const auto owner = owners->find(page);
            const std::string name = owner == owners->end() ? "page " + std::to_string(page) : owner->second;
            written += " " + name;
            names.insert(name);
        }
        if (std::includes(verification_record.begin(), verification_record.end(), names.begin(), names.end()))
            ++verification_commits;
        else
            tables.insert(names.begin(), names.end());
    }
    for (const auto& [file, was] : before) {
        SCOPED_TRACE(file.string());
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, was.first) << "replaced";
        EXPECT_EQ(fs::last_write_time(file), was.second) << "written";
    }
    // The companion's start record (its count and time) is the one record
    // that changes at every start; nothing else is rewritten. The one other
    // commit a warm start may make is the phone link's verification record,
    // in a commit of its own holding nothing else: the start checks rows an
    // earlier run wrote after its own check (the earlier start here, on a
    // loaded machine, may be the one that publishes what the sign-in made)
    // and drops their log entries, rewriting the mark only where it no
    // longer held.
    EXPECT_LE(verification_commits, 1u) << "the warm start's commits:" << written;
    EXPECT_LE(commits->size() - verification_commits, 1u) << "the warm start's commits:" << written;
    EXPECT_EQ(tables, (std::set<std::string>{"desktop_background_companion"})) << "the warm start's commits:" << written;
}


// The first start after a session that signed in through the form and set
// up a provider. Regression: that start published the persona and the front
// door the sign-in had made (two continuity events, their entities and the
// persona's contact), made the session index's marks and lookups in the
// account's memory database (four commits) and, with a phone, the export
// counters; it then still staged the setup's credential pointer for the
// vault, put the provider's model in the chat's settings at the chat's first
// reading, checked what the session had written to the phone link's
// storage and recorded its mark, copied the session's memory writes out of
// their log, and wrote the coding-agent tools' desktop address for the first
// time. What the session made is now made, published or recorded during it:
// the start changes no schema, commits only its start record and rewrites
// no file.
class WarmStartAfterASignInTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins(
            {.account_service = true,
             .handle = std::string(EMAIL),
             .password = std::string(PASSWORD),
             .serve = [](talix::test::HttpExchange& exchange) {
                 nlohmann::json body;
                 if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini"}, body)) return;
                 exchange.respond({.status = 404, .headers = {}, .body = "no streams here"});
             }}));
    }

    static constexpr std::string_view EMAIL = "ada@example.com";
    static constexpr std::string_view PASSWORD = "correct horse battery";
};

TEST_F(WarmStartAfterASignInTest, TheStartAfterChangesNoSchemaAndPublishesNothingTheSessionMade) {
    auto signed_in = sign_in_through_the_form(EMAIL, PASSWORD);
    ASSERT_TRUE(signed_in) << failure(signed_in.error());
    auto set_up = set_up_openai_key("sk-e2e-warm-start-key");
    ASSERT_TRUE(set_up) << failure(set_up.error());
    // What the sign-in publishes on its own thread is in once the ledger
    // holds the persona's event.
    const fs::path workspace_db = *m_harness->workspace_root() / "system" / "talix.db";
    auto published = wait_until("the persona on the account's streams", [&]() -> Result<bool> {
        auto db = TRY(storage::Connection::open(workspace_db.string(), {.mode = storage::OpenMode::ReadOnly}));
        TRY(db.set_busy_timeout(5000));
        auto count = TRY(db.query_one("SELECT count(*) FROM ondova_continuity_contacts_agents",
                                      [](const storage::Statement& row) { return row.column_int64(0); }));
        return count.value_or(0) > 0;
    });
    ASSERT_TRUE(published) << failure(published.error());
    // The user quits (the exit steps run).
    auto closed = m_harness->quit_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();

    fs::path memory_db;
    for (const auto& entry : fs::recursive_directory_iterator(*m_harness->workspace_root() / "system" / "memory"))
        if (entry.path().filename() == "talix.db") memory_db = entry.path();
    ASSERT_FALSE(memory_db.empty()) << "the sign-in made no memory database";
    // The session's exit copied its memory writes out of the log: the next
    // start, rebuilding the log's index, would copy them all again.
    std::error_code no_log;
    const auto log_size = fs::file_size(memory_db.string() + "-wal", no_log);
    EXPECT_TRUE(no_log || log_size == 0) << "the session left " << log_size << " bytes in its memory log";

    struct Held {
        fs::path file;
        storage::Connection reader;
        LogContents log;
        std::int64_t schema = 0;
    };
    const auto schema_version = [](const fs::path& file) -> Result<std::int64_t> {
        auto db = TRY(storage::Connection::open(file.string(), {.mode = storage::OpenMode::ReadOnly}));
        TRY(db.set_busy_timeout(5000));
        auto version = TRY(db.query_one("PRAGMA schema_version",
                                        [](const storage::Statement& row) { return row.column_int64(0); }));
        return version.value_or(-1);
    };
    std::vector<Held> held;
    for (const fs::path& file : {workspace_db, memory_db}) {
        // As in the test above: a reader keeps every page the start commits
        // in the log.
        auto reader = storage::Connection::open(file.string(), {.mode = storage::OpenMode::ReadWrite});
        ASSERT_TRUE(reader) << reader.error();
        ASSERT_TRUE(reader->set_busy_timeout(5000));
        ASSERT_TRUE(reader->exec("BEGIN"));
        ASSERT_TRUE(reader->query_one("SELECT count(*) FROM sqlite_schema",
                                      [](const storage::Statement& row) { return row.column_int64(0); }));
        auto log = read_log(file.string() + "-wal");
        ASSERT_TRUE(log) << log.error();
        auto schema = schema_version(file);
        ASSERT_TRUE(schema) << schema.error();
        held.push_back({file, std::move(*reader), *log, *schema});
    }

    // The address coding-agent tools read, published by the sign-in.
    const fs::path desktop_url = m_harness->root() / "home" / ".config" / "talix-brain" / "desktop-url";
    std::error_code missing;
    fs::last_write_time(desktop_url, fs::file_time_type::clock::now() - std::chrono::hours(24), missing);
    ASSERT_FALSE(missing) << "the session left no desktop address: " << missing.message();
    struct stat url_before {};
    ASSERT_EQ(::lstat(desktop_url.c_str(), &url_before), 0);
    const auto url_time = fs::last_write_time(desktop_url);

    auto opened = open_window();
    ASSERT_TRUE(opened) << failure(opened.error());
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    // What the page reads first, read before the close so that a write they
    // would make is in this start.
    auto snapshot = invoke("read_ruvek_runtime_snapshot", json::object());
    ASSERT_TRUE(snapshot) << failure(snapshot.error());
    const json ruvek = snapshot->is_string() ? json::parse(snapshot->get<std::string>()) : *snapshot;
    EXPECT_FALSE(ruvek.contains("modelChange")) << "the chat's model was put in place only now";
    // It publishes the desktop address again when that changed; its own
    // answer (the tools' states) is not this test's.
    (void)invoke("read_kelda_connection_status", json::object());
    closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    struct stat url_after {};
    ASSERT_EQ(::lstat(desktop_url.c_str(), &url_after), 0);
    EXPECT_EQ(url_after.st_ino, url_before.st_ino) << "the desktop address was replaced";
    EXPECT_EQ(fs::last_write_time(desktop_url), url_time) << "the desktop address was written";

    for (Held& h : held) {
        SCOPED_TRACE(h.file.string());
        const fs::path wal(h.file.string() + "-wal");
        auto after = read_log(wal);
        ASSERT_TRUE(after) << after.error();
        if (after->salt == h.log.salt) after = read_log(wal, h.log.frames);
        ASSERT_TRUE(after) << after.error();
        ASSERT_TRUE(h.reader.exec("COMMIT"));
        auto schema = schema_version(h.file);
        ASSERT_TRUE(schema) << schema.error();
        EXPECT_EQ(*schema, h.schema) << "the start changed the schema";

        auto db = storage::Connection::open(h.file.string(), {.mode = storage::OpenMode::ReadOnly});
        ASSERT_TRUE(db) << db.error();
        auto rows = db->query_all("SELECT pageno, name FROM dbstat", [](const storage::Statement& row) {
            return std::pair<std::uint32_t, std::string>(static_cast<std::uint32_t>(row.column_int64(0)),
                                                        row.column_text(1));
        });
        ASSERT_TRUE(rows) << rows.error();
        const std::map<std::uint32_t, std::string> owners(rows->begin(), rows->end());
        std::set<std::string> tables;
        for (const auto& pages : after->commits)
            for (const std::uint32_t page : pages) {
                const auto owner = owners.find(page);
                tables.insert(owner == owners.end() ? "page " + std::to_string(page) : owner->second);
            }
        if (h.file == memory_db) {
            EXPECT_TRUE(after->commits.empty()) << after->commits.size() << " commits to the memory database";
            continue;
        }
        // The companion's start record (its count and time) is the one
        // record that changes at every start.
        std::string written;
        for (const std::string& table : tables) written += " " + table;
        EXPECT_EQ(tables, (std::set<std::string>{"desktop_background_companion"})) << "written by the start:" << written;
        EXPECT_EQ(after->commits.size(), 1u) << "commits of the start:" << written;
    }
}

}  // namespace warm_start_writes_test
}  // namespace talix::e2e
