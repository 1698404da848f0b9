#include "base/poisonable_mutex.h"

namespace talix {

Result<PoisonableMutex::Guard> PoisonableMutex::lock(std::string_view poisoned_sentence) {
    m_mutex.lock();
    if (m_poisoned.load(std::memory_order_relaxed)) {
        m_mutex.unlock();
        return fail(std::string(poisoned_sentence));
    }
    return Guard(*this);
}

std::optional<Result<PoisonableMutex::Guard>> PoisonableMutex::try_lock(std::string_view poisoned_sentence) {
    if (!m_mutex.try_lock()) return std::nullopt;
    if (m_poisoned.load(std::memory_order_relaxed)) {
        m_mutex.unlock();
        return Result<Guard>(fail(std::string(poisoned_sentence)));
    }
    return Result<Guard>(Guard(*this));
}

PoisonableMutex::Guard PoisonableMutex::lock_ignoring_poison() {
    m_mutex.lock();
    return Guard(*this);
}

}  // namespace talix
