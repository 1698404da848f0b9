#include "knowledge/watch/folder_keeper.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "storage/file_schema_mark.h"

namespace talix::knowledge::watch {

namespace keeper_records {

// The folder index as the watcher compares the disk with it, through a
// connection of the watcher's own thread, opened when it is first asked.
class IndexFileRows final : public IndexedFiles {
public:
    explicit IndexFileRows(std::filesystem::path index_file) : m_index_file(std::move(index_file)) {}

    Result<std::optional<FileStamp>> stamp_of(std::string_view folder_id, std::string_view relative_path) override {
        folders::FolderStore& store = TRY(opened());
        const auto row = TRY(store.file(folder_id, relative_path));
        if (!row) return std::optional<FileStamp>();
        return std::optional<FileStamp>(row->stamp);
    }

    Result<std::vector<IndexedFile>> files_after(std::string_view folder_id, std::string_view after,
                                                 std::size_t limit) override {
        folders::FolderStore& store = TRY(opened());
        return store.connection().query_all(
            FILES_AFTER_SQL,
            [](const storage::Statement& row) {
                return IndexedFile{row.column_text(0), FileStamp{static_cast<std::uint64_t>(row.column_int64(1)),
                                                                 row.column_int64(2),
                                                                 static_cast<std::uint64_t>(row.column_int64(3))}};
            },
            folder_id, after, static_cast<std::int64_t>(limit));
    }

private:
    Result<std::reference_wrapper<folders::FolderStore>> opened() {
        if (!m_store) m_store.emplace(TRY(folders::FolderStore::open(m_index_file)));
        return std::ref(*m_store);
    }

    std::filesystem::path m_index_file;
    std::optional<folders::FolderStore> m_store;
};

struct Job {
    bool sync = false;
    std::string account_ref;
    std::vector<Change> changes;
};

}  // namespace keeper_records

using namespace keeper_records;

struct FolderKeeper::State {
    explicit State(FolderKeeperBindings bindings_in) : bindings(std::move(bindings_in)) {}

    const FolderKeeperBindings bindings;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool stopping = false;
    bool busy = false;
    std::uint64_t queued = 0;
    // Set and cleared on the keeper's thread under the lock, so a waiter can
    // take a reference; it is stopped outside the lock.
    std::shared_ptr<FolderWatcher> watcher;

    // The keeper thread's own.
    std::optional<folders::AccountIndex> account;
    std::optional<folders::FolderStore> store;
    // The index file the store was opened on: one made anew under the same
    // name (after it could not be read) is another, and is opened again.
    std::optional<storage::FileIdentity> index_file;
    std::set<std::string> watched;
    // Each folder's progress events: when the last went, and the changes
    // applied since, which a later event carries.
    struct Announced {
        std::chrono::steady_clock::time_point sent{};
        std::uint64_t changes = 0;
    };
    std::map<std::string, Announced> announced;

    void push(Job job) {
        std::lock_guard lock(mutex);
        if (stopping) return;
        jobs.push_back(std::move(job));
        ++queued;
        changed.notify_all();
    }

    void run();
    void sync();
    void stop_watching();
    void apply(const Job& job);
    void announce(const std::string& folder_id, std::uint64_t changes);
    void send_due();
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_due() const;
};

void FolderKeeper::State::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            const auto due = next_due();
            const auto ready = [&] { return stopping || !jobs.empty(); };
            if (!due) {
                changed.wait(lock, ready);
            } else if (!changed.wait_until(lock, *due, ready)) {
                lock.unlock();
                send_due();
                continue;
            }
            if (stopping) break;
            job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
        }
        // A stray exception from the index costs this job, not the thread.
        try {
            if (job.sync)
                sync();
            else
                apply(job);
        } catch (...) {
        }
        std::lock_guard lock(mutex);
        busy = false;
        changed.notify_all();
    }
    stop_watching();
}

void FolderKeeper::State::announce(const std::string& folder_id, std::uint64_t changes) {
    if (!bindings.progress || changes == 0) return;
    announced[folder_id].changes += changes;
    send_due();
}

std::optional<std::chrono::steady_clock::time_point> FolderKeeper::State::next_due() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& [folder_id, at] : announced)
        if (at.changes > 0 && (!due || at.sent + folders::PROGRESS_EVENT_GAP < *due))
            due = at.sent + folders::PROGRESS_EVENT_GAP;
    return due;
}

// Sends each folder's event that is due: one event for the changes applied
// since the last.
void FolderKeeper::State::send_due() {
    const auto now = std::chrono::steady_clock::now();
    for (auto at = announced.begin(); at != announced.end();) {
        Announced& folder = at->second;
        if (folder.changes == 0 || now - folder.sent < folders::PROGRESS_EVENT_GAP) {
            ++at;
            continue;
        }
        const std::uint64_t changes = std::exchange(folder.changes, 0);
        folder.sent = now;
        const auto row = store ? store->folder(at->first) : Result<std::optional<folders::Folder>>(std::nullopt);
        // A pass under way sends its own progress; a folder gone has no row.
        if (row && *row && (*row)->state != folders::STATE_INDEXING)
            bindings.progress(folders::progress_event(**row, folders::IndexProgress{at->first, changes, changes}));
        ++at;
    }
}

