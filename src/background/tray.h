// The tray's status line. The tray companion itself is not built yet:
// nothing registers its state, so the scheduler worker, which refreshes the
// tray after each tick when the state is registered, never calls the hook.
// Any thread.
#pragma once

namespace talix::background {

// The managed state of the tray companion.
struct BackgroundCompanionState {};

// Rebuilds the tray's status line and tooltip. An empty hook until the tray
// companion is built.
void refresh_tray(BackgroundCompanionState& state);

}  // namespace talix::background
