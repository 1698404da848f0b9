// Writing a whole buffer to a descriptor, the files' mode and the failure
// text, shared by the state file and the stream journals.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/files.h"

namespace talix::velmarr::state_io {

// The state file and the journals are private to this user.
inline constexpr mode_t FILE_MODE = 0600;

// The system's text for an errno value.
inline std::string os_error(int error) { return files::describe_os_error(error); }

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
