#include "background/companion.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "background/companion_state.h"
#include "background/phone_notifications.h"
#include "background/storage.h"
#include "background/tray.h"
#include "background/tray_dbus.h"
#include "base/thread.h"
#include "common/ids.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/state_registry.h"
#include "ondova/listener/listener.h"
#include "ondova/outbound.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"
#include "vault/commands.h"
#include "workspace/database.h"

namespace talix::background {

namespace {

std::mutex g_app_mutex;
std::shared_ptr<dispatcher::AppHandle> g_app;
// Filled once the tray is installed; the phone events and interface events
// are dropped until then.
std::shared_ptr<BackgroundCompanionState> g_companion;
std::vector<std::string> g_arguments;

std::atomic<std::uint64_t> g_messages_updated_generation{0};
constexpr std::chrono::milliseconds MESSAGES_UPDATED_DEBOUNCE{250};
std::atomic<std::uint64_t> g_workspace_changed_generation{0};

constexpr std::string_view STATUS_ITEM = "talix-tray-status";
constexpr std::string_view SHOW_ITEM = "talix-tray-show";
constexpr std::string_view HIDE_ITEM = "talix-tray-hide";
constexpr std::string_view QUIT_ITEM = "talix-tray-quit";

// Where the interface events go. The handle is registered just before the
// start-up sequence runs, and the continuity listener (the only source of
// these events) starts from the companion, so no event precedes it.
std::shared_ptr<dispatcher::AppHandle> companion_app() {
    std::lock_guard lock(g_app_mutex);
    return g_app;
}

// The shell's exit through its normal quit, so the exit sequence runs and
// the exit code stays 0.
void quit_application(int) {
    if (GApplication* application = g_application_get_default()) g_application_quit(application);
}

void on_menu_event(const std::shared_ptr<BackgroundCompanionState>& state,
                   const std::shared_ptr<dispatcher::AppHandle>& app, std::string_view id) {
    if (!state || !app) return;
    if (id == SHOW_ITEM) {
        show_window(*app, *state);
    } else if (id == HIDE_ITEM) {
        auto settings = state->settings();
        if (settings && settings->close_to_tray) hide_window(*app, *state);
    } else if (id == QUIT_ITEM) {
        state->quit_requested.store(true);
        if (state->request_exit) state->request_exit(0);
    }
}

bool account_has_trusted_phone(const BackgroundCompanionState& state) {
    auto db = workspace::open_database(state.workspace_root);
    if (!db) return false;
    auto account = accounts::authority::current(*db);
    if (!account || !*account) return false;
    auto trusted = runtime_agents::store::has_trusted_device(*db, (*account)->owner_account_ref);
    return trusted && *trusted;
}

// Any local account's active node agent key: an outside agent has been given
// one, so the listener it calls must be there from the start.
bool workspace_has_active_node_key(const BackgroundCompanionState& state) {
    auto db = workspace::open_database(state.workspace_root);
    if (!db) return false;
    auto found = db->query_one("SELECT 1 FROM vault_agent_keys WHERE state = 'active' LIMIT 1",
                               [](const ::talix::storage::Statement&) { return true; });
    return found && *found;  // no table yet: no key
}

void emit_messages_updated(std::uint64_t generation, const std::string& reason) {
    if (g_messages_updated_generation.load() != generation) return;
    auto app = companion_app();
    if (!app) return;
    const json::Value payload = messages_updated_payload(reason);
    app->emit("ondova://messages-updated", json::Ordered::parse(payload.dump()));
}

void emit_workspace_changed(std::uint64_t generation, const std::string& reason) {
    if (g_workspace_changed_generation.load() != generation) return;
    auto app = companion_app();
    if (!app) return;
    json::Ordered payload = json::Ordered::object();
    payload["reason"] = reason;
    app->emit("workspace://changed", payload);
}

}  // namespace

void set_process_arguments(std::span<char* const> arguments) {
    std::lock_guard lock(g_app_mutex);
    g_arguments.clear();
    for (const char* argument : arguments)
        if (argument != nullptr) g_arguments.emplace_back(argument);
}

void register_background_app(std::shared_ptr<dispatcher::AppHandle> app) {
    std::lock_guard lock(g_app_mutex);
    if (!g_app) g_app = std::move(app);
}

std::shared_ptr<dispatcher::AppHandle> background_app() {
    std::lock_guard lock(g_app_mutex);
    return g_app;
}

std::shared_ptr<BackgroundCompanionState> started_companion() {
    std::lock_guard lock(g_app_mutex);
    return g_companion;
}

void notify_pairing_revoked(std::string_view reason) {
    const auto app = companion_app();
    if (!app) return;
    json::Ordered payload = json::Ordered::object();
    payload["reason"] = std::string(reason);
    app->emit("ondova://pairing-revoked", payload);
}

void notify_messages_updated_debounced(std::string_view reason) {
    if (!companion_app()) return;
    const std::uint64_t generation = ++g_messages_updated_generation;
    std::string text(reason);
    try {
        std::thread([generation, text] {
            set_current_thread_name("ondova-messages-refresh");
            std::this_thread::sleep_for(MESSAGES_UPDATED_DEBOUNCE);
            emit_messages_updated(generation, text);
        }).detach();
    } catch (const std::system_error&) {
        emit_messages_updated(generation, text);
    }
}

void notify_workspace_changed_debounced(std::string_view reason) {
    if (!companion_app()) return;
    const std::uint64_t generation = ++g_workspace_changed_generation;
    std::string text(reason);
    try {
        std::thread([generation, text] {
            set_current_thread_name("workspace-changed");
            std::this_thread::sleep_for(MESSAGES_UPDATED_DEBOUNCE);
            emit_workspace_changed(generation, text);
        }).detach();
    } catch (const std::system_error&) {
        emit_workspace_changed(generation, text);
    }
}

void activate_main_window(dispatcher::AppHandle& app) {
    if (auto state = started_companion()) {
        show_window(app, *state);
        return;
    }
    if (auto window = app.window("main")) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
    }
}

