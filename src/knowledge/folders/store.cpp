#include "knowledge/folders/store.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "common/ids.h"
#include "crypto/sha256.h"

namespace talix::knowledge::folders {
namespace {

constexpr std::string_view MIGRATIONS_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS knowledge_schema_migrations (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    checksum TEXT NOT NULL,\n"
    "    applied_at TEXT NOT NULL\n"
    ");";

// A passage's text lives only in the full-text table (its rowid is the
// passage's id): it is what a search answers, and keeping it twice would
// double the file. The trigger takes it out with its passage, also when a
// file or folder goes and its passages go by cascade.
constexpr std::string_view VERSION_1_SQL =
    "CREATE TABLE knowledge_folders (\n"
    "    folder_id TEXT PRIMARY KEY,\n"
    "    root_path TEXT NOT NULL UNIQUE,\n"
    "    exclude_json TEXT NOT NULL,\n"
    "    state TEXT NOT NULL CHECK (state IN ('indexing', 'ready', 'stopped', 'missing', 'unreadable')),\n"
    "    problem TEXT,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE knowledge_files (\n"
    "    file_id INTEGER PRIMARY KEY,\n"
    "    folder_id TEXT NOT NULL REFERENCES knowledge_folders (folder_id) ON DELETE CASCADE,\n"
    "    relative_path TEXT NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    mtime_ns INTEGER NOT NULL,\n"
    "    inode INTEGER NOT NULL,\n"
    "    digest TEXT NOT NULL,\n"
    "    state TEXT NOT NULL CHECK (state IN ('indexed', 'skipped')),\n"
    "    problem TEXT,\n"
    "    UNIQUE (folder_id, relative_path)\n"
    ");\n"
    "CREATE TABLE knowledge_passages (\n"
    "    passage_id INTEGER PRIMARY KEY,\n"
    "    file_id INTEGER NOT NULL REFERENCES knowledge_files (file_id) ON DELETE CASCADE,\n"
    "    offset INTEGER NOT NULL,\n"
    "    length INTEGER NOT NULL,\n"
    "    page INTEGER,\n"
    "    heading TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX knowledge_passages_by_file ON knowledge_passages (file_id);\n"
    "CREATE VIRTUAL TABLE knowledge_passage_text USING fts5(\n"
    "    text, path, heading, tokenize = 'unicode61 remove_diacritics 2'\n"
    ");\n"
    "CREATE TRIGGER knowledge_passages_text_gone AFTER DELETE ON knowledge_passages BEGIN\n"
    "    DELETE FROM knowledge_passage_text WHERE rowid = old.passage_id;\n"
    "END;";

// The full-text table's own rank weighs the path double and the heading
// half again, so that its ORDER BY rank finds the best passages without
// ranking every match.
constexpr std::string_view VERSION_2_SQL =
    "INSERT INTO knowledge_passage_text (knowledge_passage_text, rank) VALUES ('rank', 'bm25(1.0, 2.0, 1.5)');";

// Words are found by their stem ("archives" finds "archive"), and each
// passage carries its file's title (a manual's NAME line, a Markdown file's
// first heading, else its first line) as a column of its own, so a question
// about what a file is for finds every passage of it. The old passages are
// cut from another tokenizer's index, so they go; every file keeps its row
// with a stamp that can never match, and its folder goes back to indexing:
// the next pass (resumed at start-up, file by file, as after a crash) reads
// them all again while the rest of the program goes on.
constexpr std::string_view VERSION_3_SQL =
    "DROP TRIGGER knowledge_passages_text_gone;\n"
    "DROP TABLE knowledge_passage_text;\n"
    "DELETE FROM knowledge_passages;\n"
    "UPDATE knowledge_files SET size = 0, mtime_ns = 0, inode = 0, digest = '';\n"
    "UPDATE knowledge_folders SET state = 'indexing' WHERE state = 'ready';\n"
    "CREATE VIRTUAL TABLE knowledge_passage_text USING fts5(\n"
    "    text, path, heading, title, tokenize = 'porter unicode61 remove_diacritics 2'\n"
    ");\n"
    "INSERT INTO knowledge_passage_text (knowledge_passage_text, rank) VALUES ('rank', 'bm25(1.0, 2.0, 1.5, 3.0)');\n"
    "CREATE TRIGGER knowledge_passages_text_gone AFTER DELETE ON knowledge_passages BEGIN\n"
    "    DELETE FROM knowledge_passage_text WHERE rowid = old.passage_id;\n"
    "END;";

struct Version {
    int number;
    std::string_view sql;
};
constexpr Version VERSIONS[] = {{1, VERSION_1_SQL}, {2, VERSION_2_SQL}, {3, VERSION_3_SQL}};

constexpr std::string_view FOLDER_COLUMNS =
    "SELECT f.folder_id, f.root_path, f.exclude_json, f.state, f.problem, f.updated_at,\n"
    "  (SELECT count(*) FROM knowledge_files k WHERE k.folder_id = f.folder_id AND k.state = 'indexed'),\n"
    "  (SELECT count(*) FROM knowledge_passages p JOIN knowledge_files k ON k.file_id = p.file_id\n"
    "     WHERE k.folder_id = f.folder_id),\n"
    "  (SELECT count(*) FROM knowledge_files k WHERE k.folder_id = f.folder_id AND k.state = 'skipped')\n"
    "FROM knowledge_folders f";

Result<Folder> folder_of_row(const storage::Statement& row) {
    Folder out;
    out.folder_id = row.column_text(0);
    out.root = row.column_text(1);
    try {
        for (const auto& pattern : json::Value::parse(row.column_text(2))) out.exclude.push_back(pattern.get<std::string>());
    } catch (const std::exception&) {
        return fail("The knowledge index is damaged: a folder's exclusions cannot be read.");
    }
    out.state = row.column_text(3);
    out.problem = row.column_optional_text(4);
    out.updated_at = row.column_text(5);
    out.files = static_cast<std::uint64_t>(row.column_int64(6));
    out.passages = static_cast<std::uint64_t>(row.column_int64(7));
    out.skipped = static_cast<std::uint64_t>(row.column_int64(8));
    return out;
}

Result<void> apply_version(storage::Connection& db, const Version& version) {
    const std::string checksum = crypto::sha256_hex(version.sql);
    const auto stored = TRY(db.query_one(
        "SELECT checksum FROM knowledge_schema_migrations WHERE version = ?1",
        [](const storage::Statement& row) { return row.column_text(0); }, version.number));
    if (stored) {
        if (*stored != checksum) return fail("The knowledge index was made by another version of the program.");
        return {};
    }
    auto transaction = TRY(storage::Transaction::begin(db));
    // Another process may have applied it while this one waited for the lock.
    const auto again = TRY(db.query_one("SELECT 1 FROM knowledge_schema_migrations WHERE version = ?1",
                                        [](const storage::Statement&) { return 1; }, version.number));
    if (again) return transaction.rollback();
    TRY(db.exec(version.sql));
    TRY(db.execute("INSERT INTO knowledge_schema_migrations (version, checksum, applied_at) VALUES (?1, ?2, ?3)",
                   version.number, checksum, now_rfc3339()));
    return transaction.commit();
}

Result<std::int64_t> insert_file_row(storage::Connection& db, std::string_view folder_id,
                                     std::string_view relative_path, const FileStamp& stamp, std::string_view digest,
                                     std::string_view state, const std::optional<std::string>& problem) {
    TRY(db.execute_cached("DELETE FROM knowledge_files WHERE folder_id = ?1 AND relative_path = ?2", folder_id,
                          relative_path));
    TRY(db.execute_cached(
        "INSERT INTO knowledge_files (folder_id, relative_path, size, mtime_ns, inode, digest, state, problem)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        folder_id, relative_path, stamp.size, stamp.mtime_ns, stamp.inode, digest, state, problem));
    return db.last_insert_rowid();
}

Result<void> touch_folder(storage::Connection& db, std::string_view folder_id) {
    return db.execute_cached("UPDATE knowledge_folders SET updated_at = ?2 WHERE folder_id = ?1", folder_id,
                             now_rfc3339());
}

Result<bool> folder_exists(storage::Connection& db, std::string_view folder_id) {
    const auto found = TRY(db.query_one_cached("SELECT 1 FROM knowledge_folders WHERE folder_id = ?1",
                                               [](const storage::Statement&) { return 1; }, folder_id));
    return found.has_value();
}

}  // namespace

std::filesystem::path index_path(const std::filesystem::path& workspace_root, std::string_view account_ref) {
    return workspace_root / "system" / "memory" / "accounts" / std::string(account_ref) / std::string(INDEX_FILE_NAME);
}

Result<void> clear_index_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    auto store = TRY(FolderStore::open(path));
    storage::Connection& db = store.connection();
    TRY(db.exec("PRAGMA secure_delete = ON"));
    auto transaction = TRY(storage::Transaction::begin(db));
    TRY(db.exec("DELETE FROM knowledge_folders"));
    TRY(db.exec("DELETE FROM knowledge_passage_text"));
    TRY(db.exec("INSERT INTO knowledge_passage_text (knowledge_passage_text) VALUES ('optimize')"));
    TRY(transaction.commit());
    // The log holds the pages as they were until it is copied back.
    TRY(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return {};
}

bool index_unreadable(std::string_view reason) {
    return reason.find("file is not a database") != std::string_view::npos ||
           reason.find("database disk image is malformed") != std::string_view::npos;
}

Result<FolderStore> FolderStore::open_or_renew(const std::filesystem::path& path) {
    auto opened = open(path);
    if (opened || !index_unreadable(opened.error())) return opened;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code error;
        std::filesystem::remove(path.string() + suffix, error);
        if (error) return fail("The knowledge index could not be made anew: " + error.message() + ".");
    }
    return open(path);
}

Result<FolderStore> FolderStore::open(const std::filesystem::path& path) {
    TRY(files::ensure_private_dir(path.parent_path()));
    auto db = TRY(storage::Connection::open(path.string()));
    TRY(db.apply_recipe());
    TRY(db.exec(MIGRATIONS_TABLE_SQL));
    for (const Version& version : VERSIONS) TRY(apply_version(db, version));
    return FolderStore(std::move(db));
}

Result<std::vector<Folder>> FolderStore::folders() {
    return m_db.query_all(std::string(FOLDER_COLUMNS) + " ORDER BY f.rowid", folder_of_row);
}

Result<std::optional<Folder>> FolderStore::folder(std::string_view folder_id) {
    return m_db.query_one(std::string(FOLDER_COLUMNS) + " WHERE f.folder_id = ?1", folder_of_row, folder_id);
}

Result<Folder> FolderStore::add_folder(std::string_view root, const std::vector<std::string>& exclude,
                                       const AddCheck& check) {
    const std::string folder_id = next_id("knowledge-folder");
    const std::string at = now_rfc3339();
    auto transaction = TRY(storage::Transaction::begin(m_db));
    const std::vector<Folder> present = TRY(folders());
    TRY(check(present));
    TRY(m_db.execute("INSERT INTO knowledge_folders (folder_id, root_path, exclude_json, state, problem, created_at,"
                     " updated_at) VALUES (?1, ?2, ?3, 'indexing', NULL, ?4, ?4)",
                     folder_id, root, json::Value(exclude).dump(), at));
    TRY(transaction.commit());
    auto added = TRY(folder(folder_id));
    if (!added) return fail("The knowledge folder could not be added; try again.");
    return std::move(*added);
}

Result<bool> FolderStore::remove_folder(std::string_view folder_id) {
    auto transaction = TRY(storage::Transaction::begin(m_db));
    TRY(m_db.execute("DELETE FROM knowledge_folders WHERE folder_id = ?1", folder_id));
    const bool removed = m_db.changes() > 0;
    TRY(transaction.commit());
    return removed;
}

Result<bool> FolderStore::set_state(std::string_view folder_id, std::string_view state,
                                    const std::optional<std::string>& problem,
                                    std::optional<std::string_view> only_from) {
    auto transaction = TRY(storage::Transaction::begin(m_db));
    TRY(m_db.execute("UPDATE knowledge_folders SET state = ?2, problem = ?3, updated_at = ?4"
                     " WHERE folder_id = ?1 AND (?5 IS NULL OR state = ?5)",
                     folder_id, state, problem, now_rfc3339(),
                     only_from ? std::optional<std::string>(std::string(*only_from)) : std::nullopt));
    const bool changed = m_db.changes() > 0;
    TRY(transaction.commit());
    return changed;
}

Result<std::optional<FileRow>> FolderStore::file(std::string_view folder_id, std::string_view relative_path) {
    return m_db.query_one_cached(
        "SELECT file_id, relative_path, size, mtime_ns, inode, digest, state, problem FROM knowledge_files"
        " WHERE folder_id = ?1 AND relative_path = ?2",
        [](const storage::Statement& row) {
            return FileRow{.file_id = row.column_int64(0),
                           .relative_path = row.column_text(1),
                           .stamp = FileStamp{.size = static_cast<std::uint64_t>(row.column_int64(2)),
                                              .mtime_ns = row.column_int64(3),
                                              .inode = static_cast<std::uint64_t>(row.column_int64(4))},
                           .digest = row.column_text(5),
                           .state = row.column_text(6),
                           .problem = row.column_optional_text(7)};
        },
        folder_id, relative_path);
}

Result<std::vector<std::string>> FolderStore::file_paths(std::string_view folder_id) {
    return m_db.query_all("SELECT relative_path FROM knowledge_files WHERE folder_id = ?1 ORDER BY relative_path",
                          [](const storage::Statement& row) { return row.column_text(0); }, folder_id);
}

template <class Write>
Result<void> FileBatch::one_file(std::string_view folder_id, Write&& write) {
    storage::Connection& db = m_store.connection();
    if (!m_transaction) {
        m_transaction.emplace(TRY(storage::Transaction::begin(db)));
        m_began = std::chrono::steady_clock::now();
    }
    auto file = TRY(storage::Savepoint::begin(db));
    TRY(write(db));
    TRY(file.release());
    ++m_pending;
    if (std::ranges::find(m_touched, folder_id) == m_touched.end()) m_touched.emplace_back(folder_id);
    return {};
}

Result<void> FileBatch::commit() {
    if (!m_transaction) return {};
    auto transaction = std::move(*m_transaction);
    m_transaction.reset();
    m_pending = 0;
    const std::vector<std::string> touched = std::exchange(m_touched, {});
    for (const std::string& folder_id : touched) TRY(touch_folder(m_store.connection(), folder_id));
    return transaction.commit();
}

Result<void> FileBatch::put_indexed_file(std::string_view folder_id, std::string_view relative_path,
                                         const FileStamp& stamp, std::string_view digest,
                                         std::string_view title, const std::vector<StoredPassage>& passages) {
    return one_file(folder_id, [&](storage::Connection& db) -> Result<void> {
        if (!TRY(folder_exists(db, folder_id))) return fail("The folder is no longer among the knowledge folders.");
        const std::int64_t file_id =
            TRY(insert_file_row(db, folder_id, relative_path, stamp, digest, FILE_INDEXED, std::nullopt));
        for (const StoredPassage& passage : passages) {
            TRY(db.execute_cached(
                "INSERT INTO knowledge_passages (file_id, offset, length, page, heading) VALUES (?1, ?2, ?3, ?4, ?5)",
                file_id, static_cast<std::uint64_t>(passage.span.offset),
                static_cast<std::uint64_t>(passage.span.length),
                passage.span.page ? std::optional<std::int64_t>(*passage.span.page) : std::nullopt,
                passage.span.heading));
            TRY(db.execute_cached(
                "INSERT INTO knowledge_passage_text (rowid, text, path, heading, title) VALUES (?1, ?2, ?3, ?4, ?5)",
                db.last_insert_rowid(), passage.text, relative_path, passage.span.heading, title));
        }
        return {};
    });
}

Result<void> FileBatch::put_skipped_file(std::string_view folder_id, std::string_view relative_path,
                                         const FileStamp& stamp, std::string_view sentence) {
    return one_file(folder_id, [&](storage::Connection& db) -> Result<void> {
        if (!TRY(folder_exists(db, folder_id))) return fail("The folder is no longer among the knowledge folders.");
        TRY(insert_file_row(db, folder_id, relative_path, stamp, "", FILE_SKIPPED, std::string(sentence)));
        return {};
    });
}

Result<void> FileBatch::restamp_file(std::string_view folder_id, std::string_view relative_path,
                                     const FileStamp& stamp) {
    return one_file(folder_id, [&](storage::Connection& db) -> Result<void> {
        return db.execute_cached("UPDATE knowledge_files SET size = ?3, mtime_ns = ?4, inode = ?5"
                                 " WHERE folder_id = ?1 AND relative_path = ?2",
                                 folder_id, relative_path, stamp.size, stamp.mtime_ns, stamp.inode);
    });
}

Result<bool> FolderStore::remove_file(std::string_view folder_id, std::string_view relative_path) {
    auto transaction = TRY(storage::Transaction::begin(m_db));
    TRY(m_db.execute_cached("DELETE FROM knowledge_files WHERE folder_id = ?1 AND relative_path = ?2", folder_id,
                            relative_path));
    const bool removed = m_db.changes() > 0;
    if (removed) TRY(touch_folder(m_db, folder_id));
    TRY(transaction.commit());
    return removed;
}

}  // namespace talix::knowledge::folders
