// Fuzzes the reading of a remote computer's project listing and the safe
// name of pasted data: every candidate has a non-blank trimmed path and a
// name, at most 80 of them; a safe name is valid UTF-8, never empty, at
// most 180 characters and holds no "/".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "velmarr/state/commands/attachments.h"
#include "velmarr/state/commands/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto candidates = velmarr::commands::project_candidates(text);
    if (candidates.size() > velmarr::commands::DISCOVERED_PROJECT_LIMIT) std::abort();
    for (const auto& c : candidates) {
        if (c.path.empty() || c.name.empty() || unicode::trim_whitespace(c.path) != c.path) std::abort();
        if (c.path.find('\n') != std::string::npos) std::abort();
    }
    const std::string safe = velmarr::commands::safe_attachment_name(text);
    if (safe.empty() || !unicode::is_valid_utf8(safe) || safe.find('/') != std::string::npos) std::abort();
    if (unicode::scalar_count(safe) > velmarr::commands::SAFE_NAME_LIMIT) std::abort();
    return 0;
}
