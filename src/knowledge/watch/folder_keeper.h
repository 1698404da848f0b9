// Keeps the signed-in account's knowledge folders in step with the disk: one
// folder watcher over the account's folder index, and one thread
// ("knowledge-keep") that applies what it reports to the index, a file at a
// time, beside the indexer's passes (each file's write is a transaction of
// its own, so the two never leave a file half indexed). A folder whose pass
// was stopped is left alone until it is resumed.
//
// refresh() may be called from any thread, the window's too: it only queues
// the work. The keeper's one lock is a leaf. The destructor stops and joins
// both threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "knowledge/folders/commands.h"
#include "knowledge/watch/folder_watcher.h"

namespace talix::knowledge::watch {

// How the sweep pages through the files the index holds for a folder: from
// where the last page ended, along the (folder, path) key.
inline constexpr std::string_view FILES_AFTER_SQL =
    "SELECT relative_path, size, mtime_ns, inode FROM knowledge_files"
    " WHERE folder_id = ?1 AND relative_path > ?2 ORDER BY relative_path LIMIT ?3";

struct FolderKeeperBindings {
    // The signed-in account's index, or the sentence that no one is.
    std::function<Result<folders::AccountIndex>()> account_index;
    WatcherOptions options;
    // Told a folder's "knowledge_indexing_progress" event once changes were
    // applied to it, so its row's counts move without a new list: at most
    // one a folder per folders::PROGRESS_EVENT_GAP, the last always sent.
    // Called on the keeper's thread; may be empty.
    std::function<void(const json::Ordered& event)> progress;
};

class FolderKeeper {
public:
    explicit FolderKeeper(FolderKeeperBindings bindings);
    FolderKeeper(const FolderKeeper&) = delete;
    FolderKeeper& operator=(const FolderKeeper&) = delete;
    ~FolderKeeper();

    // Looks again at who is signed in and at their folders: another
    // account's folders are watched in place of the last one's, none when no
    // one is signed in; a folder added, resumed, stopped or removed is
    // watched or left from then on.
    void refresh();

    // Waits until the keeper has done what was queued before and its watcher
    // is quiet; false when the time ran out.
    [[nodiscard]] bool wait_until_idle(std::chrono::milliseconds timeout);

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::jthread m_thread;
};

}  // namespace talix::knowledge::watch
