// Small text rules the lane modules share: ASCII white space as the lanes
// trim it, and the two runtime provider ids. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::native_lanes {

inline constexpr std::string_view ASCII_WHITE_SPACE = " \t\n\r\f\v";

inline std::string_view trim_view(std::string_view text) {
    const auto first = text.find_first_not_of(ASCII_WHITE_SPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(ASCII_WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

inline std::string trimmed(std::string_view text) { return std::string(trim_view(text)); }

inline bool blank(std::string_view text) { return trim_view(text).empty(); }

inline bool is_runtime_provider_id(std::string_view id) {
    return id == "codex-runtime" || id == "claude-code-runtime";
}

}  // namespace talix::native_lanes
