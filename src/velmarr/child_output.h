// Reading a coding agent's output pipes: standard output line by line
// through an 8 KiB buffer, standard error whole. Each reader belongs to one
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace talix::velmarr {

inline constexpr std::size_t CHILD_READ_BUFFER = 8192;

// Reads standard error whole, as lines joined by "\n"; stops at the end, a
// read error or a line that is not UTF-8. An empty descriptor gives "".
[[nodiscard]] std::string read_error_output(UniqueFd fd);

// Reads lines of standard output.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    // The next line without its ending (a trailing CR dropped); none at the
    // end or on a read error.
    [[nodiscard]] std::optional<std::string> next();

private:
    int m_fd;
    std::string m_pending;
    std::size_t m_scanned = 0;
    bool m_done = false;
};

}  // namespace talix::velmarr
