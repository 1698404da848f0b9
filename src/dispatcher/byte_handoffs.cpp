#include "dispatcher/byte_handoffs.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "crypto/random.h"

namespace talix::dispatcher {

using Clock = std::chrono::steady_clock;

struct ByteHandoffs::Shared {
    struct Entry {
        // Empty while a reservation waits for its bytes.
        std::optional<Handoff> handoff;
        Taker taker;
        Clock::time_point expires;
        std::uint64_t order = 0;
    };
    mutable std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
    std::chrono::milliseconds lifetime;
    std::chrono::milliseconds reservation_lifetime;
    std::size_t capacity;
    std::uint64_t next_order = 0;

    // Takers of dropped reservations, told outside the lock.
    using Orphans = std::vector<Taker>;

    void drop_expired_locked(Clock::time_point now, Orphans& orphans) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.expires <= now) {
                if (it->second.taker) orphans.push_back(std::move(it->second.taker));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    void make_room_locked(Orphans& orphans) {
        while (entries.size() >= capacity) {
            const auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                return a.second.order < b.second.order;
            });
            if (oldest->second.taker) orphans.push_back(std::move(oldest->second.taker));
            entries.erase(oldest);
        }
    }

    void release_expired() {
        Orphans orphans;
        {
            std::lock_guard lock(mutex);
            drop_expired_locked(Clock::now(), orphans);
        }
        for (auto& taker : orphans) taker(std::nullopt);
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

void tell_orphans(std::vector<ByteHandoffs::Taker>& orphans) {
    for (auto& taker : orphans) taker(std::nullopt);
}

}  // namespace

ByteHandoffs::ByteHandoffs(ReleaseTimer timer, std::chrono::milliseconds lifetime, std::size_t capacity,
                           std::chrono::milliseconds reservation_lifetime)
    : m_shared(std::make_shared<Shared>()), m_timer(std::move(timer)) {
    m_shared->lifetime = lifetime;
    m_shared->reservation_lifetime = reservation_lifetime;
    m_shared->capacity = std::max<std::size_t>(capacity, 1);
}

ByteHandoffs::~ByteHandoffs() {
    Shared::Orphans orphans;
    {
        std::lock_guard lock(m_shared->mutex);
        for (auto& [path, entry] : m_shared->entries)
            if (entry.taker) orphans.push_back(std::move(entry.taker));
        m_shared->entries.clear();
    }
    tell_orphans(orphans);
}

void ByteHandoffs::schedule_release(std::chrono::milliseconds delay) {
    if (!m_timer) return;
    // A late timer after the store is gone finds nothing to release.
    m_timer(delay, [weak = std::weak_ptr<Shared>(m_shared)] {
        if (const auto shared = weak.lock()) shared->release_expired();
    });
}

std::string ByteHandoffs::add(std::optional<Handoff> handoff) {
    std::string path = fresh_handoff_path();
    const auto lifetime = handoff ? m_shared->lifetime : m_shared->reservation_lifetime;
    Shared::Orphans orphans;
    {
        std::lock_guard lock(m_shared->mutex);
        const auto now = Clock::now();
        m_shared->drop_expired_locked(now, orphans);
        m_shared->make_room_locked(orphans);
        m_shared->entries.emplace(path, Shared::Entry{std::move(handoff), {}, now + lifetime, m_shared->next_order++});
    }
    tell_orphans(orphans);
    schedule_release(lifetime);
    return path;
}

std::string ByteHandoffs::offer(std::string bytes, std::string mime_type) {
    return add(Handoff{std::move(bytes), std::move(mime_type)});
}

std::string ByteHandoffs::reserve() { return add(std::nullopt); }

bool ByteHandoffs::fill(std::string_view path, std::string&& bytes, std::string&& mime_type) {
    Taker taker;
    Shared::Orphans orphans;
    bool open = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->drop_expired_locked(Clock::now(), orphans);
        const auto found = m_shared->entries.find(path);
        open = found != m_shared->entries.end() && !found->second.handoff;
        if (open && found->second.taker) {
            taker = std::move(found->second.taker);
            m_shared->entries.erase(found);
        } else if (open) {
            found->second.handoff = Handoff{std::move(bytes), std::move(mime_type)};
            found->second.expires = Clock::now() + m_shared->lifetime;
        }
    }
    tell_orphans(orphans);
    if (!open) return false;
    if (taker) {
        taker(Handoff{std::move(bytes), std::move(mime_type)});
    } else {
        schedule_release(m_shared->lifetime);
    }
    return true;
}

void ByteHandoffs::abandon(std::string_view path) {
    Taker taker;
    {
        std::lock_guard lock(m_shared->mutex);
        const auto found = m_shared->entries.find(path);
        if (found == m_shared->entries.end() || found->second.handoff) return;
        taker = std::move(found->second.taker);
        m_shared->entries.erase(found);
    }
    if (taker) taker(std::nullopt);
}

std::optional<ByteHandoffs::Handoff> ByteHandoffs::take(std::string_view path) {
    Shared::Orphans orphans;
    std::optional<Handoff> handoff;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->drop_expired_locked(Clock::now(), orphans);
        const auto found = m_shared->entries.find(path);
        if (found != m_shared->entries.end() && found->second.handoff) {
            handoff = std::move(found->second.handoff);
            m_shared->entries.erase(found);
        }
    }
    tell_orphans(orphans);
    return handoff;
}

void ByteHandoffs::take_when_ready(std::string_view path, Taker taker) {
    Shared::Orphans orphans;
    std::optional<Handoff> handoff;
    bool waits = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->drop_expired_locked(Clock::now(), orphans);
        const auto found = m_shared->entries.find(path);
        if (found != m_shared->entries.end()) {
            if (found->second.handoff) {
                handoff = std::move(found->second.handoff);
                m_shared->entries.erase(found);
            } else if (!found->second.taker) {
                found->second.taker = std::move(taker);
                waits = true;
            }
        }
    }
    tell_orphans(orphans);
    if (!waits) taker(std::move(handoff));
}

void ByteHandoffs::release_expired() { m_shared->release_expired(); }

std::size_t ByteHandoffs::size() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->entries.size();
}

}  // namespace talix::dispatcher
