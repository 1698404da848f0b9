// The settling of notices: every path touched waits until it has been quiet
// for the settle time (a file written in many pieces is one change), or at
// most the longest delay after its first notice (a file written without end is
// still read now and then). A move is kept as one only while neither of its
// paths is touched again; otherwise each path is looked at on its own. Owned
// by the watcher's thread; not synchronised.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talix::knowledge::watch {

class PendingChanges {
public:
    using Clock = std::chrono::steady_clock;

    struct Due {
        std::string folder_id;
        std::string relative_path;
        // Set when the file came from this path of the same folder.
        std::optional<std::string> from;
    };

    PendingChanges(Clock::duration settle, Clock::duration longest_delay)
        : m_settle(settle), m_longest_delay(longest_delay) {}

    // Something happened at the path: look at it once it is quiet.
    void touch(const std::string& folder_id, const std::string& relative_path, Clock::time_point now);
    // A file was renamed from one path of the folder to another.
    void move(const std::string& folder_id, const std::string& from, const std::string& to, Clock::time_point now);
    // Forgets everything waiting for the folder.
    void drop_folder(const std::string& folder_id);

    // The paths whose time has come, in the order they became due.
    [[nodiscard]] std::vector<Due> take_due(Clock::time_point now);
    [[nodiscard]] std::optional<Clock::time_point> next_due() const;
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }
    [[nodiscard]] std::size_t size_of(const std::string& folder_id) const;

private:
    using Key = std::pair<std::string, std::string>;
    struct Entry {
        std::optional<std::string> from;
        Clock::time_point first;
        Clock::time_point due;
    };

    // Turns a pending move that involves the path into two plain looks.
    void split_moves_at(const Key& key);
    void settle(const Key& key, Clock::time_point now);
    void added(const Key& key) { ++m_per_folder[key.first]; }
    void taken(const Key& key);

    Clock::duration m_settle;
    Clock::duration m_longest_delay;
    std::map<Key, Entry> m_entries;
    // A pending move's earlier path → its new path.
    std::map<Key, std::string> m_moved_from;
    // Entries per folder, so that a folder's share is known at every notice.
    std::map<std::string, std::size_t, std::less<>> m_per_folder;
};

}  // namespace talix::knowledge::watch
