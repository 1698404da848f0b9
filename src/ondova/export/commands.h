// The phone link's export commands: the agent context export, its status and
// the member export selection, with the workspace prologue each begins with,
// and their command table. The export runs in the "ondova-export" lane, so two
// exports never write the folder at once; the two reads run on the blocking
// pool. Any thread.
#pragma once

#include "base/result.h"
#include "dispatcher/command.h"
#include "ondova/export/export.h"
#include "ondova/export/selection.h"

namespace talix::ondova::communications {

// The lane of the export folder: one export at a time, in the order asked.
inline constexpr std::string_view EXPORT_LANE = "ondova-export";

[[nodiscard]] Result<OndovaExportStatus> export_ondova_agent_context_folders();
[[nodiscard]] Result<OndovaExportStatus> read_ondova_export_status();
// The stored selection, or the unscoped default.
[[nodiscard]] Result<OndovaMemberExportSelection> read_ondova_member_export_selection();

dispatcher::CommandTable export_command_table();

}  // namespace talix::ondova::communications
