#include "background/tray.h"

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "dispatcher/app_handle.h"
#include "scheduler/worker.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::background {

Result<storage::BackgroundSettingsRecord> BackgroundCompanionState::settings() {
    return runtime.with_locked(RUNTIME_UNAVAILABLE, [](RuntimeRecord& r) { return r.settings; });
}

Result<void> BackgroundCompanionState::install_tray(std::unique_ptr<TraySurface> surface) {
    return tray.with_locked(TRAY_UNAVAILABLE, [&](std::unique_ptr<TraySurface>& slot) {
        if (!slot) slot = std::move(surface);
    });
}

namespace {

std::string mode_text(const RuntimeRecord& record) {
    if (!record.settings.close_to_tray) return "foreground only";
    return record.window_visible ? "foreground companion" : "background companion";
}

std::string phones_text(std::int64_t count) {
    if (count == 0) return "no trusted devices";
    if (count == 1) return "1 trusted device";
    return fmt::format("{} trusted devices", count);
}

}  // namespace

std::string tray_status_text(const RuntimeRecord& record, std::int64_t trusted_phones,
                             std::string_view scheduler_summary) {
    return fmt::format("{} | continuity {} | {} | {}", mode_text(record), record.listener_status,
                       phones_text(trusted_phones), scheduler_summary);
}

std::string tray_status_text(const RuntimeRecord& record, std::int64_t trusted_phones) {
    return tray_status_text(record, trusted_phones, scheduler::worker::tray_summary());
}

std::int64_t trusted_phone_count(const BackgroundCompanionState& state) {
    auto db = workspace::open_database(state.workspace_root);
    if (!db) return 0;
    auto account = accounts::authority::current(*db);
    if (!account || !*account) return 0;
    return storage::trusted_device_count(*db, (*account)->owner_account_ref);
}

void refresh_tray(BackgroundCompanionState& state) {
    auto record = state.runtime.with_locked(RUNTIME_UNAVAILABLE, [](RuntimeRecord& r) { return r; });
    if (!record) return;
    const std::string line = tray_status_text(*record, trusted_phone_count(state));
    const bool hide_enabled = record->window_visible && record->settings.close_to_tray;
    (void)state.tray.with_locked(TRAY_UNAVAILABLE, [&](std::unique_ptr<TraySurface>& surface) {
        if (!surface) return;
        surface->set_status_text("Status: " + line);
        surface->set_hide_enabled(hide_enabled);
        surface->set_tooltip("TALIX OS | " + line);
    });
}

void set_window_visibility(BackgroundCompanionState& state, bool visible) {
    (void)state.runtime.with_locked(RUNTIME_UNAVAILABLE, [&](RuntimeRecord& r) { r.window_visible = visible; });
}

void set_listener_state(BackgroundCompanionState& state, std::string_view status, std::string_view detail) {
    (void)state.runtime.with_locked(RUNTIME_UNAVAILABLE, [&](RuntimeRecord& r) {
        r.listener_status = std::string(status);
        r.listener_detail = std::string(detail);
    });
}

void hide_window(dispatcher::AppHandle& app, BackgroundCompanionState& state) {
    if (auto window = app.window("main")) (void)window->hide();
    set_window_visibility(state, false);
    refresh_tray(state);
}

void show_window(dispatcher::AppHandle& app, BackgroundCompanionState& state) {
    if (auto window = app.window("main")) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
    }
    set_window_visibility(state, true);
    refresh_tray(state);
}

}  // namespace talix::background
