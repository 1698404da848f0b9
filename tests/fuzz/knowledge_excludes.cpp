// Fuzz target: the exclusion patterns a user gives a knowledge folder
// (knowledge/folders/excludes.h). The input is patterns and paths, one a
// line: the first half's lines are checked as patterns, the rest matched as
// paths against what was kept. Nothing crashes; a kept pattern is within
// the bounds; "*" alone matches every name and "**" every path; a path part
// that is hidden is never taken by the walk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "knowledge/folders/excludes.h"
#include "knowledge/folders/indexer.h"

namespace folders = talix::knowledge::folders;
using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = input.find('\n', start);
        lines.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const std::size_t half = lines.size() / 2;
    const std::vector<std::string> given(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(half));
    const auto checked = folders::check_exclude_patterns(given);
    std::vector<std::string> patterns;
    if (checked) {
        patterns = *checked;
        check(patterns.size() <= folders::EXCLUDE_PATTERN_LIMIT, "at most the pattern limit is kept");
        for (const std::string& pattern : patterns) {
            check(!pattern.empty() && pattern.size() <= folders::EXCLUDE_PATTERN_BYTES, "a kept pattern is in bounds");
            check(pattern.front() != '/', "a kept pattern is relative");
        }
    }
    for (std::size_t i = half; i < lines.size(); ++i) {
        const std::string& path = lines[i];
        if (path.size() > 4096) continue;
        (void)folders::matches_exclude(patterns, path, false);
        (void)folders::matches_exclude(patterns, path, true);
        check(folders::glob_match("**", path), "** matches every path");
        if (path.find('/') == std::string::npos) check(folders::glob_match("*", path), "* matches every name");
        if (path.starts_with('.')) check(!folders::walk_takes(patterns, path, false), "a hidden name is left out");
    }
    return 0;
}