void FolderKeeper::State::stop_watching() {
    std::shared_ptr<FolderWatcher> old;
    {
        std::lock_guard lock(mutex);
        old = std::move(watcher);
    }
    // Joined here, outside the lock its deliveries take.
    old.reset();
    // The next account's window lists its own folders.
    announced.clear();
    store.reset();
    index_file.reset();
    account.reset();
    watched.clear();
}

void FolderKeeper::State::sync() {
    auto index = bindings.account_index ? bindings.account_index() : Result<folders::AccountIndex>(fail(""));
    if (!index) {
        stop_watching();
        return;
    }
    const auto identity = storage::read_file_identity(index->index_file);
    if (!account || account->account_ref != index->account_ref || account->index_file != index->index_file ||
        identity != index_file) {
        stop_watching();
        auto opened = folders::FolderStore::open(index->index_file);
        if (!opened) return;
        const std::string account_ref = index->account_ref;
        auto started = FolderWatcher::start(
            std::make_shared<IndexFileRows>(index->index_file),
            [this, account_ref](std::vector<Change> changes) { push(Job{false, account_ref, std::move(changes)}); },
            bindings.options);
        if (!started) return;
        store.emplace(std::move(*opened));
        index_file = storage::read_file_identity(index->index_file);
        account = std::move(*index);
        std::lock_guard lock(mutex);
        watcher = std::shared_ptr<FolderWatcher>(std::move(*started));
    }
    const auto present = store->folders();
    if (!present) return;
    std::set<std::string> now;
    for (const folders::Folder& folder : *present) {
        // A stopped pass means the user wants none of the folder read now.
        if (folder.state == folders::STATE_STOPPED) continue;
        now.insert(folder.folder_id);
        if (watched.contains(folder.folder_id)) continue;
        watcher->watch(WatchedFolder{
            .folder_id = folder.folder_id,
            .root = folder.root,
            .exclude = [patterns = folder.exclude](std::string_view relative, bool directory) {
                return !folders::walk_takes(patterns, relative, directory);
            },
            // A pass under way reads every file anyway.
            .compare_at_start = folder.state != folders::STATE_INDEXING,
        });
    }
    for (const std::string& folder_id : watched)
        if (!now.contains(folder_id)) watcher->unwatch(folder_id);
    watched = std::move(now);
}

void FolderKeeper::State::apply(const Job& job) {
    if (!account || !store || job.account_ref != account->account_ref) return;
    // Each folder's state once per batch: a folder stopped meanwhile is left
    // as the user stopped it.
    std::map<std::string, std::optional<folders::Folder>> folder_of;
    const auto current = [&](const std::string& folder_id) -> const std::optional<folders::Folder>& {
        auto [at, added] = folder_of.try_emplace(folder_id);
        if (added) {
            auto read = store->folder(folder_id);
            if (read) at->second = std::move(*read);
        }
        return at->second;
    };
    std::map<std::string, std::uint64_t> applied;
    for (const Change& change : job.changes) {
        const auto& folder = current(change.folder_id);
        if (!folder || folder->state == folders::STATE_STOPPED) continue;
        if (change.kind != ChangeKind::overflowed) ++applied[change.folder_id];
        switch (change.kind) {
            case ChangeKind::changed:
                (void)folders::reindex_file(*store, change.folder_id, change.relative_path);
                break;
            case ChangeKind::removed:
                (void)folders::remove_file(*store, change.folder_id, change.relative_path);
                break;
            case ChangeKind::moved:
                (void)folders::remove_file(*store, change.folder_id, change.from);
                (void)folders::reindex_file(*store, change.folder_id, change.relative_path);
                break;
            case ChangeKind::root_missing:
                (void)folders::mark_folder_missing(*store, change.folder_id, change.problem);
                folder_of.erase(change.folder_id);
                break;
            case ChangeKind::root_back:
                (void)store->set_state(change.folder_id, folders::STATE_READY, std::nullopt, folders::STATE_MISSING);
                folder_of.erase(change.folder_id);
                break;
            case ChangeKind::watch_limit:
                (void)store->set_state(change.folder_id, folder->state, change.problem, folder->state);
                folder_of.erase(change.folder_id);
                break;
            case ChangeKind::overflowed:
                // The sweep that follows reports what was dropped.
                break;
        }
    }
    for (const auto& [folder_id, changes] : applied) announce(folder_id, changes);
}

FolderKeeper::FolderKeeper(FolderKeeperBindings bindings)
    : m_state(std::make_shared<State>(std::move(bindings))),
      m_thread(start_named_thread("knowledge-keep", [state = m_state] { state->run(); })) {}

FolderKeeper::~FolderKeeper() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        m_state->changed.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
}

void FolderKeeper::refresh() { m_state->push(Job{true, "", {}}); }

bool FolderKeeper::wait_until_idle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::shared_ptr<FolderWatcher> watcher;
        std::uint64_t queued = 0;
        {
            std::unique_lock lock(m_state->mutex);
            if (!m_state->changed.wait_until(lock, deadline, [&] { return m_state->jobs.empty() && !m_state->busy; }))
                return false;
            watcher = m_state->watcher;
            queued = m_state->queued;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (watcher && !watcher->wait_until_quiet(std::max(left, std::chrono::milliseconds(0)))) return false;
        std::lock_guard lock(m_state->mutex);
        // Nothing delivered while the watcher settled: done.
        if (m_state->queued == queued && m_state->jobs.empty() && !m_state->busy) return true;
    }
}

}  // namespace talix::knowledge::watch
