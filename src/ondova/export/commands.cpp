#include "ondova/export/commands.h"

#include "common/ids.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::communications {

namespace fs = std::filesystem;

namespace {

struct Workspace {
    fs::path root;
    storage::Connection db;
};

// Resolve the root, initialise the workspace there, resolve it again and open
// its database; the first failure is the command's sentence.
Result<Workspace> open_workspace(workspace::WorkspaceUse use = workspace::WorkspaceUse::writing) {
    const fs::path first = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_for(first, use));
    fs::path root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    return Workspace{std::move(root), std::move(db)};
}

}  // namespace

Result<OndovaExportStatus> export_ondova_agent_context_folders() {
    auto ws = TRY(open_workspace());
    const workspace::AppState state = TRY(workspace::load_state(ws.db, ws.root));
    const auto selection = TRY(load_ondova_member_export_selection(ws.db));
    const OndovaExportReceipt receipt =
        selection ? TRY(export_ondova_context_scoped(ws.db, ws.root, state, *selection))
                  : TRY(export_ondova_context(ws.db, ws.root, state));
    const workspace::AppState after = TRY(workspace::load_state(ws.db, ws.root));
    TRY(workspace::write_snapshot_files(ws.root, after));

    OndovaExportStatus status;
    status.export_root = receipt.export_root;
    std::error_code ec;
    status.exists = fs::exists(fs::symlink_status(export_root_of(ws.root), ec)) && !ec;
    status.file_count = receipt.file_count;
    status.latest_receipt = receipt;
    status.redaction_policy = receipt.redaction_policy;
    status.updated_at = now_rfc3339();
    return status;
}

Result<OndovaExportStatus> read_ondova_export_status() {
    auto ws = TRY(open_workspace(workspace::WorkspaceUse::reading));
    // The state is read as the status always has been, so a workspace whose
    // state cannot be read reports that instead of a partial status.
    TRY(workspace::load_state(ws.db, ws.root));
    return ondova_export_status(ws.db, ws.root);
}

Result<OndovaMemberExportSelection> read_ondova_member_export_selection() {
    auto ws = TRY(open_workspace(workspace::WorkspaceUse::reading));
    auto selection = TRY(load_ondova_member_export_selection(ws.db));
    return selection.value_or(OndovaMemberExportSelection{});
}

}  // namespace talix::ondova::communications
