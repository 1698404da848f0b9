// What tells one version of a file from another without reading it: the
// indexer stores it with each file it reads, and the watcher compares the
// disk with what was stored. Plain data, any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace talix::knowledge {

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of what lstat or fstat saw.
[[nodiscard]] inline FileStamp file_stamp(const struct stat& st) {
    return FileStamp{.size = static_cast<std::uint64_t>(st.st_size),
                     .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     .inode = static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace talix::knowledge
