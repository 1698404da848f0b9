// Claude Code's transcript retention while a Claude root is attached: the
// attach raises "cleanupPeriodDays" in ~/.claude/settings.json to 36500 and
// keeps a record of the value before; the detach puts it back unless the
// user changed it meanwhile. Writes replace the file atomically and keep a
// one-time backup. No lock; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::sessions {

inline constexpr std::int64_t PROTECTED_RETENTION_DAYS = 36500;
inline constexpr std::string_view SETTINGS_NOT_OBJECT = "Claude settings must be an object";
inline constexpr std::string_view SETTINGS_SYMLINK = "Claude settings symlink requires owner review";
inline constexpr std::string_view HOME_UNAVAILABLE = "home unavailable";

// Raises the setting when it is not already an integer of at least 36500;
// returns the record {"fileExisted":…,"value":…} as compact JSON.
[[nodiscard]] Result<std::string> protect_claude_retention();

// Puts the recorded value back when the file still holds exactly the
// integer 36500; when that value is the only change since the attach, the
// file's bytes from before the attach (its backup) go back unchanged. A settings file the user deleted counts as changed by the
// user: nothing is written and the restore succeeds.
[[nodiscard]] Result<void> restore_claude_retention(std::string_view record);

// Replaces `path` by `value` (two-space indentation, sorted keys, no final
// line break) through an exclusive 0600 temporary file, flushed and renamed
// over it, keeping the file's mode; backs the old file up once beside it
// as <name>.json.bak.
[[nodiscard]] Result<void> atomic_json(const std::filesystem::path& path, const json::Value& value);
// The same replacement with the file's new bytes given as they are.
[[nodiscard]] Result<void> atomic_settings_bytes(const std::filesystem::path& path, std::string_view text);

// The settings reader shared by protection and restore: the object, or the
// read, parse or shape error.
[[nodiscard]] Result<json::Value> parse_claude_settings(std::string_view bytes);

}  // namespace talix::sessions