namespace {

// `given`, when not null, is the connection the status is saved on (the
// start's own, which has already written); otherwise one is opened for it.
void ensure_continuity_listener_on(BackgroundCompanionState& state, ::talix::storage::Connection* given) {
    auto listener = state.listener_lock.lock(LISTENER_COORDINATION_UNAVAILABLE);
    if (!listener) {
        set_listener_state(state, "error", LISTENER_COORDINATION_UNAVAILABLE);
        refresh_tray(state);
        return;
    }
    auto status = state.runtime.with_locked(RUNTIME_UNAVAILABLE, [](RuntimeRecord& r) { return r.listener_status; });
    if (status && *status == "ready") return;

    std::string next_status;
    std::string detail;
    if (auto info = ondova::listener::ensure_ondova_pairing_server(); !info) {
        next_status = "error";
        detail = std::string(LISTENER_ERROR_DETAIL);
    } else if (info->phone_ready) {
        next_status = "ready";
        detail = std::string(LISTENER_READY_DETAIL);
    } else {
        next_status = "local-only";
        if (info->repair && !info->repair->empty())
            detail = *info->repair;
        else if (info->bind_host == "127.0.0.1" || info->bind_host == "::1")
            detail = std::string(LISTENER_LOOPBACK_DETAIL);
        else
            detail = std::string(LISTENER_NO_TRANSPORT_DETAIL);
    }
    set_listener_state(state, next_status, detail);

    std::optional<::talix::storage::Connection> opened;
    if (given == nullptr) {
        if (auto db = workspace::open_database(state.workspace_root)) opened.emplace(std::move(*db));
    }
    if (::talix::storage::Connection* db = given != nullptr ? given : opened ? &*opened : nullptr) {
        if (auto settings = storage::load_settings(*db, state.device_id)) {
            settings->last_error = next_status == "error" ? std::optional<std::string>(detail) : std::nullopt;
            settings->updated_at = now_rfc3339();
            (void)storage::save_settings(*db, *settings);
            (void)state.runtime.with_locked(RUNTIME_UNAVAILABLE,
                                            [&](RuntimeRecord& r) { r.settings = *settings; });
        }
    }
    refresh_tray(state);
}

}  // namespace

void ensure_continuity_listener(BackgroundCompanionState& state) { ensure_continuity_listener_on(state, nullptr); }

