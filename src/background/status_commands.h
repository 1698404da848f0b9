// The companion's status document and its settings command
// (read_background_companion_status, update_background_companion_settings):
// the settings in force, launch at login as the desktop's autostart entry
// shows it, the window and listener facts, the tray line and the signed-in
// account's phone link counts. The settings command runs on the "companion"
// lane (it may start the continuity listener, which binds and proves its
// transports), the status read on the blocking pool.
#pragma once

#include <functional>

#include "background/companion_state.h"
#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"

namespace talix::background {

inline constexpr std::string_view LAUNCH_ENABLE_FAILED = "Windows login launch could not be enabled.";
inline constexpr std::string_view LAUNCH_DISABLE_FAILED = "Windows login launch could not be disabled.";

// The desktop's launch-at-login entry as the shell registers it at start
// (an XDG autostart entry that starts the program with "--background").
struct LaunchAtLoginService {
    std::function<Result<bool>()> is_enabled;
    std::function<Result<void>()> enable;
    std::function<Result<void>()> disable;
};
// Replaces the registered service; until one is registered the entry's
// state is unknown and changing it fails. Any thread.
void register_launch_at_login(LaunchAtLoginService service);
[[nodiscard]] LaunchAtLoginService registered_launch_at_login();

// The argument of update_background_companion_settings: three required
// booleans; other keys are ignored.
struct UpdateBackgroundCompanionSettingsInput {
    bool close_to_tray = false;
    bool launch_at_login = false;
    bool notifications_enabled = false;
};
const dispatcher::RecordTable& record_table(const UpdateBackgroundCompanionSettingsInput*);
void from_json(const json::Value& value, UpdateBackgroundCompanionSettingsInput& out);

// "this-installation-" + the first 12 hex digits of SHA-256(device id).
[[nodiscard]] std::string device_scope(std::string_view device_id);

[[nodiscard]] Result<json::Ordered> build_status(BackgroundCompanionState& state,
                                                 const LaunchAtLoginService& launch);

[[nodiscard]] Result<json::Ordered> update_background_companion_settings(
    BackgroundCompanionState& state, const LaunchAtLoginService& launch,
    const UpdateBackgroundCompanionSettingsInput& input);

// The two commands.
[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::background
