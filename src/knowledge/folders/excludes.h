// What of a knowledge folder is left out: hidden files and folders and the
// folders tools build or install into (left out by default, since they
// hold copies and generated text rather than what the user wrote), and the
// user's own exclusion patterns. Patterns are globs relative to the folder:
// "*" any run of characters but "/", "?" one character but "/", "**" any
// run including "/"; a pattern without "/" matches a name at any depth, one
// with "/" the path from the folder's top; a trailing "/" matches folders
// only. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::knowledge::folders {

inline constexpr std::size_t EXCLUDE_PATTERN_LIMIT = 64;
inline constexpr std::size_t EXCLUDE_PATTERN_BYTES = 256;

// The patterns as the user gave them, checked: at most
// EXCLUDE_PATTERN_LIMIT, each 1 to EXCLUDE_PATTERN_BYTES bytes of UTF-8
// without control characters, relative (no leading "/") and without a
// ".." part. Surrounding white space is trimmed and repeats dropped.
[[nodiscard]] Result<std::vector<std::string>> check_exclude_patterns(const std::vector<std::string>& patterns);

// Whether `name` (one path part) is left out whatever the user chose: a
// hidden name, or a build or dependency folder's name when `folder`.
[[nodiscard]] bool excluded_by_default(std::string_view name, bool folder);

// Whether the path relative to the folder (parts joined by "/") matches
// one of the checked patterns.
[[nodiscard]] bool matches_exclude(const std::vector<std::string>& patterns, std::string_view relative_path,
                                   bool folder);

// One glob against one text, in time bounded by their lengths' product.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace talix::knowledge::folders
