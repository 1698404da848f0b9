// The phone link's export commands: the agent context export, its status and
// the member export selection, and the link's readiness report, with the
// workspace prologue each begins with, and their command table. The export
// runs in the "ondova-export" lane, so two exports never write the folder at
// once; the reads run on the blocking pool. Any thread.
#pragma once

#include "base/result.h"
#include "dispatcher/command.h"
#include "ondova/export/export.h"
#include "ondova/export/selection.h"
#include "ondova/sync/replies.h"

namespace talix::ondova::communications {

// The lane of the export folder: one export at a time, in the order asked.
inline constexpr std::string_view EXPORT_LANE = "ondova-export";

[[nodiscard]] Result<OndovaExportStatus> export_ondova_agent_context_folders();
[[nodiscard]] Result<OndovaExportStatus> read_ondova_export_status();
// The stored selection, or the unscoped default.
[[nodiscard]] Result<OndovaMemberExportSelection> read_ondova_member_export_selection();

// What the phone link offers and where it stands: the contract, the thirteen
// commands, the listener (bound on first use), the session a QR would show,
// the folders and the link's status. It checks nothing beyond its own steps.
[[nodiscard]] Result<identity::OndovaSyncReadiness> read_ondova_sync_readiness();

dispatcher::CommandTable export_command_table();

}  // namespace talix::ondova::communications
