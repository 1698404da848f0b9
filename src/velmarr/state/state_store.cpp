#include "velmarr/state/state_store.h"

namespace talix::velmarr {

void StateStore::set_events_listener(SessionEventsListener listener) {
    std::lock_guard lock(m_listener_mutex);
    m_listener = std::move(listener);
}

// Both maps are ordered by session id, so one merged walk compares them and
// forgets the sessions that are gone. A counter that went back (a change
// rolled back after a failed write) is only noted, so the events written
// again under the same numbers are announced when they come.
void StateStore::scan_events(const VelmarrStore& store,
                             std::vector<std::pair<std::string, std::uint64_t>>& fresh) noexcept {
    try {
        auto seen = m_announced.begin();
        for (const auto& [id, record] : store.sessions) {
            while (seen != m_announced.end() && seen->first < id) seen = m_announced.erase(seen);
            if (seen != m_announced.end() && seen->first == id) {
                if (record.next_seq > seen->second) fresh.emplace_back(id, record.next_seq);
                seen->second = record.next_seq;
                ++seen;
            } else {
                seen = std::next(m_announced.emplace_hint(seen, id, record.next_seq));
                if (record.next_seq > 0) fresh.emplace_back(id, record.next_seq);
            }
        }
        m_announced.erase(seen, m_announced.end());
    } catch (...) {
        // Out of memory: this change goes unannounced; the page's slow poll
        // still finds its events.
    }
}

void StateStore::announce(const std::vector<std::pair<std::string, std::uint64_t>>& fresh) {
    if (fresh.empty()) return;
    SessionEventsListener listener;
    {
        std::lock_guard lock(m_listener_mutex);
        listener = m_listener;
    }
    if (!listener) return;
    for (const auto& [id, seq] : fresh) listener(id, seq);
}

}  // namespace talix::velmarr
