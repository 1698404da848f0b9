// The indexer of knowledge folders: walks a folder (no symbolic link
// followed, hidden and build folders and the user's exclusions left out),
// reads each text, Markdown, source, CSV/JSON or PDF file with the
// attachment readers and their bounds, cuts it into passages and writes
// each file whole or not at all (a few files to a commit, FileBatch), so a
// pass that is stopped or killed leaves every file either as before or
// wholly indexed. A file whose size, time and inode are those stored is not
// read again; one read again whose bytes are unchanged only gets its new
// stamp. A pass finds what was done before from the file rows alone, so
// after a crash the next pass goes on from the last commit.
//
// Threading: every function here works on the FolderStore it is given, on
// the caller's thread, and the store's connection is used by one thread at
// a time. The program calls them on the "knowledge" lane; another thread may
// call them with a store of its own (SQLite's locks keep the writes apart;
// a pass holds the write lock for a batch at most, never while a PDF is
// read), as the folder watcher does with reindex_file, remove_file and
// mark_folder_missing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/folders/store.h"

namespace talix::knowledge::folders {

// A folder holds at most this many files the walk looks at, and the walk
// goes at most this many folders deep; past either the rest is left out and
// the folder's row says so.
inline constexpr std::size_t WALK_FILE_LIMIT = 200000;
inline constexpr std::size_t WALK_DEPTH_LIMIT = 64;

inline constexpr std::string_view FOLDER_GONE = "The folder is no longer there.";
inline constexpr std::string_view FOLDER_UNREADABLE = "The folder cannot be read: permission denied.";
inline constexpr std::string_view FILE_CHANGED_WHILE_READ =
    "The file changed while it was read; it is read again on the next pass.";
inline constexpr std::string_view NOT_TEXT_OR_PDF = "The file is neither text nor a PDF.";
inline constexpr std::string_view TOO_MANY_FILES =
    "The folder holds more than 200,000 files; the rest were left out.";

struct IndexProgress {
    std::string folder_id;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct IndexControl {
    // Set from any thread: the pass ends before its next file, and a PDF
    // being read is given up (its reader child stopped).
    const std::atomic<bool>* stop = nullptr;
    // After each file of a pass, on the pass's thread.
    std::function<void(const IndexProgress&)> progress;
    std::chrono::milliseconds pdf_time_limit{20000};
};

enum class PassOutcome { finished, stopped, folder_gone, missing, unreadable };

// One pass over the folder: every file walked is indexed unless unchanged,
// and once the walk is done every file no longer there leaves the index.
// The folder's state becomes "ready" at the end of a finished pass (when it
// is still "indexing": a Stop meanwhile keeps "stopped"); "missing" or
// "unreadable" with its sentence when the folder cannot be walked.
[[nodiscard]] Result<PassOutcome> index_folder(FolderStore& store, std::string_view folder_id,
                                               const IndexControl& control);

// The file's passages made anew from what it holds now, or it leaves the
// index when it is gone or excluded. For a change notice.
[[nodiscard]] Result<void> reindex_file(FolderStore& store, std::string_view folder_id,
                                        std::string_view relative_path, const IndexControl& control = {});

// The file leaves the index; nothing when it was not in it.
[[nodiscard]] Result<void> remove_file(FolderStore& store, std::string_view folder_id,
                                       std::string_view relative_path);

// The folder's row says it is gone, with the sentence; what was indexed of
// it stays until it comes back or is removed.
[[nodiscard]] Result<void> mark_folder_missing(FolderStore& store, std::string_view folder_id,
                                               std::string_view sentence);

struct FolderRoot {
    std::string folder_id;
    std::string root;
    std::vector<std::string> exclude;
};
// Every folder of the index with its root, for the watcher.
[[nodiscard]] Result<std::vector<FolderRoot>> folder_roots(FolderStore& store);

// Whether the walk looks at the path relative to the folder at all
// (exclusions, hidden and build folders, binary kinds by their extension).
[[nodiscard]] bool walk_takes(const std::vector<std::string>& exclude, std::string_view relative_path, bool folder);

}  // namespace talix::knowledge::folders
