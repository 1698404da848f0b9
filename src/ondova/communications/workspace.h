// The workspace prologue every phone-link command begins with: resolve the
// workspace root, initialise the workspace there (its state is dropped),
// resolve the root again and open the shared database; and the snapshot
// rewrite after a change. The read commands take the link state from its
// own loader (ledger) rather than loading the whole application state around it: the same
// record, in a fraction of the time. Any thread; each call opens its own
// connection.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "ondova/sync/records.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::workspace {
struct AppState;
}

namespace talix::ondova::communications {

struct LinkWorkspace {
    std::filesystem::path root;
    storage::Connection db;
};

// The first failure among the four steps is the sentence.
// A command that only reads brings the workspace up without writing.
[[nodiscard]] Result<LinkWorkspace> open_link_workspace(workspace::WorkspaceUse use = workspace::WorkspaceUse::writing);

// Loads the state and writes the snapshot files from it, so they show the
// state after a change; the loaded state.
[[nodiscard]] Result<workspace::AppState> rewrite_link_snapshots(LinkWorkspace& ws);

}  // namespace talix::ondova::communications
