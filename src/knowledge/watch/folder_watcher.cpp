#include "knowledge/watch/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "knowledge/watch/folder_sweep.h"
#include "knowledge/watch/notices.h"
#include "knowledge/watch/pending_changes.h"

namespace talix::knowledge::watch {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point NEVER = Clock::time_point::max();

constexpr std::uint32_t TREE_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// The directories above a watched folder: told when one of them is renamed
// or deleted, which takes the folder's path away without a notice on the
// folder itself.
constexpr std::uint32_t GUARD_MASK = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The nearest directory above a missing folder: told as well when the folder
// (or the next directory toward it) is made or moved there.
constexpr std::uint32_t WAIT_MASK = GUARD_MASK | IN_CREATE | IN_MOVED_TO;

// A rename's two notices come from one rename call, so they are read
// together; the grace covers a reader that ran between the two.
constexpr auto MOVE_PAIR_GRACE = std::chrono::milliseconds(20);

// File systems whose notices miss what other machines change.
constexpr std::array<unsigned long, 10> REMOTE_FILE_SYSTEMS = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE (sshfs, rclone, ...)
    0x01021997,  // 9P
    0x5346414F,  // AFS
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x564C,      // NCP
};

bool on_remote_file_system(const std::filesystem::path& root) {
    struct statfs info {};
    if (::statfs(root.c_str(), &info) != 0) return false;
    const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    return std::find(REMOTE_FILE_SYSTEMS.begin(), REMOTE_FILE_SYSTEMS.end(), type) != REMOTE_FILE_SYSTEMS.end();
}

