// Codex's user configuration file (config.toml): the load with its checks of
// the permission keys, the four-key permission view, the read record and the
// format-preserving edit of the root keys. The TOML parser validates and
// types the document; the edit itself works on the file's own bytes (through
// the root scanner), so comments, layout and every untouched value stay as
// they were. Pure apart from the file reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "runtime_permissions/change.h"
#include "runtime_permissions/config_file.h"
#include "runtime_permissions/toml_root.h"

namespace talix::runtime_permissions {

struct ParsedCodex {
    std::string text;
    TomlRoot root;
    // approvalPolicy, approvalsReviewer, defaultPermissions, sandboxMode.
    json::Value view;
    bool has_default_permissions = false;
};

struct LoadedCodex {
    std::optional<std::string> bytes;  // none: there was no file
    ParsedCodex document;
};

// Checks and views config.toml text (the part of load_codex after the read).
[[nodiscard]] Result<ParsedCodex> parse_codex(std::string_view bytes);

[[nodiscard]] Result<LoadedCodex> load_codex(const std::filesystem::path& path);

RuntimePermissionRead read_codex(const std::filesystem::path& path);

// The document's text with the change's keys set as basic strings: an
// existing root key's value replaced in place, a missing one added after the
// last root key/value line. The result is parsed again and must hold the
// same document but for the changed keys.
[[nodiscard]] Result<std::string> edit_codex(const ParsedCodex& document, const CodexChange& change);

}  // namespace talix::runtime_permissions
