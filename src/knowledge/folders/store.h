// The folder index of one account: the folders the user gave as knowledge,
// the files found in them and their passages, with a full-text index over
// the passages' text, their file's path and their heading. It is derived
// data kept on this machine only, in its own SQLite file beside the
// account's memory ledger. Every write is an immediate transaction (a
// pass's files go a few to one, FileBatch); one file's passages are
// replaced whole or not at all. A FolderStore is one
// connection: one thread at a time; several stores (threads, processes) may
// use one file, SQLite's locks keeping them apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/file_stamp.h"
#include "knowledge/passages.h"
#include "storage/sqlite.h"

namespace talix::knowledge::folders {

// The index's file name inside the account's memory folder.
inline constexpr std::string_view INDEX_FILE_NAME = "knowledge.db";

// <workspace root>/system/memory/accounts/<account ref>/knowledge.db
[[nodiscard]] std::filesystem::path index_path(const std::filesystem::path& workspace_root,
                                               std::string_view account_ref);

inline constexpr std::string_view INDEX_UNREADABLE =
    "Your knowledge folders' index could not be read. Add the folders again to make it anew.";

// Whether a failure's text says the index file could not be read as a
// database (SQLite's own words for a damaged or foreign file).
[[nodiscard]] bool index_unreadable(std::string_view reason);

// A folder's state as the window shows it.
inline constexpr std::string_view STATE_INDEXING = "indexing";
inline constexpr std::string_view STATE_READY = "ready";
inline constexpr std::string_view STATE_STOPPED = "stopped";
inline constexpr std::string_view STATE_MISSING = "missing";
inline constexpr std::string_view STATE_UNREADABLE = "unreadable";

// A file's state: its passages are in the index, or it was left out with
// its sentence (refused by a reader, or changing while it was read).
inline constexpr std::string_view FILE_INDEXED = "indexed";
inline constexpr std::string_view FILE_SKIPPED = "skipped";

struct Folder {
    std::string folder_id;
    std::string root;  // absolute, as resolved when it was added
    std::vector<std::string> exclude;
    std::string state;
    std::optional<std::string> problem;
    std::uint64_t files = 0;     // indexed
    std::uint64_t passages = 0;
    std::uint64_t skipped = 0;
    std::string updated_at;
};

using knowledge::FileStamp;

struct FileRow {
    std::int64_t file_id = 0;
    std::string relative_path;
    FileStamp stamp;
    std::string digest;  // SHA-256 of the bytes read, hex; "" when never read whole
    std::string state;
    std::optional<std::string> problem;
};

// One passage to store: where it lies in the file's text, and its text.
struct StoredPassage {
    PassageSpan span;
    std::string text;
};

// Empties the index at `path`, when there is one, in one immediate
// transaction: the folders, files and passages go, their freed pages are
// overwritten and the full-text index is merged to nothing, so no text of
// what was indexed stays in the file or its log. For Start fresh; any
// thread, beside passes that write to it (theirs fail as for a removed
// folder).
[[nodiscard]] Result<void> clear_index_file(const std::filesystem::path& path);

class FolderStore {
public:
    // Opens (creating, 0600, its folder 0700) and brings the schema up to
    // date, each version in its own immediate transaction.
    [[nodiscard]] static Result<FolderStore> open(const std::filesystem::path& path);
    // As open, but an index file SQLite cannot read as a database (damaged,
    // or replaced by another file) is removed with its log and made anew,
    // empty: its passages are copies of the folders' files, so adding the
    // folders again brings them back. For adding a folder; the other
    // commands and a search leave the file as it is and say it is unreadable.
    [[nodiscard]] static Result<FolderStore> open_or_renew(const std::filesystem::path& path);

    FolderStore(FolderStore&&) noexcept = default;
    FolderStore& operator=(FolderStore&&) noexcept = default;

    [[nodiscard]] Result<std::vector<Folder>> folders();
    [[nodiscard]] Result<std::optional<Folder>> folder(std::string_view folder_id);

    // A new folder, state "indexing", once `check` passed over the folders
    // there are, in the same transaction (so two adds cannot both pass it).
    using AddCheck = std::function<Result<void>(const std::vector<Folder>&)>;
    [[nodiscard]] Result<Folder> add_folder(std::string_view root, const std::vector<std::string>& exclude,
                                            const AddCheck& check);
    // The folder and everything indexed of it; false when there was none.
    [[nodiscard]] Result<bool> remove_folder(std::string_view folder_id);
    // Sets the state and problem. `only_from`, when given, makes it a
    // compare-and-set: nothing changes unless the state is that one.
    // Answers whether the row changed.
    [[nodiscard]] Result<bool> set_state(std::string_view folder_id, std::string_view state,
                                         const std::optional<std::string>& problem,
                                         std::optional<std::string_view> only_from = std::nullopt);

    [[nodiscard]] Result<std::optional<FileRow>> file(std::string_view folder_id, std::string_view relative_path);
    [[nodiscard]] Result<std::vector<std::string>> file_paths(std::string_view folder_id);

    // A file's row and passages are written through a FileBatch (below).
    // The file and its passages; false when there was none.
    [[nodiscard]] Result<bool> remove_file(std::string_view folder_id, std::string_view relative_path);

    storage::Connection& connection() { return m_db; }

private:
    explicit FolderStore(storage::Connection db) : m_db(std::move(db)) {}
    storage::Connection m_db;
};

// The writes of several files in one immediate transaction, each file's
// whole or not at all (a savepoint of its own): a pass commits a batch
// every few files instead of every file, since a commit costs the
// full-text index a segment of its own. A crash loses the files of the
// open batch whole; the next pass reads them again. The transaction begins
// with the first write after a commit. Not movable; the store outlives it;
// one thread, as the store.
class FileBatch {
public:
    explicit FileBatch(FolderStore& store) : m_store(store) {}
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;

    // The file's row and passages replaced; refused (nothing of the file
    // written) when the folder is gone meanwhile.
    [[nodiscard]] Result<void> put_indexed_file(std::string_view folder_id, std::string_view relative_path,
                                                const FileStamp& stamp, std::string_view digest,
                                                std::string_view title,
                                                const std::vector<StoredPassage>& passages);
    // The file keeps no passage; its row carries the sentence. A stamp of
    // zeros makes the next pass read it again.
    [[nodiscard]] Result<void> put_skipped_file(std::string_view folder_id, std::string_view relative_path,
                                                const FileStamp& stamp, std::string_view sentence);
    // An unchanged file (same digest) under a new stamp.
    [[nodiscard]] Result<void> restamp_file(std::string_view folder_id, std::string_view relative_path,
                                            const FileStamp& stamp);

    // Files written since the last commit, and when the first of them was.
    [[nodiscard]] std::size_t pending() const { return m_pending; }
    [[nodiscard]] std::chrono::steady_clock::time_point began() const { return m_began; }
    // Commits what is pending (nothing to do when nothing is); rolled back
    // when the batch ends uncommitted.
    [[nodiscard]] Result<void> commit();

private:
    template <class Write>
    Result<void> one_file(std::string_view folder_id, Write&& write);

    FolderStore& m_store;
    std::optional<storage::Transaction> m_transaction;
    // The folders whose files the open transaction wrote: their time of
    // change moves once, at the commit.
    std::vector<std::string> m_touched;
    std::size_t m_pending = 0;
    std::chrono::steady_clock::time_point m_began{};
};

}  // namespace talix::knowledge::folders