bool is_plain_directory(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The device a path lies on; 0 when it cannot be looked at.
dev_t device_of(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

bool at_or_below(std::string_view path, std::string_view directory) {
    return path == directory ||
           (path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/');
}

int poll_timeout(Clock::time_point deadline, Clock::time_point now) {
    if (deadline == NEVER) return -1;
    if (deadline <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(wait, 60'000));
}

}  // namespace

// The watcher thread's records; named, since State holds them.
namespace watcher_records {

using Clock = std::chrono::steady_clock;

struct Command {
    bool watch = true;
    WatchedFolder folder;
};

struct Folder {
    WatchedFolder given;
    std::unique_ptr<FolderSweep> sweep;
    bool missing = false;
    bool limited = false;
    bool limit_told = false;
    bool remote = false;
    // Relative directory → its watch.
    std::map<std::string, int> watches;
    // While there: the directories above it that are watched, and the
    // folder's own inode (a folder made again under its name is another).
    std::vector<int> guards;
    ino_t inode = 0;
    // Whether the folder is a file system of its own mounted there: once
    // that is unmounted, the empty directory under it is not the folder.
    bool mount_point = false;
    // While missing: the directory above it that is watched.
    int above_wd = -1;
    std::filesystem::path above;
    Clock::time_point next_pass = NEVER;
    Clock::time_point next_missing_check = NEVER;

    bool trusted() const { return !limited && !remote; }
};

struct WatchedDirectory {
    std::string folder_id;
    std::string relative;
};

// A directory above one or more folders, watched for them.
struct Above {
    std::filesystem::path path;
    std::uint32_t mask = 0;
    // Missing folders waiting for their path to come back through it.
    std::vector<std::string> waiting;
    // Folders whose path goes through it.
    std::vector<std::string> guarding;
};

struct MoveOut {
    std::string folder_id;
    std::string relative;
    bool directory = false;
    bool excluded = false;
    Clock::time_point at;
};

}  // namespace watcher_records

using namespace watcher_records;

struct FolderWatcher::State {
    State(std::shared_ptr<IndexedFiles> index_in, Deliver deliver_in, WatcherOptions options_in, UniqueFd notify_in,
          UniqueFd wake_in)
        : options(options_in),
          index(std::move(index_in)),
          deliver(std::move(deliver_in)),
          notify(std::move(notify_in)),
          wake(std::move(wake_in)),
          pending(options.settle, options.longest_delay) {}

    const WatcherOptions options;
    const std::shared_ptr<IndexedFiles> index;
    const Deliver deliver;
    const UniqueFd notify;
    const UniqueFd wake;

    // Shared with the callers.
    std::mutex mutex;
    std::condition_variable quiet_changed;
    std::deque<Command> commands;
    bool quiet = true;

    // The watcher thread's own.
    std::map<std::string, Folder> folders;
    std::unordered_map<int, WatchedDirectory> directories;
    std::unordered_map<int, Above> above_of;
    PendingChanges pending;
    std::map<std::uint32_t, MoveOut> moves_out;
    std::vector<Change> out;
    Clock::time_point next_slice = NEVER;
    std::string last_swept;
    Clock::time_point now = Clock::now();

    void post(Command command) {
        {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
            quiet = false;
        }
        ring();
    }
    void ring() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    }

    void run(const std::stop_token& stop);
    void take_commands();
    void read_notices_now();
    void handle(const Notice& notice);
    void arrived(Folder& folder, const std::string& relative, bool directory, bool excluded, const MoveOut* from);
    void expire_moves();
    void run_schedules();
    void sweep_slice();
    void flush();
    void publish_quiet();
    Clock::time_point next_deadline() const;

    void begin(Folder& folder, bool compare);
    void end(Folder& folder);
    void add_watch(Folder& folder, const std::string& relative);
    void unwatch_below(Folder& folder, const std::string& relative);
    void rename_watches(Folder& folder, const std::string& from, const std::string& to);
    void folder_missing(Folder& folder);
    void watch_above(Folder& folder);
    void release_above(Folder& folder);
    int hold_above(const std::filesystem::path& path, const std::string& folder_id, bool waiting);
    void let_go_above(int wd, const std::string& folder_id);
    void guard(Folder& folder);
    bool still_there(const Folder& folder) const;
    void above_notice(const Notice& notice, Above& above);
    void check_back(Folder& folder);
    void touch(Folder& folder, const std::string& relative);
    void start_sweep(Folder& folder);
    void overflowed();
    Folder* find(const std::string& folder_id) {
        auto at = folders.find(folder_id);
        return at == folders.end() ? nullptr : &at->second;
    }
    void tell(const Folder& folder, ChangeKind kind, std::string_view problem = {}) {
        out.push_back(Change{folder.given.folder_id, kind, "", "", std::string(problem)});
    }
};

void FolderWatcher::State::run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0}, pollfd{notify.get(), POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout(next_deadline(), Clock::now()));
        if (ready < 0 && errno != EINTR) break;
        now = Clock::now();
        if (stop.stop_requested()) break;
        if ((fds[1].revents & POLLIN) != 0) {
            // Notices to take: not quiet until this round's changes are
            // delivered and what they began (a sweep) is counted at its end,
            // so a waiter woken by a delivered change does not find the
            // quiet of the round before.
            std::lock_guard lock(mutex);
            quiet = false;
        }
        // A stray exception from a callee (the index, an exclude function, the
        // delivery) costs this round, not the thread.
        try {
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t rings = 0;
                [[maybe_unused]] const auto got = ::read(wake.get(), &rings, sizeof rings);
                take_commands();
            }
            if ((fds[1].revents & POLLIN) != 0) read_notices_now();
            now = Clock::now();
            expire_moves();
            // After the slice: a pass that just ended sets when the next one
            // of a folder swept on a schedule is due.
            sweep_slice();
            run_schedules();
            flush();
            if (!out.empty()) deliver(std::exchange(out, {}));
        } catch (...) {
            out.clear();
        }
        publish_quiet();
    }
    for (auto& [id, folder] : folders) end(folder);
    folders.clear();
}

void FolderWatcher::State::publish_quiet() {
    bool sweeping = false;
    for (const auto& [id, folder] : folders) sweeping = sweeping || (folder.sweep && !folder.sweep->idle());
    const bool now_quiet = !sweeping && pending.size() == 0 && moves_out.empty();
    std::lock_guard lock(mutex);
    quiet = now_quiet && commands.empty();
    if (quiet) quiet_changed.notify_all();
}

