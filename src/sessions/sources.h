// The registry of transcript source roots: the four runtimes and their
// layouts, the roots agents may attach, attach and detach (with Claude
// Code's retention protection), the automatic attach and the check that a
// transcript lies in an attached root. No lock of its own beyond the
// migration's; any thread, on the caller's connection.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::sessions {

inline constexpr std::array<std::string_view, 4> RUNTIMES = {"claude", "codex", "grok", "cursor"};
inline constexpr std::string_view UNKNOWN_RUNTIME = "unknown runtime";
inline constexpr std::string_view OUTSIDE_SOURCE =
    "transcript is outside an attached source or has unsupported layout";
inline constexpr std::string_view CURSOR_CHATS_UNSUPPORTED =
    "Cursor chats store.db is unsupported; attach agent-transcripts JSONL instead";
inline constexpr std::string_view CLAUDE_NOTICE =
    "Claude transcript cleanup protected at 36500 days; previous setting restored on detach.";
inline constexpr std::string_view OTHER_NOTICE = "No verified retention setting changed.";

[[nodiscard]] bool is_runtime(std::string_view word);
[[nodiscard]] std::optional<std::filesystem::path> known_root(const std::filesystem::path& home,
                                                              std::string_view runtime);
[[nodiscard]] Result<std::string> session_default_root(std::string_view runtime);
[[nodiscard]] Result<std::filesystem::path> agent_root(const std::filesystem::path& home, std::string_view runtime,
                                                       const std::optional<std::filesystem::path>& requested);

// Whether `root` is a leading part of `path`, whole component by component.
[[nodiscard]] bool has_component_prefix(const std::filesystem::path& root, const std::filesystem::path& path);
// The text forms of a UUID: hyphenated, 32 digits, braced, urn:uuid:.
[[nodiscard]] bool is_uuid_text(std::string_view text);
[[nodiscard]] bool valid_layout(std::string_view runtime, const std::filesystem::path& root,
                                const std::filesystem::path& file);
// The same check on what lies below the root: the file's components after
// the root's, those that are not valid UTF-8 left out.
[[nodiscard]] bool valid_layout_below(std::string_view runtime, std::span<const std::string_view> rest);
// A path's components as the two checks above compare them (a root
// directory is one), the empty ones left out.
[[nodiscard]] std::vector<std::string> path_components(const std::filesystem::path& path);

[[nodiscard]] Result<std::string> source_root_for(storage::Connection& db, std::string_view runtime,
                                                  const std::filesystem::path& file);
[[nodiscard]] Result<json::Value> attach(storage::Connection& db, std::string_view runtime,
                                         const std::filesystem::path& root, std::string_view attached_by);
[[nodiscard]] Result<json::Value> detach(storage::Connection& db, std::string_view runtime,
                                         const std::filesystem::path& root);
[[nodiscard]] Result<json::Value> sources(storage::Connection& db);

}  // namespace talix::sessions
