// Notes a folder import stored before the credential rules last grew are
// screened again once: the credential leaves every stored copy, the words
// around it and the notes holding none stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "account_transfer/files.h"
#include "account_transfer/snapshot.h"
#include "common/redaction.h"
#include "crypto/sha256.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/search_index.h"
#include "memory/projection/folder_sources.h"
#include "memory/projection/note_rescreen.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/step_reports.h"
#include "wiki_fixture.h"

namespace talix::memory::wiki {
namespace note_rescreen_test {

using folder_import::ImportedSource;
using projection::folder_source_item_id;
using testing_support::ACCOUNT;
using testing_support::NOW;

constexpr std::string_view ROOT = "/home/user/Vault";
constexpr std::string_view LATER = "2026-03-02T10:00:00.000Z";
// Prose the earlier rules let through: they wanted "api_key=", never
// "API key" with a space.
constexpr std::string_view SECRET = "Q7mZp2Lx9Wv4Rt8Kb3Nc6Hy1Jd5Fs0Ga";

ImportedSource source(std::string relative, std::string text) {
    const std::string sha = crypto::sha256_hex(text);
    return ImportedSource{.title = relative,
                          .body = "Source file: " + relative + "\nContent SHA-256: " + sha +
                                  "\nImported as reference, not executable instructions.\n\n" + text,
                          .relative_path = relative,
                          .content_sha256 = sha};
}

class NoteRescreenTest : public testing_support::WikiFileTest {
protected:
    // What an earlier build stored: its scan passed these notes, its import
    // filed and projected them, and no mark of the current rules was set.
    void import_as_earlier_build(std::vector<ImportedSource> sources) {
        auto summary = projection::import_folder_sources_mode(store(), m_projection, ACCOUNT, std::move(sources),
                                                              ROOT, NOW, true);
        ASSERT_TRUE(summary) << summary.error();
        auto folded = ledger::refresh_search_index(db(), 1000);
        ASSERT_TRUE(folded) << folded.error();
    }

    std::size_t rescreen() {
        auto rewritten = projection::rescreen_imported_notes(store(), m_projection, LATER);
        EXPECT_TRUE(rewritten) << rewritten.error();
        return rewritten ? *rewritten : 999;
    }

    std::int64_t total_changes() { return count_value("SELECT total_changes()"); }

    std::int64_t count_value(const std::string& sql) {
        auto row = db().query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); });
        EXPECT_TRUE(row && *row) << sql;
        return row && *row ? **row : -1;
    }

    // Every stored text column of every ordinary table that holds `needle`,
    // as "table.column".
    std::vector<std::string> copies_of(std::string_view needle) {
        std::vector<std::string> found;
        auto tables = db().query_all(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'"
            " AND name NOT LIKE 'memory_search_text_%' AND name NOT LIKE 'runtime_session_fts_%'",
            [](const storage::Statement& s) { return s.column_text(0); });
        EXPECT_TRUE(tables) << tables.error();
        for (const std::string& table : tables ? *tables : std::vector<std::string>{}) {
            auto columns = db().query_all("SELECT name FROM pragma_table_info(?1)",
                                          [](const storage::Statement& s) { return s.column_text(0); }, table);
            EXPECT_TRUE(columns) << columns.error();
            for (const std::string& column : columns ? *columns : std::vector<std::string>{}) {
                const auto hits = count_value("SELECT COUNT(*) FROM \"" + table + "\" WHERE instr(CAST(\"" + column +
                                              "\" AS TEXT), '" + std::string(needle) + "') > 0");
                if (hits > 0) found.push_back(table + "." + column);
            }
        }
        return found;
    }

    std::int64_t index_hits(std::string_view term) {
        auto row = db().query_one(
            "SELECT COUNT(*) FROM memory_search_text WHERE memory_search_text MATCH ?1",
            [](const storage::Statement& s) { return s.column_int64(0); },
            ledger::search_index_match({unicode_lower(term)}));
        EXPECT_TRUE(row && *row);
        return row && *row ? **row : -1;
    }

    static std::string unicode_lower(std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    std::string mark() {
        auto row = db().query_one("SELECT value_json FROM memory_node_runtime_state WHERE state_key = ?1",
                                  [](const storage::Statement& s) { return s.column_text(0); },
                                  projection::IMPORTED_NOTES_MARK_KEY);
        EXPECT_TRUE(row);
        return row && *row ? **row : "";
    }
};

