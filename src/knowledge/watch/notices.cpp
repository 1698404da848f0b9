#include "knowledge/watch/notices.h"

#include <sys/inotify.h>

#include <cstring>

namespace talix::knowledge::watch {

std::vector<Notice> read_notices(std::string_view buffer) {
    std::vector<Notice> out;
    std::size_t at = 0;
    while (buffer.size() - at >= sizeof(inotify_event)) {
        inotify_event header;
        std::memcpy(&header, buffer.data() + at, sizeof header);
        const std::size_t start = at + sizeof header;
        if (header.len > buffer.size() - start) break;
        std::string_view name(buffer.data() + start, header.len);
        // The kernel pads the name with NUL bytes to an alignment.
        if (const auto end = name.find('\0'); end != std::string_view::npos) name = name.substr(0, end);
        out.push_back(Notice{header.wd, header.mask, header.cookie, name});
        at = start + header.len;
    }
    return out;
}

}  // namespace talix::knowledge::watch
