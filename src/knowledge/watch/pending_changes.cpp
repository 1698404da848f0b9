#include "knowledge/watch/pending_changes.h"

#include <algorithm>

namespace talix::knowledge::watch {

void PendingChanges::settle(const Key& key, Clock::time_point now) {
    auto [at, fresh] = m_entries.try_emplace(key, Entry{std::nullopt, now, now});
    Entry& entry = at->second;
    if (fresh) added(key);
    entry.due = std::min(now + m_settle, entry.first + m_longest_delay);
}

void PendingChanges::split_moves_at(const Key& key) {
    if (auto at = m_entries.find(key); at != m_entries.end() && at->second.from) {
        Key earlier{key.first, *at->second.from};
        m_moved_from.erase(earlier);
        const Entry moved = at->second;
        at->second.from.reset();
        if (m_entries.try_emplace(earlier, Entry{std::nullopt, moved.first, moved.due}).second) added(earlier);
    }
    if (auto at = m_moved_from.find(key); at != m_moved_from.end()) {
        Key later{key.first, at->second};
        m_moved_from.erase(at);
        if (auto moved = m_entries.find(later); moved != m_entries.end()) {
            moved->second.from.reset();
            if (m_entries.try_emplace(key, Entry{std::nullopt, moved->second.first, moved->second.due}).second)
                added(key);
        }
    }
}

void PendingChanges::touch(const std::string& folder_id, const std::string& relative_path, Clock::time_point now) {
    Key key{folder_id, relative_path};
    split_moves_at(key);
    settle(key, now);
}

void PendingChanges::move(const std::string& folder_id, const std::string& from, const std::string& to,
                          Clock::time_point now) {
    Key earlier{folder_id, from};
    Key later{folder_id, to};
    const bool involved = m_entries.contains(earlier) || m_entries.contains(later) || m_moved_from.contains(earlier) ||
                          m_moved_from.contains(later);
    if (involved) {
        // The index's view of either path is not what the move started from:
        // look at both as they end up.
        touch(folder_id, from, now);
        touch(folder_id, to, now);
        return;
    }
    m_entries.emplace(later, Entry{from, now, now + m_settle});
    added(later);
    m_moved_from.emplace(earlier, to);
}

void PendingChanges::drop_folder(const std::string& folder_id) {
    const auto in_folder = [&](const auto& item) { return item.first.first == folder_id; };
    std::erase_if(m_entries, in_folder);
    std::erase_if(m_moved_from, in_folder);
    m_per_folder.erase(folder_id);
}

std::vector<PendingChanges::Due> PendingChanges::take_due(Clock::time_point now) {
    std::vector<std::pair<Clock::time_point, Due>> due;
    for (auto at = m_entries.begin(); at != m_entries.end();) {
        if (at->second.due > now) {
            ++at;
            continue;
        }
        if (at->second.from) m_moved_from.erase(Key{at->first.first, *at->second.from});
        due.emplace_back(at->second.due, Due{at->first.first, at->first.second, std::move(at->second.from)});
        taken(at->first);
        at = m_entries.erase(at);
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Due> out;
    out.reserve(due.size());
    for (auto& item : due) out.push_back(std::move(item.second));
    return out;
}

std::optional<PendingChanges::Clock::time_point> PendingChanges::next_due() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, entry] : m_entries)
        if (!next || entry.due < *next) next = entry.due;
    return next;
}

std::size_t PendingChanges::size_of(const std::string& folder_id) const {
    const auto at = m_per_folder.find(folder_id);
    return at == m_per_folder.end() ? 0 : at->second;
}

void PendingChanges::taken(const Key& key) {
    if (auto at = m_per_folder.find(key.first); at != m_per_folder.end() && --at->second == 0) m_per_folder.erase(at);
}

}  // namespace talix::knowledge::watch
