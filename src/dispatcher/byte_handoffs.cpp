#include "dispatcher/byte_handoffs.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "crypto/random.h"

namespace talix::dispatcher {

using Clock = std::chrono::steady_clock;

struct ByteHandoffs::Shared {
    struct Entry {
        Handoff handoff;
        Clock::time_point expires;
        std::uint64_t order = 0;
    };
    mutable std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
    std::chrono::milliseconds lifetime;
    std::size_t capacity;
    std::uint64_t next_order = 0;

    void drop_expired_locked(Clock::time_point now) {
        std::erase_if(entries, [now](const auto& item) { return item.second.expires <= now; });
    }
};

namespace {

std::string fresh_handoff_path() {
    const auto token = crypto::random_bytes(32);
    std::string path(HANDOFF_PATH_PREFIX);
    path.reserve(path.size() + token.size() * 2);
    for (const auto byte : token) path += fmt::format("{:02x}", static_cast<unsigned>(byte));
    return path;
}

}  // namespace

ByteHandoffs::ByteHandoffs(ReleaseTimer timer, std::chrono::milliseconds lifetime, std::size_t capacity)
    : m_shared(std::make_shared<Shared>()), m_timer(std::move(timer)) {
    m_shared->lifetime = lifetime;
    m_shared->capacity = std::max<std::size_t>(capacity, 1);
}

ByteHandoffs::~ByteHandoffs() = default;

std::string ByteHandoffs::offer(std::string bytes, std::string mime_type) {
    std::string path = fresh_handoff_path();
    {
        std::lock_guard lock(m_shared->mutex);
        const auto now = Clock::now();
        m_shared->drop_expired_locked(now);
        while (m_shared->entries.size() >= m_shared->capacity) {
            const auto oldest = std::min_element(m_shared->entries.begin(), m_shared->entries.end(),
                                                 [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
            m_shared->entries.erase(oldest);
        }
        m_shared->entries.emplace(path, Shared::Entry{Handoff{std::move(bytes), std::move(mime_type)},
                                                      now + m_shared->lifetime, m_shared->next_order++});
    }
    if (m_timer) {
        // A late timer after the store is gone finds nothing to release.
        m_timer(m_shared->lifetime, [weak = std::weak_ptr<Shared>(m_shared)] {
            if (const auto shared = weak.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->drop_expired_locked(Clock::now());
            }
        });
    }
    return path;
}

std::optional<ByteHandoffs::Handoff> ByteHandoffs::take(std::string_view path) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->drop_expired_locked(Clock::now());
    const auto found = m_shared->entries.find(path);
    if (found == m_shared->entries.end()) return std::nullopt;
    Handoff handoff = std::move(found->second.handoff);
    m_shared->entries.erase(found);
    return handoff;
}

void ByteHandoffs::release_expired() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->drop_expired_locked(Clock::now());
}

std::size_t ByteHandoffs::size() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->entries.size();
}

}  // namespace talix::dispatcher
