// The one in-memory Velmarr state document, its state lock and the file it
// is written to. The runtime owns one; store steps reach it through the
// frame (frame.h), the runtime's own changes and start-up take the lock
// alone. The state lock comes after the account-authority transition lock
// and the memory session lock in the lock order; the job registry's lock is
// never taken while it is held. Any thread.
//
// Every change of the document passes through with_locked, so that is where
// new session events are noticed: after each locked piece of work the
// sessions whose event counter moved are handed to the events listener
// (session id, newest seq), once the state lock is released. The listener
// lock is taken alone, after the state lock is given back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

inline constexpr std::string_view STATE_LOCK_POISONED = "Velmarr state lock was poisoned.";

// Hears that a session has events up to `seq` it did not have before.
using SessionEventsListener = std::function<void(std::string_view session_id, std::uint64_t seq)>;

class StateStore {
public:
    StateStore(std::filesystem::path state_file, VelmarrStore store)
        : m_state_file(std::move(state_file)), m_store(std::move(store)) {
        m_store.with_locked_ignoring_poison([&](VelmarrStore& document) {
            for (const auto& [id, record] : document.sessions) m_announced.emplace(id, record.next_seq);
        });
    }
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::filesystem::path& state_file() const noexcept { return m_state_file; }

    // Runs fn(store) under the state lock alone; fails with the poisoned
    // sentence without running it. A callback that throws poisons the lock.
    // Sessions that gained events meanwhile are announced afterwards.
    template <class F>
    auto with_locked(F&& fn) {
        std::vector<std::pair<std::string, std::uint64_t>> fresh;
        auto out = m_store.with_locked(STATE_LOCK_POISONED,
                                       [&](VelmarrStore& store) -> std::invoke_result_t<F&, VelmarrStore&> {
                                           const EventScan scan{*this, store, fresh};
                                           return std::invoke(fn, store);
                                       });
        announce(fresh);
        return out;
    }

    // Replaces the events listener (none: nobody is told).
    void set_events_listener(SessionEventsListener listener);

    // Writes the document under the state lock alone.
    [[nodiscard]] Result<void> persist() {
        return with_locked([&](VelmarrStore& store) { return persist_store(m_state_file, store); });
    }

    bool is_poisoned() const noexcept { return m_store.is_poisoned(); }

private:
    // Notes, when a locked piece of work ends (also by an exception), which
    // sessions' event counters moved since the last look.
    struct EventScan {
        StateStore& state;
        const VelmarrStore& store;
        std::vector<std::pair<std::string, std::uint64_t>>& fresh;
        ~EventScan() { state.scan_events(store, fresh); }
    };

    void scan_events(const VelmarrStore& store, std::vector<std::pair<std::string, std::uint64_t>>& fresh) noexcept;
    void announce(const std::vector<std::pair<std::string, std::uint64_t>>& fresh);

    std::filesystem::path m_state_file;
    Poisonable<VelmarrStore> m_store;
    // Each session's event counter as last seen; under the state lock.
    std::map<std::string, std::uint64_t, std::less<>> m_announced;
    std::mutex m_listener_mutex;
    SessionEventsListener m_listener;
};

}  // namespace talix::velmarr
