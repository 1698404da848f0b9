// The agent context export: writes what the desktop holds of the phone link
// (sync state summary, domains, imported agents, node memory) as plain JSON,
// JSON lines and markdown under <workspace>/Ondova Sync, appends one line per
// export to its export-receipts.jsonl, and records each export as a row of the
// account's export receipts and as an action receipt. Files are written in
// place with the process's default permissions; texts and values that came
// from the phone pass the secret redaction before they are written. Runs on
// the caller's thread; nothing serialises two exports but the command lane.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/export/selection.h"
#include "ondova/sync/replies.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace {
struct AppState;
}

namespace talix::ondova::communications {

using identity::EXPORT_FOLDER_NAME;
inline constexpr std::string_view EXPORT_RECEIPTS_FILE = "export-receipts.jsonl";

using identity::OndovaExportReceipt;
using identity::OndovaExportStatus;

// A path as text for a reply: its bytes, with each byte that does not begin
// a well-formed UTF-8 sequence shown as U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// <root>/Ondova Sync
[[nodiscard]] std::filesystem::path export_root_of(const std::filesystem::path& workspace_root);

// The agents' folder names, in the agents' order: the slug (the name when the
// slug is blank) through stable_slug, "agent" when that is empty; a name
// already used in this export gets "-" and the id's slug, then "-2", "-3", ...
// until it is unused. Every name handed out is recorded.
[[nodiscard]] std::vector<std::string> agent_folder_names(const json::Value& agents);

// The text of memory/talix-node/summary.md.
[[nodiscard]] std::string talix_node_summary_markdown(const json::Value& node_memory);

// Writes the folder from `state` (its ondovaSync section) and records the
// export: the log line, the receipt row (needs a signed-in account) and the
// action receipt. A failure ends the export where it stands.
[[nodiscard]] Result<OndovaExportReceipt> export_ondova_context(storage::Connection& db,
                                                                const std::filesystem::path& workspace_root,
                                                                const workspace::AppState& state);

// Keeps only the selected agents, removes <export root>/agents (links inside
// it, and a link in its place, are removed as links, never followed), then
// exports.
[[nodiscard]] Result<OndovaExportReceipt> export_ondova_context_scoped(storage::Connection& db,
                                                                       const std::filesystem::path& workspace_root,
                                                                       workspace::AppState state,
                                                                       const OndovaMemberExportSelection& selection);

// Regular files under `path`, found without following any symbolic link (a
// link counts as no file), so a link back into the tree cannot recurse. 0
// when the path cannot be listed; unreadable entries are skipped.
[[nodiscard]] std::int64_t count_files_under(const std::filesystem::path& path);

// The latest recorded export of the signed-in account, none when there is
// none or nobody is signed in.
[[nodiscard]] Result<std::optional<OndovaExportReceipt>> latest_ondova_export_receipt(storage::Connection& db);

// The status of the export folder under `workspace_root`.
[[nodiscard]] Result<OndovaExportStatus> ondova_export_status(storage::Connection& db,
                                                              const std::filesystem::path& workspace_root);

}  // namespace talix::ondova::communications
