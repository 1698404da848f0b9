// What the watcher compares the disk with: the files an index holds for a
// folder, with the stamp each had when it was read, and which paths of a
// folder are left out. The watcher calls these from its own thread only, one
// call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/file_stamp.h"

namespace talix::knowledge::watch {

// A file as lstat saw it; a file whose stamp differs from the index's is read
// again.
using knowledge::FileStamp;

struct IndexedFile {
    std::string relative_path;
    FileStamp stamp;
};

class IndexedFiles {
public:
    IndexedFiles() = default;
    IndexedFiles(const IndexedFiles&) = delete;
    IndexedFiles& operator=(const IndexedFiles&) = delete;
    virtual ~IndexedFiles() = default;

    // The stamp the index holds for one file of the folder; nullopt when it
    // holds none.
    [[nodiscard]] virtual Result<std::optional<FileStamp>> stamp_of(std::string_view folder_id,
                                                                    std::string_view relative_path) = 0;
    // At most `limit` files of the folder whose relative path sorts after
    // `after` (byte order), in that order: the sweep pages through the index
    // with it, so it must not load the whole folder for one page.
    [[nodiscard]] virtual Result<std::vector<IndexedFile>> files_after(std::string_view folder_id,
                                                                       std::string_view after, std::size_t limit) = 0;
};

// Whether a path of a folder is left out (hidden and build folders, the
// user's patterns: the caller decides). Called with each directory and file
// the watcher meets, on the watcher's thread; an empty function leaves out
// nothing.
using Exclude = std::function<bool(std::string_view relative_path, bool is_directory)>;

// Whether a file's relative path is left out, itself or through one of the
// directories above it.
[[nodiscard]] bool excluded_file(const Exclude& exclude, std::string_view relative_path);

// "dir/name", or "name" in the folder itself.
[[nodiscard]] std::string child_path(std::string_view directory, std::string_view name);

}  // namespace talix::knowledge::watch
