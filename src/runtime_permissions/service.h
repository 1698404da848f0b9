// The runtime permission service: which settings file belongs to a runtime,
// the checked, locked and verified write of one change, and the audit record
// of each request. It keeps no state of its own beyond the process-wide
// write lock of config_file.h. Any thread may call it; write_core blocks on
// that lock and on file I/O outside the workspace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runtime_permissions/change.h"
#include "runtime_permissions/config_file.h"

namespace talix::runtime_permissions {

struct RuntimePermissionTarget {
    std::string runtime;  // normalised, or the caller's text trimmed
    std::filesystem::path path;  // empty when none could be resolved
};

enum class RuntimePermissionWriteStatus { verified, failed, unavailable };
std::string_view status_text(RuntimePermissionWriteStatus status);

struct RuntimePermissionWrite {
    std::string runtime;
    RuntimePermissionWriteStatus status = RuntimePermissionWriteStatus::failed;
    json::Value requested;
    std::optional<json::Value> readback;
    bool matches = false;
    std::string detail;
    std::optional<std::filesystem::path> audit_path;
};

enum class CodexLiveControlOutcome {
    applied_and_verified,
    not_attempted_no_handle,
    not_attempted_no_transport,
    failed,
    unavailable,
};
std::string_view outcome_text(CodexLiveControlOutcome outcome);

struct CodexLiveControlAudit {
    std::optional<std::string> thread_id;
    CodexLiveControlOutcome outcome = CodexLiveControlOutcome::failed;
    std::optional<json::Value> requested;
    std::optional<json::Value> readback;
    bool matches = false;
    std::string detail;
};
json::Ordered live_control_json(const CodexLiveControlAudit& audit);

inline constexpr std::string_view VERIFIED_SENTENCE =
    "The runtime configuration was written, read back, and matched the request.";
inline constexpr std::string_view NO_WRITER_SENTENCE =
    "This runtime exposes no permission writer implemented by TALIX OS.";
inline constexpr std::string_view NO_WHO_SENTENCE = "The permission change did not identify who asked for it.";

// The file of a runtime: $CODEX_HOME/config.toml or ~/.codex/config.toml,
// $CLAUDE_CONFIG_DIR/settings.json or ~/.claude/settings.json. A variable
// that is set but empty is not a folder: the directory is then unresolved,
// never relative to the working folder.
RuntimePermissionRead user_target(std::string_view runtime);

// Checks the change, writes it under the write lock and verifies it by
// read-back. Never fails: every outcome is in the record.
RuntimePermissionWrite write_core(std::string_view who_asked, const RuntimePermissionTarget& target,
                                  const RuntimePermissionChange& change);

// Fills readback, matches, status and detail from a read-back.
void finish_write(RuntimePermissionWrite& write, const RuntimePermissionRead& read, const json::Value& expected);

// Writes the audit record (a new UUID-named 0600 file in `audit_folder`,
// fsynced with its folder) and returns `write` with auditPath set, or with
// status failed and the reason appended when it could not be persisted.
RuntimePermissionWrite audit_result(const std::filesystem::path& audit_folder, std::string_view who_asked,
                                    const RuntimePermissionTarget& target, RuntimePermissionWrite write,
                                    const std::optional<CodexLiveControlAudit>& codex_live_control);

// The write record's fields in order, as the command answers them.
json::Ordered write_json(const RuntimePermissionWrite& write);

}  // namespace talix::runtime_permissions
