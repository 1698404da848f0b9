// The tool names ~/TALIX OS/AGENTS.md tells agents to use, read from the
// managed block itself: every backticked word made of lower-case letters
// joined by underscores (`brain_status`, `session_journal`, …), in the
// block's order. Paths, options and the tool set's own name do not match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workspace/default_workspace.h"

namespace talix::kelda::testing {

inline std::vector<std::string> agents_block_tool_names() {
    std::vector<std::string> names;
    const std::string_view block = workspace::AGENTS_MANAGED_BLOCK;
    std::size_t at = 0;
    while ((at = block.find('`', at)) != std::string_view::npos) {
        const std::size_t end = block.find('`', at + 1);
        if (end == std::string_view::npos) break;
        const std::string_view word = block.substr(at + 1, end - at - 1);
        at = end + 1;
        const bool tool_like = !word.empty() && word.front() != '_' && word.back() != '_' &&
                               word.find('_') != std::string_view::npos &&
                               word.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
        if (!tool_like) continue;
        bool seen = false;
        for (const auto& name : names) seen = seen || name == word;
        if (!seen) names.emplace_back(word);
    }
    return names;
}

}  // namespace talix::kelda::testing