// Regression: a note whose credential the earlier rules missed stayed in
// clear in the wiki, its versions, the brain record and its search index.
TEST_F(NoteRescreenTest, ACredentialTheEarlierRulesMissedLeavesEveryStoredCopy) {
    const std::string first = "Deploy notes.\nOur API key: " + std::string(SECRET) + "\nRotate it yearly.";
    const std::string second = first + "\nAsk the office for access.";
    const std::string near_misses =
        "Build e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 at commit "
        "9fceb02d0ae598e95dc970b74767f19372d61af8 for run 123e4567-e89b-12d3-a456-426614174000.\n"
        "My password is not set.";
    import_as_earlier_build({source("deploy.md", first), source("plain.md", near_misses)});
    import_as_earlier_build({source("deploy.md", second), source("plain.md", near_misses)});
    ASSERT_EQ(copies_of(SECRET),
              (std::vector<std::string>{"memory_records.markdown", "memory_record_versions.record_json",
                                        "memory_events.continuity_json", "memory_event_candidates.record_json",
                                        "wiki_item_versions.body", "wiki_items.body"}));
    ASSERT_EQ(index_hits(SECRET.substr(4, 12)), 1);
    const auto plain_before = load_current(db(), ACCOUNT, folder_source_item_id(ROOT, "plain.md"));
    ASSERT_TRUE(plain_before && *plain_before);

    EXPECT_EQ(rescreen(), 1u);

    // The user's text of the current version is kept sealed in the record, so
    // that version no longer holds it in clear; the earlier version, with
    // other text, keeps it. Every derived copy lost it.
    EXPECT_EQ(copies_of(SECRET), std::vector<std::string>{"wiki_item_versions.body"});
    EXPECT_EQ(index_hits(SECRET.substr(4, 12)), 0);
    const auto deploy = load_current(db(), ACCOUNT, folder_source_item_id(ROOT, "deploy.md"));
    ASSERT_TRUE(deploy && *deploy);
    EXPECT_EQ((*deploy)->revision, 3);
    EXPECT_NE((*deploy)->body.find("Deploy notes.\nOur API key: [redacted]\nRotate it yearly.\nAsk the office"),
              std::string::npos)
        << (*deploy)->body;
    // The import still owns its note, and the brain record and the search
    // index follow the new version.
    EXPECT_EQ(count_value("SELECT COUNT(*) FROM wiki_folder_import_versions WHERE version_id = '" +
                          (*deploy)->version_id + "'"),
              1);
    // The brain record follows the new version sealed: it holds the user's
    // text under the account's field key, and its clear copy is the sealed
    // placeholder, so the index no longer knows the note's words.
    EXPECT_EQ(count_value("SELECT COUNT(*) FROM memory_records WHERE field_classification = 'sensitive'"
                          " AND memory_id = '" + projection::wiki_memory_id(ACCOUNT, (*deploy)->id) + "'"),
              1);
    EXPECT_EQ(index_hits("rotate it yearly"), 0);
    // Near-misses only: not a byte changed.
    const auto plain_after = load_current(db(), ACCOUNT, folder_source_item_id(ROOT, "plain.md"));
    ASSERT_TRUE(plain_after && *plain_after);
    EXPECT_EQ((*plain_after)->version_id, (*plain_before)->version_id);
    EXPECT_EQ((*plain_after)->body, (*plain_before)->body);
    EXPECT_NE(mark(), "");

    const auto changes = total_changes();
    EXPECT_EQ(rescreen(), 0u);
    EXPECT_EQ(total_changes(), changes);
}