Result<void> initialize(dispatcher::AppHandle& app, dispatcher::StateRegistry& states,
                        const std::filesystem::path& root, std::string_view device_id,
                        std::optional<::talix::storage::Connection> start_db) {
    if (states.get<BackgroundCompanionState>()) return {};
    // SQLite syncs the folder of the write-ahead log once per connection:
    // the start record and the listener start's status go through the
    // connection start-up has written on, when it hands it over.
    ::talix::storage::Connection db = start_db ? std::move(*start_db) : TRY(workspace::open_database(root));
    TRY(storage::initialize_schema(db));
    storage::BackgroundSettingsRecord settings = TRY(storage::record_startup(db, device_id));

    bool started_in_background = false;
    {
        std::lock_guard lock(g_app_mutex);
        started_in_background = std::ranges::find(g_arguments, BACKGROUND_ARGUMENT) != g_arguments.end();
    }
    const bool close_to_tray = settings.close_to_tray;
    RuntimeRecord record{.settings = std::move(settings), .started_in_background = started_in_background};
    auto state = std::make_shared<BackgroundCompanionState>(root, std::string(device_id), std::move(record));
    state->request_exit = quit_application;
    if (!states.manage(state)) return {};

    // The shell's handle as registered at start-up; the menu and the
    // interface events act through it (none registered: they do nothing).
    std::shared_ptr<dispatcher::AppHandle> app_handle = background_app();
    TrayIconSpec spec{
        .id = "talix-background-companion",
        .title = "TALIX OS",
        .icon_name = "talix-os",
        .tooltip = "TALIX OS | foreground | continuity inactive",
        .items = {{std::string(STATUS_ITEM), "Status: foreground | continuity inactive", false},
                  {std::string(SHOW_ITEM), "Show TALIX OS", true},
                  {std::string(HIDE_ITEM), "Hide to tray", close_to_tray},
                  {std::string(QUIT_ITEM), "Quit TALIX OS", true}},
        .on_menu_event = [weak = std::weak_ptr<BackgroundCompanionState>(state),
                          app_handle](std::string_view id) { on_menu_event(weak.lock(), app_handle, id); },
    };
    auto tray = TRY(create_status_notifier_tray(std::move(spec)));
    TRY(state->install_tray(std::move(tray)));
    {
        std::lock_guard lock(g_app_mutex);
        if (!g_companion) g_companion = state;
    }

    // A key minted or regenerated in this session works at once: the mint
    // answers only once the listener it is for is up.
    vault::set_active_node_key_hook([weak = std::weak_ptr<BackgroundCompanionState>(state)] {
        if (auto companion = weak.lock()) ensure_continuity_listener(*companion);
    });

    ondova::outbound::schedule_startup_sync();
    if (started_in_background && close_to_tray) hide_window(app, *state);
    refresh_tray(*state);

    try {
        // The thread takes the connection along (no one else uses it) and
        // drops it, back to the kept ones, when it ends.
        std::thread([weak = std::weak_ptr<BackgroundCompanionState>(state), close_to_tray,
                     db = std::move(db)]() mutable {
            set_current_thread_name(LISTENER_START_THREAD);
            auto companion = weak.lock();
            if (!companion) return;
            if (close_to_tray || account_has_trusted_phone(*companion) || workspace_has_active_node_key(*companion)) {
                ensure_continuity_listener_on(*companion, &db);
            }
        }).detach();
    } catch (const std::system_error&) {
        set_listener_state(*state, "error", LISTENER_ERROR_DETAIL);
        refresh_tray(*state);
    }
    return {};
}

WindowEventOutcome handle_window_event(const dispatcher::StateRegistry& states, std::string_view label,
                                       WindowEvent event) {
    if (label != "main" || event != WindowEvent::close_requested) return WindowEventOutcome::pass;
    auto state = states.get<BackgroundCompanionState>();
    // Without the companion, start-up stopped before it opened the
    // workspace for this session: nothing is synchronised (or written).
    if (!state) return WindowEventOutcome::pass;
    ondova::outbound::notify_peer_close_requested();
    auto settings = state->settings();
    if (!settings) {
        state->quit_requested.store(true);
        return WindowEventOutcome::exit_application;
    }
    if (!state->quit_requested.load() && settings->close_to_tray) {
        set_window_visibility(*state, false);
        refresh_tray(*state);
        return WindowEventOutcome::hide_to_tray;
    }
    state->quit_requested.store(true);
    return WindowEventOutcome::exit_application;
}

}  // namespace talix::background
