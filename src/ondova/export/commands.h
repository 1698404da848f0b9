// The phone link's export commands: the agent context export, its status and
// the member export selection, each beginning with the workspace prologue.
// The phone link's command table runs the export in a lane of its own, so two
// exports never write the folder at once. Any thread.
#pragma once

#include "base/result.h"
#include "ondova/export/export.h"
#include "ondova/export/selection.h"
#include "ondova/sync/replies.h"

namespace talix::ondova::communications {

[[nodiscard]] Result<OndovaExportStatus> export_ondova_agent_context_folders();
[[nodiscard]] Result<OndovaExportStatus> read_ondova_export_status();
// The stored selection, or the unscoped default.
[[nodiscard]] Result<OndovaMemberExportSelection> read_ondova_member_export_selection();

}  // namespace talix::ondova::communications
