// The sweep of one watched folder: what change notices cannot see (notices
// dropped, subfolders the system would not let us watch, a file system other
// machines change, changes made while the program was closed) found by
// comparing the tree with what the index holds, a bounded slice at a time.
// A walk reads the disk and names each file the index lacks or holds with
// another stamp; a prune pages through the index and names each file no
// longer on disk. Both resume where the last slice stopped, so a pass costs
// the same in total however it is cut, and nothing is done once it is over.
// Owned by the watcher's thread; not synchronised.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "knowledge/watch/indexed_files.h"

namespace talix::knowledge::watch {

class FolderSweep {
public:
    FolderSweep(std::string folder_id, std::filesystem::path root, Exclude exclude);

    // Queues a walk of the sub-tree at `directory` ("" the whole folder). An
    // urgent job (a directory that just appeared or went) goes before the
    // rest. A walk that does not compare only enters the directories (for a
    // folder whose indexer is about to read every file anyway).
    void walk(std::string directory, bool urgent = false, bool compare = true);
    // Queues a look at every file the index holds below `directory` ("" all).
    void prune(std::string directory, bool urgent = false);
    // A whole pass: the walk and the prune of the folder.
    void full_pass();
    void clear();
    [[nodiscard]] bool idle() const { return m_jobs.empty(); }

    // Directories the walk enters: called before the walk reads the
    // directory, so that a file made after it is read is seen by the notices
    // the callee sets up.
    using EnterDirectory = std::function<void(const std::string& relative_directory)>;

    // Looks at no more than `budget` directory entries or index rows and
    // appends the relative paths that need a look to `found`. Returns how many
    // it looked at (0 when idle).
    std::size_t step(IndexedFiles& index, std::size_t budget, const EnterDirectory& enter,
                     std::vector<std::string>& found);

    const std::string& folder_id() const { return m_folder_id; }

private:
    struct DirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    struct Job {
        bool walk = true;
        bool compare = true;
        std::string base;
        // walk: directories still to read, and the one being read.
        std::vector<std::string> stack;
        std::unique_ptr<DIR, DirCloser> open;
        std::string open_relative;
        // prune: the last index row looked at.
        std::string after;
    };

    std::size_t step_walk(Job& job, IndexedFiles& index, std::size_t budget, const EnterDirectory& enter,
                          std::vector<std::string>& found);
    std::size_t step_prune(Job& job, IndexedFiles& index, std::size_t budget, std::vector<std::string>& found);

    std::string m_folder_id;
    std::filesystem::path m_root;
    Exclude m_exclude;
    std::deque<Job> m_jobs;
};

// The stamp of a regular file not reached through a symbolic link at its own
// name; nullopt for anything else or nothing.
[[nodiscard]] std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

}  // namespace talix::knowledge::watch