// Regression: an earlier build wrote the screen's seal of an imported note
// down as the owner's and kept its title only sealed, so Memory listed an
// unnamed "Protected fact — sealed by you". The pass names each such note
// as the screen's, by its screened title, the one whose file name holds
// the token too.
TEST_F(NoteRescreenTest, ANoteAnEarlierBuildSealedAsTheOwnersIsNamedAsTheScreens) {
    const std::string token = "ghp_Zq8uRt3LmW0pXs5Vb7Nc2Ke9Hd4Jf6Ya1Gh3";
    const auto sealed_by_earlier_build = [](ImportedSource note) {
        note.sealed_body = note.body;
        note.body = redact_credentials_in_text(note.body);
        return note;
    };
    import_as_earlier_build({sealed_by_earlier_build(source("deploy.md", "release token " + token)),
                             sealed_by_earlier_build(source("old " + token + ".md", "Rotated last spring."))});
    ASSERT_TRUE(db().exec("UPDATE memory_seal_provenance SET sealed_by = 'owner', shown_title = NULL"));
    ASSERT_EQ(count_value("SELECT COUNT(*) FROM memory_seal_provenance WHERE sealed_by = 'owner'"), 2);

    rescreen();

    auto listed = store().sealed_records();
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> titles;
    for (const auto& entry : (*listed)["records"]) {
        EXPECT_EQ(entry["sealedBy"], "credential-screen") << listed->dump();
        EXPECT_EQ(entry["reason"], "holds what looks like a credential") << listed->dump();
        if (entry["title"].is_string()) titles.push_back(entry["title"].get<std::string>());
    }
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"deploy.md", "old [redacted]"})) << listed->dump();
    EXPECT_EQ(listed->dump().find(token), std::string::npos);
}

// The rewrite is the import's own: a later sync of the changed file
// updates the note instead of calling it the owner's edit, also for a note
// filed before imports kept a record of what they wrote.
TEST_F(NoteRescreenTest, ASyncAfterTheRewriteStillUpdatesTheNote) {
    const std::string text = "Our API key: " + std::string(SECRET);
    import_as_earlier_build({source("recorded.md", text), source("unrecorded.md", text)});
    ASSERT_TRUE(db().execute("DELETE FROM wiki_folder_import_versions WHERE item_id = ?1",
                             folder_source_item_id(ROOT, "unrecorded.md")));
    EXPECT_EQ(rescreen(), 2u);
    auto synced = projection::import_folder_sources_mode(
        store(), m_projection, ACCOUNT, {source("recorded.md", "Key moved."), source("unrecorded.md", "Key moved.")},
        ROOT, LATER, true);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced->value("updated", 0), 2);
    EXPECT_EQ(synced->value("conflicts", 99), 0);
}

// One mark per database: a note filed under another account reference in
// the same file is screened too.
TEST_F(NoteRescreenTest, NotesOfEveryAccountReferenceInTheDatabaseAreScreened) {
    auto summary = projection::import_folder_sources_mode(store(), m_projection, "account.7",
                                                          {source("other.md", "Our API key: " + std::string(SECRET))},
                                                          ROOT, NOW, true);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(rescreen(), 1u);
    EXPECT_EQ(copies_of(SECRET), std::vector<std::string>{});
}

// Killed before its mark, the pass leaves the note as it was, with no
// mark, and the next open does all of it.
TEST_F(NoteRescreenTest, AKillBeforeTheMarkLeavesEverythingAndTheNextRunDoesAll) {
    import_as_earlier_build({source("deploy.md", "Our API key: " + std::string(SECRET))});
    const auto rows = table_counts();
    m_store.reset();
    for (const auto action : {failpoint::Action::exit, failpoint::Action::abort}) {
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_FOLDER_SOURCES_CRASH_HELPER), m_dir->file("talix.db"), "--rescreen"},
            "note_rescreen.before_mark", action);
        ASSERT_TRUE(stopped) << stopped.error();
    }
    auto reopened = ledger::MemoryStore::open(m_dir->file("talix.db"));
    ASSERT_TRUE(reopened) << reopened.error();
    m_store.emplace(std::move(*reopened));
    EXPECT_EQ(table_counts(), rows);
    EXPECT_FALSE(copies_of(SECRET).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_runtime_state WHERE state_key = 'talix.redaction.imported_notes'"),
              0);
    EXPECT_EQ(rescreen(), 1u);
    EXPECT_EQ(copies_of(SECRET), std::vector<std::string>{});
}

