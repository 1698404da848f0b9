// Turning the text of one Markdown note into its index entry, by plain text
// scans (no Markdown parser): title, tags, wiki links, attachments, front
// matter lines and project and agent references; the keys and paths that
// backlinks and the index compare; and the line-by-line redaction of Markdown.
// Note text is outside input: every scan is linear in the text apart from the
// duplicate checks against the list built so far. Pure; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "memory/notes.h"

namespace talix::memory::vault {

inline constexpr std::array<std::string_view, 3> PROJECT_PREFIXES = {"project:", "project=", "projects:"};
inline constexpr std::array<std::string_view, 3> AGENT_PREFIXES = {"agent:", "agent=", "agents:"};

// The entry of one note, with empty backlinks and updatedAt now.
[[nodiscard]] MemoryNote memory_note_from_content(std::string_view path, std::string_view relative_path,
                                                  std::string_view content, std::string_view source);

[[nodiscard]] std::string memory_note_title(std::string_view content, std::string_view relative_path);
[[nodiscard]] std::vector<std::string> extract_frontmatter_lines(std::string_view content);
[[nodiscard]] std::vector<std::string> extract_markdown_tags(std::string_view content);
[[nodiscard]] std::vector<std::string> extract_wiki_links(std::string_view content);
[[nodiscard]] std::vector<std::string> extract_attachments(std::string_view content);
[[nodiscard]] std::vector<std::string> extract_named_refs(std::string_view content,
                                                          const std::array<std::string_view, 3>& prefixes);

// Each line that carries a credential marker, a token prefix or a JWT shape
// becomes "[redacted]"; lines are joined with single line feeds.
[[nodiscard]] std::string sanitize_markdown(std::string_view text);

// The lines of a text: cut at each LF, a CR right before it dropped, the text
// after the last LF a line when not empty.
[[nodiscard]] std::vector<std::string_view> text_lines(std::string_view text);

// The last component of a "/"-separated path without the text from its last
// "." on (a leading "." is no extension); invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string file_stem_of(std::string_view path);

// ".md" and ".markdown" suffixes removed, fully lower-cased, every character
// that is no ASCII letter or digit a separator, pieces joined by one space.
[[nodiscard]] std::string normalize_memory_key(std::string_view text);
// The normalised path (workspace::normalize_memory_path) after the normalised root and "/", or the normalised
// path whole when it does not lie under the root.
[[nodiscard]] std::string relative_memory_path(std::string_view path, std::string_view root);

// Every note's backlinks recomputed: the relative paths of the other notes
// (by path) holding a link whose stem key equals the note's stem, title or
// path key. Each note's keys and each link's key are computed once.
void compute_memory_backlinks(std::vector<MemoryNote>& notes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string repair_utf8(std::string_view text);

}  // namespace talix::memory::vault
