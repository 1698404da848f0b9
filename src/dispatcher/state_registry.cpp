#include "dispatcher/state_registry.h"

#include <mutex>

namespace talix::dispatcher {

bool StateRegistry::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    if (!state) return false;
    std::unique_lock lock(m_mutex);
    return m_states.try_emplace(type, std::move(state)).second;
}

std::shared_ptr<void> StateRegistry::get_erased(std::type_index type) const {
    std::shared_lock lock(m_mutex);
    const auto it = m_states.find(type);
    return it == m_states.end() ? nullptr : it->second;
}

void StateRegistry::set_missing_reason(std::string sentence) {
    std::unique_lock lock(m_mutex);
    if (!m_missing_reason) m_missing_reason = std::move(sentence);
}

std::optional<std::string> StateRegistry::missing_reason() const {
    std::shared_lock lock(m_mutex);
    return m_missing_reason;
}

}  // namespace talix::dispatcher
