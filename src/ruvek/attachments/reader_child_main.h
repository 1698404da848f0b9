// What the reader children (talix-pdf-text, talix-image-preview) share:
// each ends with its parent and bounds its address space, so a file that
// makes its decoder allocate without end ends the child, not the program;
// each reads the file on standard input, up to its limit, and writes its
// answer on standard output. Only the children's own main() includes it.
#pragma once

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

namespace talix::ruvek::attachments::child {

inline constexpr rlim_t ADDRESS_SPACE_LIMIT = rlim_t{4} * 1024 * 1024 * 1024;

inline void bound_this_process() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit space{ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT};
    ::setrlimit(RLIMIT_AS, &space);
}

struct Input {
    std::string bytes;
    bool too_large = false;  // more than the limit came; what came is dropped
    bool failed = false;     // standard input could not be read
};

inline Input read_input(std::size_t limit) {
    Input in;
    char buffer[65536];
    while (in.bytes.size() <= limit) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            in.failed = true;
            return in;
        }
        if (n == 0) return in;
        in.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    in.bytes.clear();
    in.too_large = true;
    return in;
}

inline bool write_answer(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace talix::ruvek::attachments::child
