// What the watcher's tests share: an index of files held in memory in the
// shape the folder index answers (the sink applies each change to it as the
// indexer would), and a sink that collects the changes and lets a test wait
// for one, and small helpers over files and threads. Any thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/watch/change.h"
#include "knowledge/watch/folder_sweep.h"
#include "knowledge/watch/indexed_files.h"

namespace watch_fixture {

namespace watch = talix::knowledge::watch;

// Writes a file whole, its folders made first.
inline void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// How many threads of this process have this (kernel) name.
inline std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    return n;
}

class HeldFiles final : public watch::IndexedFiles {
public:
    void hold(const std::string& folder_id, const std::string& relative, watch::FileStamp stamp) {
        std::lock_guard lock(m_mutex);
        m_files[{folder_id, relative}] = stamp;
    }
    void forget(const std::string& folder_id, const std::string& relative) {
        std::lock_guard lock(m_mutex);
        m_files.erase({folder_id, relative});
    }
    bool holds(const std::string& folder_id, const std::string& relative) {
        std::lock_guard lock(m_mutex);
        return m_files.contains({folder_id, relative});
    }

    talix::Result<std::optional<watch::FileStamp>> stamp_of(std::string_view folder_id,
                                                            std::string_view relative_path) override {
        std::lock_guard lock(m_mutex);
        auto at = m_files.find({std::string(folder_id), std::string(relative_path)});
        if (at == m_files.end()) return std::optional<watch::FileStamp>();
        return std::optional<watch::FileStamp>(at->second);
    }
    talix::Result<std::vector<watch::IndexedFile>> files_after(std::string_view folder_id, std::string_view after,
                                                               std::size_t limit) override {
        std::lock_guard lock(m_mutex);
        std::vector<watch::IndexedFile> page;
        for (auto at = m_files.upper_bound({std::string(folder_id), std::string(after)});
             at != m_files.end() && at->first.first == folder_id && page.size() < limit; ++at)
            page.push_back(watch::IndexedFile{at->first.second, at->second});
        return page;
    }

private:
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, watch::FileStamp> m_files;
};

class Sink {
public:
    Sink(std::shared_ptr<HeldFiles> index, std::filesystem::path root) : m_index(std::move(index)), m_root(std::move(root)) {}

    // What the watcher calls: records the changes and applies them to the
    // index as the indexer would. While held, the first delivery waits.
    void take(std::vector<watch::Change> changes) {
        std::unique_lock lock(m_mutex);
        if (m_hold) {
            m_waiting = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_hold; });
            m_waiting = false;
        }
        for (watch::Change& change : changes) {
            apply(change);
            m_seen.push_back(std::move(change));
        }
        m_changed.notify_all();
    }

    void hold() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    [[nodiscard]] bool wait_until_held(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_waiting; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }

    // Waits until `done` holds for the changes seen so far.
    [[nodiscard]] bool wait_for(const std::function<bool(const std::vector<watch::Change>&)>& done,
                                std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return done(m_seen); });
    }
    // Waits for a change of this kind and path among those after `since`.
    [[nodiscard]] bool wait_for(watch::ChangeKind kind, const std::string& path, std::size_t since = 0,
                                std::chrono::seconds timeout = std::chrono::seconds(60)) {
        return wait_for([&](const auto& seen) { return count(seen, kind, path, since) > 0; }, timeout);
    }

    std::vector<watch::Change> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::size_t size() {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }

    static std::size_t count(const std::vector<watch::Change>& seen, watch::ChangeKind kind, const std::string& path,
                             std::size_t since = 0) {
        std::size_t n = 0;
        for (std::size_t i = since; i < seen.size(); ++i)
            if (seen[i].kind == kind && seen[i].relative_path == path) ++n;
        return n;
    }

private:
    void apply(const watch::Change& change) {
        switch (change.kind) {
            case watch::ChangeKind::moved:
                m_index->forget(change.folder_id, change.from);
                [[fallthrough]];
            case watch::ChangeKind::changed:
                if (auto stamp = watch::regular_file_stamp(m_root / change.relative_path))
                    m_index->hold(change.folder_id, change.relative_path, *stamp);
                break;
            case watch::ChangeKind::removed: m_index->forget(change.folder_id, change.relative_path); break;
            default: break;
        }
    }

    std::shared_ptr<HeldFiles> m_index;
    std::filesystem::path m_root;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<watch::Change> m_seen;
    bool m_hold = false;
    bool m_waiting = false;
};

}  // namespace watch_fixture