Clock::time_point FolderWatcher::State::next_deadline() const {
    Clock::time_point next = pending.next_due().value_or(NEVER);
    for (const auto& [cookie, move] : moves_out) next = std::min(next, move.at + MOVE_PAIR_GRACE);
    next = std::min(next, next_slice);
    for (const auto& [id, folder] : folders) next = std::min({next, folder.next_pass, folder.next_missing_check});
    return next;
}

void FolderWatcher::State::take_commands() {
    std::deque<Command> taken;
    {
        std::lock_guard lock(mutex);
        taken.swap(commands);
    }
    for (Command& command : taken) {
        if (Folder* old = find(command.folder.folder_id)) {
            end(*old);
            folders.erase(command.folder.folder_id);
        }
        if (!command.watch) continue;
        const std::string id = command.folder.folder_id;
        Folder& folder = folders[id];
        folder.given = std::move(command.folder);
        folder.sweep = std::make_unique<FolderSweep>(id, folder.given.root, folder.given.exclude);
        begin(folder, folder.given.compare_at_start);
    }
}

void FolderWatcher::State::begin(Folder& folder, bool compare) {
    if (!is_plain_directory(folder.given.root)) {
        folder_missing(folder);
        return;
    }
    folder.remote = on_remote_file_system(folder.given.root);
    guard(folder);
    if (compare) {
        folder.sweep->full_pass();
    } else {
        folder.sweep->walk("", false, false);
    }
    start_sweep(folder);
}

void FolderWatcher::State::end(Folder& folder) {
    for (const auto& [relative, wd] : folder.watches) {
        ::inotify_rm_watch(notify.get(), wd);
        directories.erase(wd);
    }
    folder.watches.clear();
    for (const int wd : folder.guards) let_go_above(wd, folder.given.folder_id);
    folder.guards.clear();
    release_above(folder);
    pending.drop_folder(folder.given.folder_id);
    std::erase_if(moves_out, [&](const auto& item) { return item.second.folder_id == folder.given.folder_id; });
    if (folder.sweep) folder.sweep->clear();
}

void FolderWatcher::State::start_sweep(Folder& folder) {
    if (folder.sweep && !folder.sweep->idle()) next_slice = std::min(next_slice, now);
}

void FolderWatcher::State::add_watch(Folder& folder, const std::string& relative) {
    if (folder.limited) return;
    const std::filesystem::path path = relative.empty() ? folder.given.root : folder.given.root / relative;
    const int wd = ::inotify_add_watch(notify.get(), path.c_str(), TREE_MASK);
    if (wd < 0) {
        if (errno == ENOSPC || errno == ENOMEM) {
            folder.limited = true;
            if (!folder.limit_told) {
                folder.limit_told = true;
                tell(folder, ChangeKind::watch_limit, FOLDER_WATCH_LIMIT);
            }
        }
        return;
    }
    // The kernel answers a directory it already watches with the same watch:
    // a directory renamed without our noticing keeps only its new name.
    if (auto known = directories.find(wd); known != directories.end()) {
        if (Folder* owner = find(known->second.folder_id)) {
            auto name = owner->watches.find(known->second.relative);
            if (name != owner->watches.end() && name->second == wd) owner->watches.erase(name);
        }
    }
    directories[wd] = WatchedDirectory{folder.given.folder_id, relative};
    folder.watches[relative] = wd;
}

void FolderWatcher::State::unwatch_below(Folder& folder, const std::string& relative) {
    for (auto at = folder.watches.lower_bound(relative); at != folder.watches.end() && at_or_below(at->first, relative);) {
        ::inotify_rm_watch(notify.get(), at->second);
        directories.erase(at->second);
        at = folder.watches.erase(at);
    }
}

