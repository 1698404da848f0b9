#include "sessions/watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talix::sessions {

namespace {

// What a transcript folder is watched for: entries made, written, closed
// after writing, renamed in or out, removed, or their metadata changed; and
// the folder itself removed or renamed.
constexpr std::uint32_t WATCHED = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

bool FolderWatch::open() {
    m_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    return m_fd.valid();
}

int FolderWatch::add(const char* path) {
    if (!m_fd) return -1;
    return ::inotify_add_watch(m_fd.get(), path, WATCHED);
}

bool FolderWatch::drain(std::vector<FolderChange>& out) {
    if (!m_fd) return false;
    alignas(inotify_event) char buffer[16384];
    // Bounded: what a busy writer queues meanwhile waits for the next tick.
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return false;
        bool whole = true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                whole = false;
                continue;
            }
            FolderChange change;
            change.folder = event.wd;
            change.mask = event.mask;
            if (event.len > 0) change.name.assign(name, ::strnlen(name, event.len));
            out.push_back(std::move(change));
        }
        if (!whole) return false;
    }
    return true;
}

bool FolderWatch::quiet() const {
    if (!m_fd) return false;
    int waiting = 0;
    return ::ioctl(m_fd.get(), FIONREAD, &waiting) == 0 && waiting == 0;
}

}  // namespace talix::sessions
