// The one in-memory Velmarr state document, its state lock and the file it
// is written to. The runtime owns one; store steps reach it through the
// frame (frame.h), the runtime's own changes and start-up take the lock
// alone. The state lock comes after the account-authority transition lock
// and the memory session lock in the lock order; the job registry's lock is
// never taken while it is held. Any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

inline constexpr std::string_view STATE_LOCK_POISONED = "Velmarr state lock was poisoned.";

class StateStore {
public:
    StateStore(std::filesystem::path state_file, VelmarrStore store)
        : m_state_file(std::move(state_file)), m_store(std::move(store)) {}
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::filesystem::path& state_file() const noexcept { return m_state_file; }

    // Runs fn(store) under the state lock alone; fails with the poisoned
    // sentence without running it. A callback that throws poisons the lock.
    template <class F>
    auto with_locked(F&& fn) {
        return m_store.with_locked(STATE_LOCK_POISONED, std::forward<F>(fn));
    }

    // Writes the document under the state lock alone.
    [[nodiscard]] Result<void> persist() {
        return with_locked([&](VelmarrStore& store) { return persist_store(m_state_file, store); });
    }

    bool is_poisoned() const noexcept { return m_store.is_poisoned(); }

private:
    std::filesystem::path m_state_file;
    Poisonable<VelmarrStore> m_store;
};

}  // namespace talix::velmarr
