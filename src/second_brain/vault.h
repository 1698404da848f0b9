// The audit's read-only snapshot of the memory vault folder and the path and
// link toolkit the evaluation uses on it. A scan reads every Markdown note
// once, within fixed limits, and never follows a symbolic link. Pure apart
// from the scan's reads; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::second_brain::vault {

using Instant = std::chrono::system_clock::time_point;

inline constexpr std::size_t MAX_NOTE_BYTES = 524288;
inline constexpr std::size_t MAX_NOTES = 4000;
inline constexpr int MAX_DEPTH = 12;

struct EffectiveDate {
    std::optional<Instant> date;
    std::string label;  // "stated date" or "file modification time"
};

struct VaultFile {
    std::string path;  // relative, "/"-joined, letter case as on disk
    std::string content;
    std::uint64_t words = 0;
    std::optional<Instant> modified;

    // The first date a rubric date pattern states in the text, at noon UTC,
    // else the modification time.
    [[nodiscard]] EffectiveDate effective_date(const std::vector<std::string>& date_patterns) const;
};

struct VaultScan {
    std::string root;
    std::vector<VaultFile> files;  // ascending by normalised path
    bool truncated = false;

    // The first note whose normalised path equals the normalised query.
    [[nodiscard]] const VaultFile* get(std::string_view path) const;
    // The notes below `folder` (trailing "/" ignored), in files order.
    [[nodiscard]] std::vector<const VaultFile*> under(std::string_view folder) const;
};

// Reads the folder at `root` into a snapshot; fails only when it is not an
// existing folder.
[[nodiscard]] Result<VaultScan> scan_vault(std::string_view root);

// Trimmed, leading "./" and "/" removed, "\" as "/", lower-cased.
[[nodiscard]] std::string normalize(std::string_view path);
// Markdown link targets in text order, then wiki link targets.
[[nodiscard]] std::vector<std::string> markdown_links(std::string_view text);
[[nodiscard]] bool is_external(std::string_view target);
// The normalised vault path `target` names from the note at `from_path`;
// never climbs above the vault folder.
[[nodiscard]] std::string resolve_link(std::string_view from_path, std::string_view target);
// Maximal runs of characters that are not Unicode white space.
[[nodiscard]] std::uint64_t count_words(std::string_view text);

}  // namespace talix::second_brain::vault
