// How many of this process's open file descriptors name a file: what a test
// checks to know that no connection (kept or in use) still holds it open.
// Header only; any thread.
#pragma once

#include <filesystem>

namespace talix::test {

inline int descriptors_on(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(file, ec);
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) == wanted) ++n;
    }
    return n;
}

}  // namespace talix::test
