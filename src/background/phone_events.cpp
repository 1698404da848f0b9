// The companion's reaction to a phone's accepted push (declared with the
// continuity routes in ondova/companion_continuity.h).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "background/companion_state.h"
#include "background/desktop_notify.h"
#include "background/phone_notifications.h"
#include "background/storage.h"
#include "background/tray.h"
#include "ondova/companion_continuity.h"
#include "ondova/ledger/records.h"
#include "storage/sqlite.h"

namespace talix::background {

namespace {

struct ChosenNotification {
    std::string title;
    std::string body;
};

}  // namespace

void handle_authenticated_continuity_events(::talix::storage::Connection& db,
                                           const accounts::authority::ActiveAccountAuthority& authority,
                                           const std::vector<ondova::ledger::ContinuityEventEnvelope>& events,
                                           const std::vector<std::string>& accepted_event_ids) {
    const auto state = started_companion();
    if (!state) return;
    if (!accounts::authority::assert_unchanged(db, authority)) return;

    std::vector<const ondova::ledger::ContinuityEventEnvelope*> kept;
    for (const auto& envelope : events)
        if (envelope.origin.account_ref == authority.owner_account_ref &&
            std::ranges::find(accepted_event_ids, envelope.event_id) != accepted_event_ids.end())
            kept.push_back(&envelope);
    if (kept.empty()) return;

    std::optional<MessageSignal> last_message;
    std::vector<ZurirorerSignal> work;
    for (const auto* envelope : kept) {
        auto signal = notification_signal(*envelope);
        if (!signal) continue;
        if (auto* message = std::get_if<MessageSignal>(&*signal)) {
            last_message = std::move(*message);
        } else {
            auto& transition = std::get<ZurirorerSignal>(*signal);
            std::erase_if(work, [&](const ZurirorerSignal& s) { return s.work_identity == transition.work_identity; });
            work.push_back(std::move(transition));
        }
    }
    queue_zurirorer_signals(work);
    notify_messages_updated_debounced("continuity-push");
    // A phone's project is part of the workspace document the window holds.
    if (std::ranges::any_of(kept, [](const auto* e) { return e->payload.domain == "projects"; }))
        notify_workspace_changed_debounced("continuity-project");
    set_listener_state(*state, "ready", LISTENER_ACCEPTED_DETAIL);

    std::vector<ChosenNotification> chosen;
    if (last_message)
        chosen.push_back({"TALIX OS - new message (" + last_message->identity + ")", last_message->preview});
    if (!work.empty()) {
        const auto& last = work.back();
        chosen.push_back({"TALIX OS - Zurirorer: " + std::string(transition_label(last.transition)) + " (" +
                              last.work_identity + ")",
                          last.preview});
    }
    if (chosen.empty()) {
        refresh_tray(*state);
        return;
    }

    auto record = state->runtime.with_locked(RUNTIME_UNAVAILABLE, [](RuntimeRecord& r) { return r; });
    if (!record) return;
    bool notified = false;
    std::optional<std::string> error;
    if (record->settings.notifications_enabled && !record->window_visible) {
        for (const auto& notification : chosen) {
            if (show_desktop_notification(notification.title, notification.body))
                notified = true;
            else
                error = std::string(NOTIFICATION_FAILED);
        }
    }
    if (!accounts::authority::assert_unchanged(db, authority)) return;
    (void)storage::record_continuity_signal(db, authority.owner_account_ref, state->device_id, notified, error);
    refresh_tray(*state);
}

}  // namespace talix::background
