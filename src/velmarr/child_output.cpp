#include "velmarr/child_output.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace talix::velmarr {

std::string read_error_output(UniqueFd fd) {
    if (!fd) return "";
    std::string bytes;
    char buffer[CHILD_READ_BUFFER];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<std::string_view> lines;
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!unicode::is_valid_utf8(line)) break;
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

std::optional<std::string> LineReader::next() {
    for (;;) {
        const auto newline = m_pending.find('\n', m_scanned);
        if (newline != std::string::npos) {
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            m_scanned = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        m_scanned = m_pending.size();
        if (m_done) break;
        char buffer[CHILD_READ_BUFFER];
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            m_done = true;
            continue;
        }
        m_pending.append(buffer, static_cast<std::size_t>(got));
    }
    if (m_pending.empty()) return std::nullopt;
    std::string last = std::move(m_pending);
    m_pending.clear();
    return last;
}

}  // namespace talix::velmarr
