// Claude Code's user settings file (settings.json): the strict load with its
// type checks, the seven-key permission view, the read record, applying a
// change to the document and encoding it back. Pure apart from the file
// reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "runtime_permissions/change.h"
#include "runtime_permissions/config_file.h"

namespace talix::runtime_permissions {

struct LoadedClaude {
    std::optional<std::string> bytes;  // none: there was no file
    json::Value root = json::Value::object();
};

// Parses and checks settings bytes (the part of load_claude after the read).
[[nodiscard]] Result<json::Value> parse_claude(std::string_view bytes);

[[nodiscard]] Result<LoadedClaude> load_claude(const std::filesystem::path& path);

// allow, ask, defaultMode, deny, disableAutoMode,
// disableBypassPermissionsMode, skipDangerousModePermissionPrompt.
json::Value claude_settings(const json::Value& root);

RuntimePermissionRead read_claude(const std::filesystem::path& path);

// Sets the change's fields in the document, inserting an empty
// "permissions" object when there is none.
void apply_claude_change(json::Value& root, const ClaudeCodeChange& change);

// Two-space indent, keys in byte order at every level; CR LF when the file
// before held CR LF, and one final line end.
[[nodiscard]] Result<std::string> encode_claude(const json::Value& root, const std::optional<std::string>& before);

}  // namespace talix::runtime_permissions
