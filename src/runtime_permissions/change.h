// The change an agent asks for in a coding-agent tool's permission settings:
// the record, the normalisation of a runtime name, the decode of the change
// object and the check of its values that runs before any file is read.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::runtime_permissions {

inline constexpr std::string_view CLAUDE_CODE = "claude_code";
inline constexpr std::string_view CODEX = "codex";

struct ClaudeCodeChange {
    std::optional<std::string> default_mode;
    std::optional<std::vector<std::string>> allow;
    std::optional<std::vector<std::string>> ask;
    std::optional<std::vector<std::string>> deny;
    std::optional<bool> skip_dangerous_mode_permission_prompt;
};

struct CodexChange {
    std::optional<std::string> approval_policy;
    std::optional<std::string> sandbox_mode;
    std::optional<std::string> approvals_reviewer;
};

// Tagged by "runtime": "claude_code" or "codex".
using RuntimePermissionChange = std::variant<ClaudeCodeChange, CodexChange>;

// "claude_code" or "codex" for a change.
std::string_view change_runtime(const RuntimePermissionChange& change);

// Trims, lower-cases A-Z and turns spaces into "_": "codex" and "codex_cli"
// give "codex", "claude" and "claude_code" give "claude_code"; anything else
// gives none.
std::optional<std::string> normalize_runtime(std::string_view name);

// Decodes a change object whose "runtime" key holds the tag. Keys of the
// other variant and unknown keys are ignored; a null field counts as absent;
// a field of the wrong type fails with the decoder's message (which names
// the field and the expected type, never the value).
[[nodiscard]] Result<RuntimePermissionChange> decode_change(const json::Value& object);

// The change as a JSON object: "runtime" and every field of its variant, an
// absent one as null (keys in byte order).
json::Value change_json(const RuntimePermissionChange& change);

// The checks of the accepted values, in the order they run; the first
// refusal's sentence ("The Codex permission change was empty.", "Codex
// sandbox mode \"x\" is not supported.", ...), none when the change passes.
std::optional<std::string> check_change_values(const RuntimePermissionChange& change);

// A value as refusal sentences show it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted_value(std::string_view value);

}  // namespace talix::runtime_permissions
