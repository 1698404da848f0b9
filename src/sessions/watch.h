// The kernel's notices of changes in the transcript folders the index walks
// (inotify): one non-blocking descriptor per tick state, read by the tick
// and never waited on. Not synchronised: the tick states' lock guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace talix::sessions {

// One notice: the watched folder (its watch descriptor), the entry's name
// (empty when the notice is about the folder itself) and the kernel's mask.
struct FolderChange {
    int folder = -1;
    std::uint32_t mask = 0;
    std::string name;
};

class FolderWatch {
public:
    // A fresh descriptor in place of any earlier one (whose watches go with
    // it); false when the kernel gives none.
    bool open();
    void close() { m_fd.reset(); }
    [[nodiscard]] bool is_open() const { return m_fd.valid(); }
    // Watches the folder at `path` (a link is not followed): its watch
    // descriptor, or -1 (the user's watch limit, a folder gone meanwhile).
    [[nodiscard]] int add(const char* path);
    // Appends what the kernel has queued to `out` (at most 1 MiB of notices
    // a call; the rest stays queued); false when notices were lost (the kernel's queue ran
    // over) or reading failed, and the watch can no longer be trusted.
    [[nodiscard]] bool drain(std::vector<FolderChange>& out);
    // True when no notice waits to be read (nothing is read).
    [[nodiscard]] bool quiet() const;

private:
    UniqueFd m_fd;
};

}  // namespace talix::sessions
