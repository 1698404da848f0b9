// BackgroundCompanionState: the desktop companion's one managed state per
// process: the settings in force and the live facts (window visibility, the
// continuity listener's status), the installed tray and the quit flag.
//
// Lock order: `listener_lock` before the runtime lock; the runtime lock and
// the tray lock are never held together (refresh_tray copies the runtime
// record, releases it, reads the database and only then takes the tray
// lock). The account transition lock is never held with any of these. Each
// lock is held only to copy or replace its value. Any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "background/storage.h"
#include "base/poisonable_mutex.h"

namespace talix::background {

inline constexpr std::string_view RUNTIME_UNAVAILABLE = "Desktop companion runtime state is unavailable.";
inline constexpr std::string_view TRAY_UNAVAILABLE = "Desktop companion tray state is unavailable.";
inline constexpr std::string_view LISTENER_COORDINATION_UNAVAILABLE = "Continuity listener coordination is unavailable.";

inline constexpr std::string_view LISTENER_INACTIVE_DETAIL =
    "Continuity starts when background companion mode or Sync is enabled.";
inline constexpr std::string_view LISTENER_READY_DETAIL =
    "Authenticated continuity transport is ready for trusted devices.";
inline constexpr std::string_view LISTENER_ACCEPTED_DETAIL =
    "Authenticated continuity transport accepted a trusted inbound event.";
inline constexpr std::string_view LISTENER_ERROR_DETAIL = "Continuity could not start. Open Sync for repair details.";
inline constexpr std::string_view LISTENER_LOOPBACK_DETAIL =
    "Continuity is active on this computer only; configure an approved private HTTPS transport for phone access.";
inline constexpr std::string_view LISTENER_NO_TRANSPORT_DETAIL =
    "Continuity is listening, but no phone-ready private HTTPS transport is available.";

// The settings in force and the live companion facts.
struct RuntimeRecord {
    storage::BackgroundSettingsRecord settings;
    std::string listener_status = "inactive";  // "inactive", "ready", "local-only" or "error"
    std::string listener_detail = std::string(LISTENER_INACTIVE_DETAIL);
    bool window_visible = true;
    bool started_in_background = false;
};

// The installed tray: the status line, the tooltip and the "Hide to tray"
// item can be changed after it is built. Implementations post their changes
// to wherever the tray lives; errors are theirs to drop.
class TraySurface {
public:
    virtual ~TraySurface() = default;
    virtual void set_status_text(std::string_view text) = 0;
    virtual void set_hide_enabled(bool enabled) = 0;
    virtual void set_tooltip(std::string_view text) = 0;
};

struct BackgroundCompanionState {
    BackgroundCompanionState(std::filesystem::path root, std::string device, RuntimeRecord record)
        : workspace_root(std::move(root)), device_id(std::move(device)), runtime(std::move(record)) {}

    const std::filesystem::path workspace_root;
    const std::string device_id;
    Poisonable<RuntimeRecord> runtime;
    Poisonable<std::unique_ptr<TraySurface>> tray;
    // Serialises starts of the continuity listener; guards no data.
    PoisonableMutex listener_lock;
    std::atomic<bool> quit_requested{false};
    // Asks the application to end with the code through the shell's exit
    // sequence. Set once at start; the main thread calls it.
    std::function<void(int)> request_exit;

    // A copy of the settings in force, or RUNTIME_UNAVAILABLE.
    [[nodiscard]] Result<storage::BackgroundSettingsRecord> settings();
    // Stores the surface when none is stored (a second one is dropped), or
    // TRAY_UNAVAILABLE.
    [[nodiscard]] Result<void> install_tray(std::unique_ptr<TraySurface> surface);
};

}  // namespace talix::background
