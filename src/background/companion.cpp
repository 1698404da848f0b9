#include "background/companion.h"

#include <mutex>

#include "dispatcher/app_handle.h"
#include "ondova/outbound.h"

namespace talix::background {

namespace {

std::mutex g_app_mutex;
std::shared_ptr<dispatcher::AppHandle> g_app;

}  // namespace

void register_background_app(std::shared_ptr<dispatcher::AppHandle> app) {
    std::lock_guard lock(g_app_mutex);
    if (!g_app) g_app = std::move(app);
}

std::shared_ptr<dispatcher::AppHandle> background_app() {
    std::lock_guard lock(g_app_mutex);
    return g_app;
}

namespace {

void companion_emit_with_reason(std::string_view event, std::string_view reason) {
    const auto app = background_app();
    if (!app) return;
    json::Ordered payload = json::Ordered::object();
    payload["reason"] = std::string(reason);
    app->emit(event, payload);
}

}  // namespace

void notify_pairing_revoked(std::string_view reason) { companion_emit_with_reason("ondova://pairing-revoked", reason); }

void notify_messages_updated_debounced(std::string_view reason) {
    companion_emit_with_reason("ondova://messages-updated", reason);
}

Result<void> initialize(dispatcher::AppHandle&, dispatcher::StateRegistry&, const std::filesystem::path&,
                        std::string_view) {
    ondova::outbound::schedule_startup_sync();
    return {};
}

WindowEventOutcome handle_window_event(const dispatcher::StateRegistry&, std::string_view label, WindowEvent event) {
    if (label == "main" && event == WindowEvent::close_requested) ondova::outbound::notify_peer_close_requested();
    // No companion state is registered until the companion is built, so
    // the close itself goes on unchanged.
    return WindowEventOutcome::pass;
}

}  // namespace talix::background