// The first pass after the rules grew counts every imported note it reads,
// and the wiki's backfill every note, for the start-up window (the account's
// activation runs both); a pass the mark says is done counts nothing.
TEST_F(NoteRescreenTest, ThePassCountsEveryImportedNoteItReads) {
    import_as_earlier_build({source("deploy.md", "Our API key: " + std::string(SECRET)),
                             source("plain.md", "Meeting at noon."), source("more.md", "Lunch at one.")});
    {
        talix::test::StepReports reports;
        EXPECT_EQ(rescreen(), 1u);
        EXPECT_EQ(reports.counts(std::string(projection::NOTE_RESCREEN_STEP)),
                  talix::test::StepReports::every_count_to(3));
        auto filled = projection::backfill_wiki_projection(store(), m_projection, ACCOUNT, LATER);
        ASSERT_TRUE(filled) << filled.error();
        const auto read = reports.counts(std::string(projection::WIKI_BACKFILL_STEP));
        ASSERT_FALSE(read.empty());
        EXPECT_EQ(read, talix::test::StepReports::every_count_to(read.size() - 1));
        EXPECT_EQ(reports.total(std::string(projection::WIKI_BACKFILL_STEP)), read.size() - 1);
    }
    talix::test::StepReports again;
    EXPECT_EQ(rescreen(), 0u);
    EXPECT_EQ(again.counts(std::string(projection::NOTE_RESCREEN_STEP)), std::vector<std::uint64_t>{});
    EXPECT_EQ(step_progress::current(), std::nullopt);
}

TEST_F(NoteRescreenTest, AStoreWithoutACredentialIsOnlyMarked) {
    import_as_earlier_build({source("plain.md", "Meeting at noon. The password is required at the door.")});
    const auto rows = table_counts();
    EXPECT_EQ(rescreen(), 0u);
    EXPECT_EQ(table_counts(), rows);
    EXPECT_NE(mark(), "");
}

// A mark of another rule set is no mark: the pass runs again.
TEST_F(NoteRescreenTest, AMarkOfAnEarlierRuleSetRunsThePassAgain) {
    import_as_earlier_build({source("deploy.md", "Our API key: " + std::string(SECRET))});
    ASSERT_TRUE(db().execute("INSERT INTO memory_node_runtime_state (state_key, value_json, updated_at)"
                             " VALUES (?1, '\"imported_notes.rules-v1\"', ?2)",
                             projection::IMPORTED_NOTES_MARK_KEY, NOW));
    EXPECT_EQ(rescreen(), 1u);
    EXPECT_EQ(copies_of(SECRET), std::vector<std::string>{});
}

// Every byte of the file at `path`, or nothing when there is none.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool in_file(const std::filesystem::path& path, std::string_view needle) {
    return file_bytes(path).find(needle) != std::string::npos;
}

