// The journal file of a project in the agents' workspace folder
// (~/TALIX OS/Projects/<folder>/JOURNAL.md): finding it, appending one
// anchored entry and blanking one. The rewrite goes through a private
// temporary file renamed over the journal, so a reader (or a crash) sees the
// old or the new file, never a mix. Any thread: an append and a redaction of
// one journal each hold that journal's lock for their whole write, so a
// redaction never renames over an entry appended after it read the file.
// The lock is a leaf: nothing else is taken while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::workspace {

inline constexpr std::string_view PROJECT_NOT_FOUND =
    "project_not_found: the project has no folder in ~/TALIX OS/Projects; call project_create with its name to make "
    "one";
// A journal larger than this is treated as one that cannot be read.
inline constexpr std::uint64_t MAX_JOURNAL_BYTES = 64ull * 1024 * 1024;

inline constexpr std::string_view JOURNAL_HEADER = "# Journal\n\n";
// An author label longer than this (in characters) gives the fallback author.
inline constexpr std::size_t MAX_JOURNAL_AUTHOR_CHARS = 80;

// 1 to 120 Unicode scalar values, not starting with "." or "_", without
// control characters, "/" or "\".
[[nodiscard]] bool is_valid_project_folder_name(std::string_view name);

// <home>/TALIX OS/Projects/<folder>/JOURNAL.md. The folder must be a valid
// name and a real directory (a link to one does not count), else
// PROJECT_NOT_FOUND; an existing journal that is not a regular file fails
// with "<path> is not a regular file". A missing journal is not an error.
[[nodiscard]] Result<std::filesystem::path> journal_path(const std::filesystem::path& home,
                                                         std::string_view project_folder);

// The journal text with the entry anchored "<!-- talix:<entry_key> -->"
// blanked: everything up to and including the anchor's line, an empty line,
// the trimmed replacement and a line break, then, when another entry
// follows, an empty line and the rest from its anchor. None when the anchor,
// or a line break after it, is missing. Pure.
[[nodiscard]] std::optional<std::string> blanked_journal_text(std::string_view text, std::string_view entry_key,
                                                              std::string_view replacement);

// The heading of an entry: the first ten characters of `time` (RFC 3339, so
// the date), ", " and the trimmed author label, or `fallback_author` when the
// label is empty, longer than 80 characters or holds a control character;
// control characters become spaces and "<!--" becomes "<\!--". Pure.
[[nodiscard]] std::string journal_heading(std::string_view time, std::string_view author_label,
                                          std::string_view fallback_author);

// The bytes one append writes after `separator`: the marker line of `key`
// (control characters and every "-->" removed), the heading line, an empty
// line and the body (trailing white space removed, markdown structure
// escaped, "<!--" written "<\!--") with a newline. Pure.
[[nodiscard]] std::string journal_entry_text(std::string_view key, std::string_view heading, std::string_view text);

// Appends one entry anchored "<!-- talix:<key> -->" to the project's
// journal, creating the file (with the "# Journal" header) when missing; one
// empty line separates it from what is there. A link at the journal's name,
// a file with another hard link, or a journal that would grow past
// MAX_JOURNAL_BYTES (which a redaction could no longer read) is refused.
[[nodiscard]] Result<void> append_journal_entry(const std::filesystem::path& home, std::string_view project_folder,
                                                std::string_view key, std::string_view time,
                                                std::string_view author_label, std::string_view fallback_author,
                                                std::string_view text);

// Replaces the text of the entry anchored "<!-- talix:<entry_key> -->"
// (from the line after the anchor to the next "<!-- talix:" or the end) by
// an empty line and the trimmed `replacement`. True when the journal was
// rewritten; false when it cannot be read or the anchor (with a line break
// after it) is missing. A journal that is not a regular file or has another
// hard link is refused. Folders are walked without following links, and the
// file is read from the same descriptor whose type and links were checked.
[[nodiscard]] Result<bool> redact_journal_entry(const std::filesystem::path& home, std::string_view project_folder,
                                                std::string_view entry_key, std::string_view replacement);

}  // namespace talix::workspace
