// How many of this process's open file descriptors name a file, also one
// removed since it was opened: what a test checks to know that no
// connection (kept or in use) still holds it open; and how many inotify
// instances it holds. Header only; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace talix::test {

inline int descriptors_on(const std::filesystem::path& file) {
    std::error_code ec;
    const std::string wanted = std::filesystem::weakly_canonical(file, ec).string();
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (target == wanted || target == wanted + " (deleted)") ++n;
    }
    return n;
}

// How many of this process's open file descriptors are inotify instances.
inline int inotify_descriptors() {
    std::error_code ec;
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

}  // namespace talix::test
