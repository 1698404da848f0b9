#include "base/unique_fd.h"

#include <unistd.h>

namespace talix {

void UniqueFd::reset(int fd) noexcept {
    int old = std::exchange(m_fd, fd);
    // close() is not retried on EINTR: on Linux the descriptor is released
    // either way, and a retry could close a descriptor another thread opened.
    if (old >= 0) ::close(old);
}

}  // namespace talix
