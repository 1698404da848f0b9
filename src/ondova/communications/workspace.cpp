#include "ondova/communications/workspace.h"

#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::communications {

Result<LinkWorkspace> open_link_workspace(workspace::WorkspaceUse use) {
    const std::filesystem::path first = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_for(first, use));
    std::filesystem::path root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    return LinkWorkspace{std::move(root), std::move(db)};
}

Result<workspace::AppState> rewrite_link_snapshots(LinkWorkspace& ws) {
    workspace::AppState state = TRY(workspace::load_state(ws.db, ws.root));
    TRY(workspace::write_snapshot_files(ws.root, state));
    return state;
}

}  // namespace talix::ondova::communications
