// A lossless scanner of the root table of a TOML text: for every key/value
// line before the first table header it records where the key, the value,
// the trailing comment and the line end lie, so a value can be replaced or a
// key added without touching any other byte. It understands exactly enough
// TOML to find where values end (strings of the four kinds, arrays and
// inline tables over several lines, comments), so a "[x]" line inside a
// multi-line string or array never counts as a header. Validation is the
// TOML parser's job: the scanner runs on text that parser accepted, and on
// anything else it either fails or describes some split of the bytes, never
// reading past the end. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::runtime_permissions {

// Nesting of arrays and inline tables the scanner follows; deeper is refused.
inline constexpr std::size_t MAX_TOML_NESTING = 128;

struct TomlRootEntry {
    std::vector<std::string> key;  // the dotted key's parts, unquoted and unescaped
    std::size_t line_begin = 0;
    std::size_t key_begin = 0, key_end = 0;
    std::size_t value_begin = 0, value_end = 0;
    std::size_t comment_begin = 0, comment_end = 0;  // equal when there is no comment
    std::size_t line_end = 0;                        // one past the line end ("\n" or "\r\n"), or the text's end
    std::string_view line_ending;                    // "\n", "\r\n" or "" at the end of the text
};

struct TomlRoot {
    std::vector<TomlRootEntry> entries;
    // Where the root table ends: the start of the first header line, or the
    // text's size.
    std::size_t root_end = 0;
};

[[nodiscard]] Result<TomlRoot> scan_toml_root(std::string_view text);

// The root entry whose key is the single part `key`, or null.
const TomlRootEntry* find_root_key(const TomlRoot& root, std::string_view key);

// `value` as a TOML basic string: quotes, backslashes and control characters
// escaped.
std::string toml_basic_string(std::string_view value);

}  // namespace talix::runtime_permissions
