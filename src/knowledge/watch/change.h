// What the folder watcher reports: one change of a watched folder, as the
// index applies it. Plain records; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::knowledge::watch {

enum class ChangeKind {
    // The file at relative_path was added or written: read it again.
    changed,
    // No file to index is at relative_path any more (deleted, moved out of
    // the folder, now excluded or no longer a regular file).
    removed,
    // The file at `from` is now at relative_path, inside the same folder.
    moved,
    // The folder itself is gone (deleted, renamed, unmounted); `problem`
    // says so for its row. Nothing of it is reported until it comes back.
    root_missing,
    // The folder is there again; a sweep of it follows.
    root_back,
    // The kernel dropped notices; a sweep of the folder follows.
    overflowed,
    // Not every subfolder could be watched; `problem` says so for its row and
    // the folder is swept on a slow schedule instead.
    watch_limit,
};

// "changed", "removed", "moved", "root_missing", "root_back", "overflowed",
// "watch_limit".
[[nodiscard]] std::string_view change_kind_name(ChangeKind kind);

struct Change {
    std::string folder_id;
    ChangeKind kind = ChangeKind::changed;
    // A file's path relative to the folder, '/'-separated; "" for the kinds
    // about the folder as a whole.
    std::string relative_path;
    // moved: the file's earlier relative path.
    std::string from;
    // root_missing, watch_limit: the sentence for the folder's row.
    std::string problem;
};

inline constexpr std::string_view FOLDER_MISSING =
    "This folder is no longer there. Its passages are kept until you remove it or it comes back.";
inline constexpr std::string_view FOLDER_WATCH_LIMIT =
    "The system's limit on watched folders was reached, so changes in this folder are found by a check every ten "
    "minutes instead of at once. Raise fs.inotify.max_user_watches to have them found at once.";

}  // namespace talix::knowledge::watch