void FolderWatcher::State::rename_watches(Folder& folder, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto at = folder.watches.lower_bound(from); at != folder.watches.end() && at_or_below(at->first, from);) {
        moved.emplace_back(to + at->first.substr(from.size()), at->second);
        at = folder.watches.erase(at);
    }
    for (auto& [relative, wd] : moved) {
        directories[wd] = WatchedDirectory{folder.given.folder_id, relative};
        folder.watches[std::move(relative)] = wd;
    }
}

void FolderWatcher::State::folder_missing(Folder& folder) {
    if (folder.missing) return;
    // The passages stay: what the notices said about its files as it went
    // (a recursive delete reports every file first) is forgotten with it.
    end(folder);
    folder.missing = true;
    folder.next_pass = NEVER;
    tell(folder, ChangeKind::root_missing, FOLDER_MISSING);
    watch_above(folder);
}

int FolderWatcher::State::hold_above(const std::filesystem::path& path, const std::string& folder_id, bool waiting) {
    const std::uint32_t role = waiting ? WAIT_MASK : GUARD_MASK;
    std::uint32_t mask = role;
    for (const auto& [wd, above] : above_of)
        if (above.path == path) mask |= above.mask;
    // One watch per directory: its mask is what all its roles need.
    const int wd = ::inotify_add_watch(notify.get(), path.c_str(), mask);
    if (wd < 0) return -1;
    Above& above = above_of[wd];
    above.path = path;
    above.mask = mask;
    auto& list = waiting ? above.waiting : above.guarding;
    if (std::find(list.begin(), list.end(), folder_id) == list.end()) list.push_back(folder_id);
    return wd;
}

void FolderWatcher::State::let_go_above(int wd, const std::string& folder_id) {
    auto at = above_of.find(wd);
    if (at == above_of.end()) return;
    std::erase(at->second.waiting, folder_id);
    std::erase(at->second.guarding, folder_id);
    if (at->second.waiting.empty() && at->second.guarding.empty()) {
        ::inotify_rm_watch(notify.get(), wd);
        above_of.erase(at);
        return;
    }
    if (at->second.waiting.empty() && at->second.mask != GUARD_MASK) {
        // Only guarding now: stop hearing of every file made in it. The path
        // may name another directory by now; that one is not ours to watch.
        const int same = ::inotify_add_watch(notify.get(), at->second.path.c_str(), GUARD_MASK);
        if (same == wd) {
            at->second.mask = GUARD_MASK;
        } else if (same >= 0 && !above_of.contains(same) && !directories.contains(same)) {
            ::inotify_rm_watch(notify.get(), same);
        }
    }
}

void FolderWatcher::State::guard(Folder& folder) {
    struct stat status {};
    folder.inode = ::lstat(folder.given.root.c_str(), &status) == 0 ? status.st_ino : 0;
    folder.mount_point = status.st_dev != device_of(folder.given.root.parent_path());
    for (std::filesystem::path above = folder.given.root.parent_path(); above != above.root_path() && !above.empty();
         above = above.parent_path()) {
        const int wd = hold_above(above, folder.given.folder_id, false);
        if (wd >= 0) folder.guards.push_back(wd);
    }
}

