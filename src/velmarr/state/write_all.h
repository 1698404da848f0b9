// Writing a whole buffer to a descriptor, shared by the state file and the
// stream journals.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace talix::velmarr::state_io {

// Writes every byte, retrying short writes and interruptions; 0, or the
// errno of the failure.
inline int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return 0;
}

}  // namespace talix::velmarr::state_io
