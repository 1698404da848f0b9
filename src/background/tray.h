// The tray's status line and the companion's window and listener facts.
// refresh_tray is called by the scheduler worker's 5 s tick, the listener
// start, the window operations, the settings command and accepted phone
// events; it follows the lock order of companion_state.h. Any thread, except
// the window operations, which post to the main thread through the window
// handle and so may be called from any thread too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "background/companion_state.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::background {

// "<mode> | continuity <status> | <phones> | <scheduler>".
[[nodiscard]] std::string tray_status_text(const RuntimeRecord& record, std::int64_t trusted_phones,
                                           std::string_view scheduler_summary);
// The same with the scheduler's own summary.
[[nodiscard]] std::string tray_status_text(const RuntimeRecord& record, std::int64_t trusted_phones);

// The signed-in account's trusted phones; 0 on any failure or no account.
[[nodiscard]] std::int64_t trusted_phone_count(const BackgroundCompanionState& state);

// Recomputes the status line, the tooltip and the hide item's enabled flag.
void refresh_tray(BackgroundCompanionState& state);

// Skipped when the runtime lock is poisoned.
void set_window_visibility(BackgroundCompanionState& state, bool visible);
void set_listener_state(BackgroundCompanionState& state, std::string_view status, std::string_view detail);

// The window labelled "main": hide; show, unminimise and focus. Each then
// records the visibility and refreshes the tray. Window errors are ignored.
void hide_window(dispatcher::AppHandle& app, BackgroundCompanionState& state);
void show_window(dispatcher::AppHandle& app, BackgroundCompanionState& state);

}  // namespace talix::background