bool FolderWatcher::State::still_there(const Folder& folder) const {
    struct stat status {};
    return ::lstat(folder.given.root.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_ino == folder.inode;
}

void FolderWatcher::State::release_above(Folder& folder) {
    if (folder.above_wd >= 0) let_go_above(folder.above_wd, folder.given.folder_id);
    folder.above_wd = -1;
    folder.above.clear();
    folder.next_missing_check = NEVER;
}

void FolderWatcher::State::watch_above(Folder& folder) {
    release_above(folder);
    folder.next_missing_check = now + options.missing_check_every;
    for (std::filesystem::path above = folder.given.root.parent_path(); !above.empty();
         above = above.parent_path()) {
        const int wd = hold_above(above, folder.given.folder_id, true);
        if (wd >= 0) {
            folder.above_wd = wd;
            folder.above = above;
            break;
        }
        if (above == above.root_path()) break;
    }
    // It may have come back before the watch was in place.
    if (is_plain_directory(folder.given.root)) check_back(folder);
}

void FolderWatcher::State::check_back(Folder& folder) {
    if (!folder.missing) return;
    if (!is_plain_directory(folder.given.root)) {
        // Something on the way to it may be there now: watch closer.
        watch_above(folder);
        return;
    }
    // The directory a drive was mounted on, without the drive: still away
    // (the slow check sees the drive mounted again; no notice does).
    if (folder.mount_point && device_of(folder.given.root) == device_of(folder.given.root.parent_path())) return;
    release_above(folder);
    folder.missing = false;
    tell(folder, ChangeKind::root_back);
    begin(folder, true);
}

void FolderWatcher::State::touch(Folder& folder, const std::string& relative) {
    if (pending.size_of(folder.given.folder_id) >= options.most_pending) {
        // Too many notices at once to settle path by path (a tree unpacked):
        // a sweep begun after them finds it all.
        pending.drop_folder(folder.given.folder_id);
        folder.sweep->full_pass();
        start_sweep(folder);
        return;
    }
    pending.touch(folder.given.folder_id, relative, now);
}

void FolderWatcher::State::overflowed() {
    for (auto& [id, folder] : folders) {
        if (folder.missing) {
            check_back(folder);
            continue;
        }
        tell(folder, ChangeKind::overflowed);
        folder.sweep->full_pass();
        start_sweep(folder);
    }
}

void FolderWatcher::State::read_notices_now() {
    alignas(inotify_event) static thread_local char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(notify.get(), buffer, sizeof buffer);
        if (got <= 0) return;
        for (const Notice& notice : read_notices(std::string_view(buffer, static_cast<std::size_t>(got))))
            handle(notice);
    }
}

