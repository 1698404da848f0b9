// The kernel's change notices as read from an inotify descriptor, cut into
// records. The buffer is checked as outside input: a record whose name runs
// past the bytes read ends the reading. Any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace talix::knowledge::watch {

struct Notice {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    // The entry's name inside the watched directory; "" for the directory
    // itself. Points into the buffer.
    std::string_view name;
};

[[nodiscard]] std::vector<Notice> read_notices(std::string_view buffer);

}  // namespace talix::knowledge::watch
