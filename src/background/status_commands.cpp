#include "background/status_commands.h"

#include <mutex>

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "background/tray.h"
#include "common/ids.h"
#include "crypto/sha256.h"
#include "dispatcher/record_codec.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::background {

const dispatcher::RecordTable& record_table(const UpdateBackgroundCompanionSettingsInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using I = UpdateBackgroundCompanionSettingsInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&I::close_to_tray>("closeToTray", Presence::required),
        field<&I::launch_at_login>("launchAtLogin", Presence::required),
        field<&I::notifications_enabled>("notificationsEnabled", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"UpdateBackgroundCompanionSettingsInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, UpdateBackgroundCompanionSettingsInput& out) {
    out = dispatcher::read_or_throw<UpdateBackgroundCompanionSettingsInput>(value);
}

namespace {

std::mutex g_launch_mutex;
LaunchAtLoginService g_launch_at_login;

// What the status document shows of the signed-in account's phone link.
struct AccountFacts {
    storage::ContinuityFacts facts;
    std::optional<storage::BackgroundActivityRecord> activity;
};

AccountFacts read_account_facts(BackgroundCompanionState& state) {
    auto transition = accounts::authority::transition();
    if (!transition) return {};
    auto db = workspace::open_database(state.workspace_root);
    if (!db) return {};
    auto account = accounts::authority::current(*db);
    if (!account || !*account) return {};
    AccountFacts out;
    out.facts = storage::continuity_facts(*db, (*account)->owner_account_ref);
    auto activity = storage::load_account_activity(*db, (*account)->owner_account_ref, state.device_id);
    // An unreadable activity row drops the facts with it.
    if (!activity) return {};
    out.activity = std::move(*activity);
    return out;
}

json::Ordered optional_text(const std::optional<std::string>& text) {
    return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

std::string_view process_mode(const RuntimeRecord& record) {
    if (!record.settings.close_to_tray) return "foreground-only";
    return record.window_visible ? "foreground-companion" : "background-companion";
}

// Puts the autostart entry into the state it had; errors are ignored.
void restore_launch_at_login(const LaunchAtLoginService& launch, bool registered) {
    if (registered)
        (void)launch.enable();
    else
        (void)launch.disable();
}

Result<json::Ordered> read_status_command(BackgroundCompanionState& state) {
    return build_status(state, registered_launch_at_login());
}

Result<json::Ordered> update_settings_command(const UpdateBackgroundCompanionSettingsInput& input,
                                              BackgroundCompanionState& state) {
    return update_background_companion_settings(state, registered_launch_at_login(), input);
}

}  // namespace

void register_launch_at_login(LaunchAtLoginService service) {
    std::lock_guard lock(g_launch_mutex);
    g_launch_at_login = std::move(service);
}

LaunchAtLoginService registered_launch_at_login() {
    std::lock_guard lock(g_launch_mutex);
    LaunchAtLoginService service = g_launch_at_login;
    if (!service.is_enabled) service.is_enabled = []() -> Result<bool> { return fail("Launch at login is not available."); };
    if (!service.enable) service.enable = []() -> Result<void> { return fail("Launch at login is not available."); };
    if (!service.disable) service.disable = []() -> Result<void> { return fail("Launch at login is not available."); };
    return service;
}

std::string device_scope(std::string_view device_id) {
    return "this-installation-" + crypto::sha256_hex(device_id).substr(0, 12);
}

Result<json::Ordered> build_status(BackgroundCompanionState& state, const LaunchAtLoginService& launch) {
    const storage::BackgroundSettingsRecord settings = TRY(state.settings());
    const AccountFacts account = read_account_facts(state);
    const Result<bool> registered = launch.is_enabled();
    const RuntimeRecord record =
        TRY(state.runtime.with_locked(RUNTIME_UNAVAILABLE, [](RuntimeRecord& r) { return r; }));

    json::Ordered launch_enabled = nullptr;
    std::string_view launch_state = "unavailable";
    if (registered) {
        launch_enabled = *registered;
        if (*registered)
            launch_state = settings.launch_at_login_desired ? "enabled" : "enabled-outside-talix";
        else
            launch_state = settings.launch_at_login_desired ? "registration-missing" : "disabled";
    }
    const auto& activity = account.activity;
    std::string updated_at = settings.updated_at;
    if (activity && activity->updated_at > updated_at) updated_at = activity->updated_at;
    const std::optional<std::string> last_error =
        activity && activity->last_error ? activity->last_error : settings.last_error;

    json::Ordered doc = json::Ordered::object();
    doc["installedRuntime"] = true;
    doc["deviceScope"] = device_scope(state.device_id);
    doc["closeToTray"] = settings.close_to_tray;
    doc["launchAtLoginDesired"] = settings.launch_at_login_desired;
    doc["launchAtLoginEnabled"] = launch_enabled;
    doc["launchAtLoginState"] = std::string(launch_state);
    doc["notificationsEnabled"] = settings.notifications_enabled;
    doc["windowVisible"] = record.window_visible;
    doc["processMode"] = std::string(process_mode(record));
    doc["trayStatus"] = tray_status_text(record, account.facts.trusted_device_count);
    doc["listenerStatus"] = record.listener_status;
    doc["listenerDetail"] = record.listener_detail;
    doc["trustedDeviceCount"] = account.facts.trusted_device_count;
    doc["pendingOutboundCount"] = account.facts.pending_outbound_count;
    doc["lastContinuityEventAt"] = optional_text(account.facts.last_continuity_event_at);
    doc["lastContinuitySignalAt"] = optional_text(activity ? activity->last_continuity_signal_at : std::nullopt);
    doc["lastNotificationAt"] = optional_text(activity ? activity->last_notification_at : std::nullopt);
    doc["startCount"] = settings.start_count;
    doc["startedInBackground"] = record.started_in_background;
    doc["lastError"] = optional_text(last_error);
    doc["updatedAt"] = updated_at;
    return doc;
}

Result<json::Ordered> update_background_companion_settings(BackgroundCompanionState& state,
                                                           const LaunchAtLoginService& launch,
                                                           const UpdateBackgroundCompanionSettingsInput& input) {
    storage::BackgroundSettingsRecord settings = TRY(state.settings());
    const Result<bool> registered = launch.is_enabled();
    if (!registered || *registered != input.launch_at_login) {
        if (input.launch_at_login) {
            if (!launch.enable()) return fail(std::string(LAUNCH_ENABLE_FAILED));
        } else if (!launch.disable()) {
            return fail(std::string(LAUNCH_DISABLE_FAILED));
        }
    }
    settings.close_to_tray = input.close_to_tray;
    settings.launch_at_login_desired = input.launch_at_login;
    settings.notifications_enabled = input.notifications_enabled;
    settings.last_error.reset();
    settings.updated_at = now_rfc3339();

    auto saved = [&]() -> Result<void> {
        auto db = TRY(workspace::open_database(state.workspace_root));
        return storage::save_settings(db, settings);
    }();
    if (!saved) {
        if (registered) restore_launch_at_login(launch, *registered);
        return fail(std::move(saved).error());
    }
    TRY(state.runtime.with_locked(RUNTIME_UNAVAILABLE, [&](RuntimeRecord& r) { r.settings = settings; }));
    if (input.close_to_tray) ensure_continuity_listener(state);
    refresh_tray(state);
    return build_status(state, launch);
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::state;
    dispatcher::CommandTable table;
    table.push_back(command<&read_status_command>("read_background_companion_status", on_blocking_pool,
                                                  state<BackgroundCompanionState>("state")));
    table.push_back(command<&update_settings_command>(
        "update_background_companion_settings", on_lane(dispatcher::lanes::COMPANION),
        arg<UpdateBackgroundCompanionSettingsInput>("input"), state<BackgroundCompanionState>("state")));
    return table;
}

}  // namespace talix::background