void FolderWatcher::State::handle(const Notice& notice) {
    if ((notice.mask & IN_Q_OVERFLOW) != 0) {
        overflowed();
        return;
    }
    if (auto above = above_of.find(notice.wd); above != above_of.end()) {
        above_notice(notice, above->second);
        return;
    }
    auto known = directories.find(notice.wd);
    if (known == directories.end()) return;
    const WatchedDirectory place = known->second;
    Folder* found = find(place.folder_id);
    if (found == nullptr) return;
    Folder& folder = *found;
    if ((notice.mask & IN_IGNORED) != 0) {
        directories.erase(known);
        if (auto name = folder.watches.find(place.relative); name != folder.watches.end() && name->second == notice.wd)
            folder.watches.erase(name);
        if (place.relative.empty()) folder_missing(folder);
        return;
    }
    if ((notice.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        if (place.relative.empty()) {
            folder_missing(folder);
        } else if ((notice.mask & IN_UNMOUNT) != 0) {
            // A file system mounted below the folder went: what is there now
            // is the directory under it.
            folder.sweep->prune(place.relative, true);
            folder.sweep->walk(place.relative, true);
            start_sweep(folder);
        }
        return;
    }
    const std::string relative = child_path(place.relative, notice.name);
    const bool directory = (notice.mask & IN_ISDIR) != 0;
    const bool excluded = folder.given.exclude && folder.given.exclude(relative, directory);
    if ((notice.mask & IN_MOVED_FROM) != 0) {
        moves_out[notice.cookie] = MoveOut{folder.given.folder_id, relative, directory, excluded, now};
        return;
    }
    if ((notice.mask & IN_MOVED_TO) != 0) {
        auto pair = moves_out.find(notice.cookie);
        if (pair == moves_out.end()) {
            arrived(folder, relative, directory, excluded, nullptr);
            return;
        }
        const MoveOut from = std::move(pair->second);
        moves_out.erase(pair);
        arrived(folder, relative, directory, excluded, &from);
        return;
    }
    if (excluded) return;
    if (directory) {
        if ((notice.mask & IN_CREATE) != 0) {
            // Watched before it is read: what is written into it before the
            // watch is in place is found by the walk, what comes after by
            // the notices.
            folder.sweep->walk(relative, true);
            start_sweep(folder);
        } else if ((notice.mask & IN_DELETE) != 0) {
            unwatch_below(folder, relative);
            folder.sweep->prune(relative, true);
            start_sweep(folder);
        }
        return;
    }
    touch(folder, relative);
}

void FolderWatcher::State::above_notice(const Notice& notice, Above& above) {
    const std::vector<std::string> waiting = above.waiting;
    const std::vector<std::string> guarding = above.guarding;
    const bool gone = (notice.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
    if ((notice.mask & IN_IGNORED) != 0) {
        above_of.erase(notice.wd);
        for (const auto& id : waiting)
            if (Folder* folder = find(id); folder && folder->above_wd == notice.wd) folder->above_wd = -1;
        for (const auto& id : guarding)
            if (Folder* folder = find(id)) std::erase(folder->guards, notice.wd);
    }
    if (gone) {
        for (const auto& id : guarding)
            if (Folder* folder = find(id); folder && !folder->missing && !still_there(*folder)) folder_missing(*folder);
    }
    for (const auto& id : waiting) {
        Folder* folder = find(id);
        if (folder == nullptr || !folder->missing) continue;
        if (gone) {
            watch_above(*folder);
            continue;
        }
        // Only the next name on the way to the folder matters.
        const auto rest = folder->given.root.lexically_relative(folder->above);
        if (!rest.empty() && rest.begin()->native() == notice.name) check_back(*folder);
    }
}

void FolderWatcher::State::arrived(Folder& folder, const std::string& relative, bool directory, bool excluded,
                                   const MoveOut* from) {
    Folder* origin = from != nullptr && !from->excluded ? find(from->folder_id) : nullptr;
    if (origin != nullptr && origin->missing) origin = nullptr;
    const bool same_folder = origin == &folder;
    if (directory) {
        if (same_folder && !excluded) {
            rename_watches(folder, from->relative, relative);
            folder.sweep->prune(from->relative, true);
        } else if (origin != nullptr) {
            unwatch_below(*origin, from->relative);
            origin->sweep->prune(from->relative, true);
            start_sweep(*origin);
        }
        if (!excluded) folder.sweep->walk(relative, true);
        start_sweep(folder);
        return;
    }
    if (same_folder && !excluded) {
        if (pending.size_of(folder.given.folder_id) + 2 > options.most_pending) {
            touch(folder, from->relative);
            touch(folder, relative);
        } else {
            pending.move(folder.given.folder_id, from->relative, relative, now);
        }
        return;
    }
    if (origin != nullptr) touch(*origin, from->relative);
    if (!excluded) touch(folder, relative);
}

void FolderWatcher::State::expire_moves() {
    for (auto at = moves_out.begin(); at != moves_out.end();) {
        if (at->second.at + MOVE_PAIR_GRACE > now) {
            ++at;
            continue;
        }
        // Moved out of every watched folder.
        const MoveOut move = std::move(at->second);
        at = moves_out.erase(at);
        Folder* folder = find(move.folder_id);
        if (folder == nullptr || folder->missing || move.excluded) continue;
        if (move.directory) {
            unwatch_below(*folder, move.relative);
            folder->sweep->prune(move.relative, true);
            start_sweep(*folder);
        } else {
            touch(*folder, move.relative);
        }
    }
}

void FolderWatcher::State::run_schedules() {
    for (auto& [id, folder] : folders) {
        if (folder.missing) {
            if (folder.next_missing_check <= now) {
                folder.next_missing_check = now + options.missing_check_every;
                check_back(folder);
            }
            continue;
        }
        if (folder.trusted() || !folder.sweep->idle()) {
            folder.next_pass = NEVER;
            continue;
        }
        if (folder.next_pass == NEVER) {
            folder.next_pass = now + options.untrusted_pass_every;
        } else if (folder.next_pass <= now) {
            folder.next_pass = NEVER;
            folder.sweep->full_pass();
            start_sweep(folder);
        }
    }
}

void FolderWatcher::State::sweep_slice() {
    if (next_slice > now) return;
    next_slice = NEVER;
    std::vector<Folder*> sweeping;
    for (auto& [id, folder] : folders)
        if (!folder.missing && !folder.sweep->idle()) sweeping.push_back(&folder);
    if (sweeping.empty()) return;
    // Folders take turns in starting a slice.
    auto first = std::find_if(sweeping.begin(), sweeping.end(),
                              [&](const Folder* folder) { return folder->given.folder_id > last_swept; });
    std::rotate(sweeping.begin(), first, sweeping.end());
    std::size_t budget = options.sweep_slice;
    std::vector<std::string> found;
    for (Folder* folder : sweeping) {
        if (budget == 0) break;
        last_swept = folder->given.folder_id;
        found.clear();
        budget -= folder->sweep->step(
            *index, budget, [&](const std::string& relative) { add_watch(*folder, relative); }, found);
        // Paced by the slices, so never more than the settle time's worth.
        for (const std::string& relative : found) pending.touch(folder->given.folder_id, relative, now);
    }
    for (Folder* folder : sweeping)
        if (!folder->sweep->idle()) next_slice = now + options.sweep_pause;
}

void FolderWatcher::State::flush() {
    for (PendingChanges::Due& due : pending.take_due(now)) {
        Folder* folder = find(due.folder_id);
        if (folder == nullptr || folder->missing) continue;
        const auto indexable = [&](const std::string& relative) {
            return !excluded_file(folder->given.exclude, relative) &&
                   regular_file_stamp(folder->given.root / relative).has_value();
        };
        if (!indexable(due.relative_path)) {
            if (due.from) out.push_back(Change{due.folder_id, ChangeKind::removed, *due.from, "", ""});
            out.push_back(Change{due.folder_id, ChangeKind::removed, std::move(due.relative_path), "", ""});
        } else if (due.from) {
            out.push_back(Change{due.folder_id, ChangeKind::moved, std::move(due.relative_path), *due.from, ""});
        } else {
            out.push_back(Change{due.folder_id, ChangeKind::changed, std::move(due.relative_path), "", ""});
        }
    }
}

std::string_view change_kind_name(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::changed: return "changed";
        case ChangeKind::removed: return "removed";
        case ChangeKind::moved: return "moved";
        case ChangeKind::root_missing: return "root_missing";
        case ChangeKind::root_back: return "root_back";
        case ChangeKind::overflowed: return "overflowed";
        case ChangeKind::watch_limit: return "watch_limit";
    }
    return "changed";
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(std::shared_ptr<IndexedFiles> index, Deliver deliver,
                                                            WatcherOptions options) {
    UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify) {
        return fail(errno == EMFILE ? "The system's limit on watched folders was reached, so folders given as "
                                      "knowledge are not kept in step. Close another program that watches files."
                                    : "Folders given as knowledge could not be watched for changes.");
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail("Folders given as knowledge could not be watched for changes.");
    auto state = std::make_shared<State>(std::move(index), std::move(deliver), options, std::move(notify),
                                         std::move(wake));
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(state)));
}

FolderWatcher::FolderWatcher(std::shared_ptr<State> state)
    : m_state(std::move(state)),
      m_thread(start_named_thread("knowledge-watch",
                                  [state = m_state](std::stop_token stop) { state->run(stop); })) {}

FolderWatcher::~FolderWatcher() {
    m_thread.request_stop();
    m_state->ring();
    if (m_thread.joinable()) m_thread.join();
}

void FolderWatcher::watch(WatchedFolder folder) { m_state->post(Command{true, std::move(folder)}); }

void FolderWatcher::unwatch(const std::string& folder_id) {
    Command command;
    command.watch = false;
    command.folder.folder_id = folder_id;
    m_state->post(std::move(command));
}

bool FolderWatcher::wait_until_quiet(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    return m_state->quiet_changed.wait_for(lock, timeout, [&] { return m_state->quiet; });
}

}  // namespace talix::knowledge::watch
