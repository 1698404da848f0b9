// Names of brain files and folders: slugs that any file system accepts, the
// account's folder name, a record's file name and an imported wiki source's
// folder path. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/types/record.h"

namespace talix::memory::brain_files {

// Trimmed; ASCII letters lower-cased; runs of anything but a-z and 0-9
// become one "-"; stops once 64 or more characters are reached (so 65 when
// a hyphen and a character were added together); "-" stripped at both ends.
[[nodiscard]] std::string slug(std::string_view text);

// The reference's slug, or "account-" and 12 hex digits of its SHA-256.
[[nodiscard]] std::string account_segment(std::string_view account_ref);

// "<slug of the stem>.md" for a record that is not a wiki source.
[[nodiscard]] Result<std::string> brain_file_name(const types::MemoryRecord& record);

// The folders and file of an imported source's path (from its title).
struct WikiSourcePath {
    std::vector<std::string> folders;
    std::string file_name;
};
[[nodiscard]] Result<WikiSourcePath> wiki_source_file(std::string_view title);

}  // namespace talix::memory::brain_files