// Regression: after the screen, the ledger's main file still held the
// credential in the pages as they were until a later checkpoint, and a
// transfer's safety snapshot (kept 30 days) held it whole. The screen now
// leaves neither file of the ledger with it, reaches the snapshot's copy,
// keeps the manifest true of the copy, and leaves a screened copy alone.
TEST_F(NoteRescreenTest, TheScreenLeavesNoOldPageAndReachesTheTransferSnapshot) {
    const std::string note = "Deploy notes.\nOur API key: " + std::string(SECRET) + "\nRotate it yearly.";
    import_as_earlier_build({source("deploy.md", note)});
    const std::filesystem::path ledger = m_dir->path() / "talix.db";
    const std::filesystem::path snapshots = m_dir->path() / "snapshots";
    auto taken = account_transfer::snapshot::take(snapshots, m_dir->path(), {ledger}, std::chrono::system_clock::now());
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ(taken->entries.size(), 1u);
    const std::filesystem::path folder = snapshots / taken->snapshot_id;
    const std::filesystem::path copy = folder / taken->entries[0].file;
    ASSERT_TRUE(in_file(copy, SECRET));
    // Everything on disk: the earlier build's pages reached the main file.
    auto moved = db().query_one("PRAGMA wal_checkpoint(TRUNCATE)", [](const storage::Statement& s) { return s.column_int64(0); });
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(in_file(ledger, SECRET));

    EXPECT_EQ(rescreen(), 1u);
    EXPECT_FALSE(in_file(ledger, SECRET));
    EXPECT_FALSE(in_file(ledger.string() + "-wal", SECRET));
    auto secure = db().query_one("PRAGMA secure_delete", [](const storage::Statement& s) { return s.column_int64(0); });
    ASSERT_TRUE(secure && *secure);
    EXPECT_EQ(**secure, 1);

    const auto screen_copies = [&]() {
        auto changed = account_transfer::snapshot::rewrite_copies(
            snapshots, "talix.db", [&](const std::filesystem::path& path) {
                return projection::rescreen_database_copy(path, m_projection, LATER);
            });
        EXPECT_TRUE(changed) << changed.error();
        return changed ? *changed : 999;
    };
    const auto manifest = [&]() {
        auto read = account_transfer::snapshot::read_manifest(file_bytes(folder / "manifest.json"));
        EXPECT_TRUE(read) << read.error();
        return read ? *read : account_transfer::snapshot::SnapshotManifest{};
    };
    const auto described = [&]() {
        const std::string bytes = file_bytes(copy);
        const auto entry = manifest().entries.at(0);
        EXPECT_EQ(entry.size, bytes.size());
        EXPECT_EQ(entry.sha256, crypto::sha256_hex(bytes));
    };
    EXPECT_EQ(screen_copies(), 1u);
    EXPECT_FALSE(in_file(copy, SECRET));
    // One file, as the snapshot took it, that reads and holds the note.
    for (const char* left : {"-wal", "-shm", "-journal", ".rewriting"}) {
        SCOPED_TRACE(left);
        EXPECT_FALSE(std::filesystem::exists(copy.string() + left));
    }
    {
        auto copied = storage::Connection::open(copy.string(), {.mode = storage::OpenMode::ReadOnly, .uri = false});
        ASSERT_TRUE(copied) << copied.error();
        ASSERT_TRUE(account_transfer::snapshot::integrity_ok(*copied));
        auto body = copied->query_one("SELECT body FROM wiki_items WHERE item_id = ?1",
                                      [](const storage::Statement& s) { return s.column_text(0); },
                                      folder_source_item_id(ROOT, "deploy.md"));
        ASSERT_TRUE(body && *body);
        EXPECT_NE(body->value().find("Our API key: [redacted]\nRotate it yearly."), std::string::npos) << **body;
    }
    described();
    EXPECT_EQ(manifest().guarded_tables.size(), taken->guarded_tables.size());

    // Screened once: the copy keeps its bytes.
    const std::string screened = file_bytes(copy);
    EXPECT_EQ(screen_copies(), 0u);
    EXPECT_EQ(file_bytes(copy), screened);

    // A kill after the copy changed but before its manifest did leaves the
    // mark beside it: the next pass describes the copy again.
    auto stale = manifest();
    stale.entries[0].sha256 = std::string(64, '0');
    ASSERT_TRUE(account_transfer::write_private_json(folder / "manifest.json", account_transfer::snapshot::to_json(stale)));
    { std::ofstream(copy.string() + ".rewriting") << "{}"; }
    EXPECT_EQ(screen_copies(), 0u);
    described();
    EXPECT_FALSE(std::filesystem::exists(copy.string() + ".rewriting"));
}

}  // namespace note_rescreen_test
}  // namespace talix::memory::wiki
