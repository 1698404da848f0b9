// The folder watcher: keeps the folders an account gives as knowledge in step
// with the disk. One thread ("knowledge-watch") owns an inotify descriptor
// with one watch per directory (added as directories appear, never through a
// symbolic link), settles the notices, pairs renames into moves, runs each
// folder's bounded sweep and hands the changes to `deliver`. With nothing
// changing it sleeps in poll() without a timeout: no work per file, however
// many the folders hold. A folder whose notices cannot be trusted (the watch
// limit was reached, a network or FUSE file system) is swept again every ten
// minutes in slices; a local one is swept when it starts to be watched, after
// the kernel dropped notices and when it comes back.
//
// Any thread may call the public functions; `deliver`, the index and the
// folders' exclude functions are called on the watcher's thread, so `deliver`
// must hand the changes on rather than apply them there. The destructor stops
// and joins the thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "knowledge/watch/change.h"
#include "knowledge/watch/indexed_files.h"

namespace talix::knowledge::watch {

struct WatchedFolder {
    std::string folder_id;
    // Absolute; the folder itself, not a link to it.
    std::filesystem::path root;
    Exclude exclude;
    // Whether watching starts with a full pass against the index (changes
    // made while the program was closed). Without it the first walk only
    // places the watches: for a folder whose indexer reads every file now.
    bool compare_at_start = true;
};

struct WatcherOptions {
    using Duration = std::chrono::steady_clock::duration;
    // A path is looked at once it has had no notice for this long, or at the
    // latest this long after its first notice.
    Duration settle = std::chrono::milliseconds(750);
    Duration longest_delay = std::chrono::seconds(10);
    // The sweep's pace: directory entries or index rows per slice, and the
    // pause between slices (a 50,000-file pass takes about ten seconds).
    std::size_t sweep_slice = 128;
    Duration sweep_pause = std::chrono::milliseconds(25);
    // How often a folder whose notices cannot be trusted is swept again.
    Duration untrusted_pass_every = std::chrono::minutes(10);
    // How often a missing folder is looked for beyond the notices of the
    // directory above it (a drive mounted again brings no notice).
    Duration missing_check_every = std::chrono::seconds(30);
    // Paths waiting to settle, per folder; past it the folder is swept
    // instead (a tree unpacked at once).
    std::size_t most_pending = 20'000;
};

using Deliver = std::function<void(std::vector<Change>)>;

class FolderWatcher {
public:
    [[nodiscard]] static Result<std::unique_ptr<FolderWatcher>> start(std::shared_ptr<IndexedFiles> index,
                                                                      Deliver deliver, WatcherOptions options = {});
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;
    ~FolderWatcher();

    // Starts watching a folder, in place of one with the same id.
    void watch(WatchedFolder folder);
    void unwatch(const std::string& folder_id);

    // Waits until the watcher has taken every call made before, has no sweep
    // running and nothing waiting to settle; false when the time ran out.
    [[nodiscard]] bool wait_until_quiet(std::chrono::milliseconds timeout);

    struct State;

private:
    explicit FolderWatcher(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    std::jthread m_thread;
};

}  // namespace talix::knowledge::watch
