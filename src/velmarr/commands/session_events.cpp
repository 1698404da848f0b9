#include "velmarr/commands/session_events.h"

#include "dispatcher/app_handle.h"
#include "velmarr/state/state_store.h"

namespace talix::velmarr::commands {

json::Ordered session_events_notice(std::string_view session_id, std::uint64_t seq) {
    json::Ordered notice = json::Ordered::object();
    notice["sessionId"] = session_id;
    notice["seq"] = seq;
    return notice;
}

void announce_session_events(StateStore& state, const std::shared_ptr<dispatcher::AppHandle>& app) {
    state.set_events_listener([weak = std::weak_ptr<dispatcher::AppHandle>(app)](std::string_view session_id,
                                                                                std::uint64_t seq) {
        if (const auto held = weak.lock()) held->emit(SESSION_EVENTS_EVENT, session_events_notice(session_id, seq));
    });
}

}  // namespace talix::velmarr::commands
