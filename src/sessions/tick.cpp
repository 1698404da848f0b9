#include "sessions/tick.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/c_handle.h"
#include "base/poisonable_mutex.h"
#include "base/unique_fd.h"
#include "base/unicode.h"
#include "sessions/schema.h"
#include "sessions/projection.h"
#include "sessions/sources.h"
#include "sessions/watch.h"
#include "storage/sqlite.h"
#include "storage/unsynced_commits.h"

namespace talix::sessions {

namespace fs = std::filesystem;

namespace {

struct TickState {
    using Entry = std::pair<std::string, std::filesystem::path>;  // runtime word, path
    using Listing = CHandle<DIR, closedir>;
    // What every entry of a folder is checked against, worked out once for
    // the folder: its runtime, its components below the root its entries lie
    // in (the first attached root of the runtime holding the folder; all of
    // them when none does), and, in list order before that root, the names
    // of roots sitting directly in the folder (an entry so named is a root
    // itself).
    struct FolderRule {
        std::string runtime;
        std::vector<std::string> below_root;
        std::vector<std::string> roots_named;
    };
    struct OpenFolder {
        FolderRule rule;
        Listing listing;
        // The path of the entry at hand: the folder's as the walk spells it,
        // a separator, the entry's name (only the name is written anew for
        // each entry).
        std::string entry;
        std::size_t entry_prefix = 0;
    };
    // A watched folder: its path as the walk spells it, with a separator at
    // the end, and its rule (one per runtime whose walk reached it).
    struct Watched {
        std::string folder;
        FolderRule rule;
    };
    // What the walk remembers of one file: its fingerprint, when it is up to
    // date or could not be read as it is, the sweep that last found it (a
    // file is taken once a sweep), whether it waits in the pending queue (it
    // is queued once), and whether its last pass failed: such a file is
    // looked at again only once its size, time or inode change time (a mode
    // made readable) differs, not on every sweep.
    struct Known {
        std::optional<Fingerprint> fingerprint;
        std::uint64_t seen_in_sweep = 0;
        bool queued = false;
        bool unreadable = false;
    };
    struct RootIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const RootIdentity&) const = default;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::vector<std::pair<std::string, std::string>> sources;
    std::deque<Entry> folders;
    std::deque<Entry> pending;
    std::optional<OpenFolder> current;
    // By path text, repeated separators counted as one (the path's own
    // equality).
    std::unordered_map<std::string, Known, TextHash, std::equal_to<>> known;
    // How many of those hold no fingerprint, only the mark of a sweep: a
    // new sweep drops them, and looks for them only when there are some.
    std::size_t unprinted = 0;
    std::uint64_t sweep = 1;
    std::uint64_t files_discovered = 0;
    std::uint64_t file_errors = 0;

    // The kernel's notices of the walked folders. While they can be trusted
    // (every folder the last sweep listed is watched, no notice was lost, no
    // watched folder went away, the roots are the folders they were, and
    // the re-check has looked at every present session since that sweep
    // ended), the tick learns of new, changed, renamed and removed
    // transcripts from them alone: no sweep begins and no re-check runs.
    // Any doubt goes back to the sweeps and the re-check.
    FolderWatch watch;
    std::unordered_map<int, std::vector<Watched>> watched;
    // Every folder listed since the descriptor was opened is watched, and no
    // notice was lost.
    bool watch_complete = false;
    // A sweep is under way (begun, its folders not all listed yet).
    bool in_sweep = false;
    // A sweep ended with the watch complete.
    bool watched_sweep = false;
    // The re-check's place (the last session key it looked at), whether
    // its current round began after a watched sweep ended, and whether such
    // a round went through every present session.
    std::string recheck_after;
    bool recheck_counts = false;
    bool recheck_done = false;
    // A file's remembered fingerprint was dropped from outside the tick:
    // only a sweep would find the file again.
    bool sweep_wanted = false;
    // The attached roots' identities when the sweep began.
    std::vector<RootIdentity> roots;
};

struct TickStates {
    PoisonableMutex lock;
    std::map<std::string, TickState> states;
};

TickStates& tick_states() {
    static TickStates states;
    return states;
}

using TickClock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(TickClock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(TickClock::now() - start).count());
}

// The text a path is remembered by: repeated separators count as one, as
// they do when paths are compared.
std::string_view path_key(std::string_view text, std::string& scratch) {
    if (text.find("//") == std::string_view::npos) return text;
    scratch.clear();
    for (char c : text)
        if (c != '/' || scratch.empty() || scratch.back() != '/') scratch.push_back(c);
    return scratch;
}

TickState::Known* known_file(TickState& state, std::string_view text) {
    std::string scratch;
    const auto it = state.known.find(path_key(text, scratch));
    return it == state.known.end() ? nullptr : &it->second;
}

TickState::Known& known_file_made(TickState& state, std::string_view text) {
    std::string scratch;
    const std::string_view key = path_key(text, scratch);
    if (auto it = state.known.find(key); it != state.known.end()) return it->second;
    state.unprinted += 1;
    return state.known.emplace(std::string(key), TickState::Known{}).first->second;
}

void remember(TickState& state, const fs::path& file, const Fingerprint& print, bool unreadable = false) {
    TickState::Known& known = known_file_made(state, file.native());
    if (!known.fingerprint) state.unprinted -= 1;
    known.fingerprint = print;
    known.unreadable = unreadable;
}

// Whether the file opens for reading as a pass opens it, a regular file.
bool can_be_read(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file at `print` has nothing new for the index.
bool up_to_date(const TickState::Known& known, const Fingerprint& print) {
    if (known.fingerprint != print) return false;
    return !known.unreadable || known.fingerprint->changed == print.changed;
}

void forget(TickState& state, std::string_view file) {
    TickState::Known* known = known_file(state, file);
    if (known == nullptr || !known->fingerprint) return;
    known->fingerprint.reset();
    state.unprinted += 1;
}

// (runtime, path) at the back of the pending queue, unless it waits there.
void queue_file(TickState& state, TickState::Known& known, std::string runtime, fs::path path) {
    if (known.queued) return;
    known.queued = true;
    state.pending.emplace_back(std::move(runtime), std::move(path));
}

void begin_sweep(TickState& state) {
    state.sweep += 1;
    state.files_discovered = 0;
    // What a file's entry holds without a fingerprint is its mark of an
    // earlier sweep, which counts for nothing now (but while the file waits
    // in the pending queue).
    if (state.unprinted > 0) {
        std::erase_if(state.known,
                      [](const auto& entry) { return !entry.second.fingerprint && !entry.second.queued; });
        state.unprinted = static_cast<std::size_t>(
            std::count_if(state.known.begin(), state.known.end(), [](const auto& e) { return !e.second.fingerprint; }));
    }
}

bool settled(const TickState& state) {
    return state.watch.is_open() && state.watch_complete && state.watched_sweep && state.recheck_done;
}

// The notices can no longer be trusted: the sweeps and the re-check take
// over until a sweep ends with every folder watched again.
void lose_watch(TickState& state) {
    state.watch.close();
    state.watched.clear();
    state.watch_complete = false;
    state.watched_sweep = false;
    state.recheck_counts = false;
    state.recheck_done = false;
}

void reset_walk(TickState& state) {
    state.folders.clear();
    state.current.reset();
    state.pending.clear();
    state.known.clear();
    state.unprinted = 0;
    state.in_sweep = false;
    lose_watch(state);
    begin_sweep(state);
}

std::optional<TickState::RootIdentity> root_identity(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return TickState::RootIdentity{st.st_dev, st.st_ino};
}

// Whether every attached root is still the folder it was when the sweep
// began: a folder above a root renamed or replaced tells no watch.
bool roots_unchanged(const TickState& state) {
    if (state.roots.size() != state.sources.size()) return false;
    for (std::size_t i = 0; i < state.sources.size(); ++i) {
        const auto now = root_identity(state.sources[i].second);
        if (!now || *now != state.roots[i]) return false;
    }
    return true;
}

// What the entries of `folder` are checked against: the root an entry's
// path lies in is the first source of the runtime whose root is a leading
// part of it. Such a root either holds the folder itself (the same for every
// entry) or is one entry's own path (a root sitting directly in the
// folder), so the sources are compared once per folder.
TickState::FolderRule folder_rule(const TickState& state, std::string runtime, const fs::path& folder) {
    TickState::FolderRule out{std::move(runtime), {}, {}};
    const std::vector<std::string> parts = path_components(folder);
    std::size_t root_size = 0;
    for (const auto& [source_runtime, root] : state.sources) {
        if (source_runtime != out.runtime) continue;
        const std::vector<std::string> r = path_components(fs::path(root));
        if (r.size() <= parts.size() && std::equal(r.begin(), r.end(), parts.begin())) {
            root_size = r.size();
            break;
        }
        if (r.size() == parts.size() + 1 && std::equal(parts.begin(), parts.end(), r.begin()))
            out.roots_named.push_back(r.back());
    }
    for (std::size_t i = root_size; i < parts.size(); ++i)
        if (unicode::is_valid_utf8(parts[i])) out.below_root.push_back(parts[i]);
    return out;
}

// The folder's path as the walk joins names onto it (as fs::path's `/`).
std::string folder_prefix(const fs::path& folder) {
    std::string out = folder.native();
    if (!out.empty() && out.back() != '/') out.push_back('/');
    return out;
}

// The folder watched before it is listed, so that whatever changes in it
// after the listing passed is noticed. A folder that cannot be watched
// leaves the watch incomplete: the sweeps go on as without one.
void watch_folder(TickState& state, const TickState::FolderRule& rule, const fs::path& folder) {
    if (!state.watch.is_open() || !state.watch_complete) return;
    const int id = state.watch.add(folder.c_str());
    if (id < 0) {
        state.watch_complete = false;
        return;
    }
    auto& rules = state.watched[id];
    for (const auto& known : rules)
        if (known.rule.runtime == rule.runtime) return;
    rules.push_back(TickState::Watched{folder_prefix(folder), rule});
}

// The folder opened for listing, with what its entries are checked against.
std::optional<TickState::OpenFolder> open_folder(TickState& state, std::string runtime, const fs::path& folder) {
    TickState::FolderRule rule = folder_rule(state, std::move(runtime), folder);
    watch_folder(state, rule, folder);
    TickState::Listing listing(::opendir(folder.c_str()));
    if (!listing) return std::nullopt;
    TickState::OpenFolder out{std::move(rule), std::move(listing), folder_prefix(folder), 0};
    out.entry_prefix = out.entry.size();
    return out;
}

// The layout check of a file named `name` in a folder, against the root its
// path lies in.
bool valid_entry_layout(const TickState::FolderRule& folder, std::string_view name) {
    for (const auto& root_name : folder.roots_named)
        if (root_name == name) return false;  // the file is the root: nothing lies below it
    constexpr std::size_t MOST = 4;  // no layout has more components below its root
    std::string_view rest[MOST + 1];
    std::size_t n = 0;
    for (const auto& part : folder.below_root) {
        if (n == MOST) return false;
        rest[n++] = part;
    }
    if (unicode::is_valid_utf8(name)) {
        if (n == MOST) return false;
        rest[n++] = name;
    }
    return valid_layout_below(folder.runtime, std::span<const std::string_view>(rest, n));
}

// A file a notice named: queued when it is new or changed, marked missing
// when it is gone.
Result<void> look_at_file(storage::Connection& db, TickState& state, const std::string& runtime,
                          const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};  // the walk takes no links
    auto print = fingerprint(path.c_str());
    if (!print) {
        forget(state, path);
        if (::stat(path.c_str(), &st) != 0)
            TRY(db.execute_cached("UPDATE runtime_sessions SET source_state='missing',source_reason='source "
                                  "unavailable' WHERE id=?1 AND source_state='present'",
                                  session_key(runtime, fs::path(path))));
        return {};
    }
    TickState::Known& known = known_file_made(state, path);
    if (known.seen_in_sweep != state.sweep) {
        known.seen_in_sweep = state.sweep;
        state.files_discovered += 1;
    }
    if (up_to_date(known, *print)) return {};
    queue_file(state, known, runtime, fs::path(path));
    return {};
}

// What the kernel noticed since the last tick: new folders queued for
// listing (and watching), each named file looked at once. A lost notice, a
// watched folder removed or renamed, or one that vanished from under the
// watch loses the watch.
Result<void> take_notices(storage::Connection& db, TickState& state) {
    if (!state.watch.is_open()) return {};
    std::vector<FolderChange> changes;
    bool lost = !state.watch.drain(changes);
    std::vector<std::pair<std::string, std::string>> files;  // runtime, path
    for (const auto& change : changes) {
        if (change.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
            lost = true;
            continue;
        }
        const auto it = state.watched.find(change.folder);
        if (it == state.watched.end() || change.name.empty()) continue;
        for (const auto& watched : it->second) {
            std::string path = watched.folder + change.name;
            if (change.mask & IN_ISDIR) {
                if (change.mask & (IN_DELETE | IN_MOVED_FROM)) {
                    // Its files went with it, unnamed.
                    lost = true;
                } else if ((change.mask & (IN_CREATE | IN_MOVED_TO)) && change.name != "tool-results") {
                    struct stat st {};
                    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                        state.folders.emplace_back(watched.rule.runtime, fs::path(std::move(path)));
                }
                continue;
            }
            if (!valid_entry_layout(watched.rule, change.name)) continue;
            files.emplace_back(watched.rule.runtime, std::move(path));
        }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    for (const auto& [runtime, path] : files) TRY(look_at_file(db, state, runtime, path));
    if (lost) lose_watch(state);
    return {};
}

Result<void> discover(storage::Connection& db, TickState& state, TickClock::time_point start,
                      std::uint64_t half_budget_ms) {
    while (elapsed_ms(start) < half_budget_ms) {
        if (!state.current) {
            if (state.folders.empty()) return {};
            auto [runtime, folder] = std::move(state.folders.front());
            state.folders.pop_front();
            state.current = open_folder(state, std::move(runtime), folder);
            if (!state.current) state.file_errors += 1;
            continue;
        }
        auto& current = *state.current;
        errno = 0;
        const dirent* entry = ::readdir(current.listing.get());
        if (entry == nullptr) {
            // An entry that cannot be read ends the listing as far as the
            // platform lets it go on.
            if (errno != 0) state.file_errors += 1;
            state.current.reset();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        current.entry.resize(current.entry_prefix);
        current.entry.append(name);
        const std::string& path = current.entry;
        // The listing's own entry type, read with the names; the platform
        // is asked only when the folder's file system gives none.
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK) continue;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                state.file_errors += 1;
                continue;
            }
            if (S_ISLNK(st.st_mode)) continue;
            directory = S_ISDIR(st.st_mode);
        }
        if (directory) {
            if (name == "tool-results") continue;
            state.folders.emplace_back(current.rule.runtime, fs::path(path));
            continue;
        }
        if (!valid_entry_layout(current.rule, name)) continue;
        TickState::Known& known = known_file_made(state, path);
        if (known.seen_in_sweep == state.sweep) continue;
        known.seen_in_sweep = state.sweep;
        state.files_discovered += 1;
        auto print = fingerprint(path.c_str());
        if (!print) {
            state.file_errors += 1;
            TRY(mark_file_error(db, current.rule.runtime, fs::path(path), print.error()));
            continue;
        }
        if (up_to_date(known, *print)) continue;
        queue_file(state, known, current.rule.runtime, fs::path(path));
    }
    return {};
}

Result<std::uint64_t> index_pending(storage::Connection& db, TickState& state, TickClock::time_point start,
                                    std::uint64_t budget_bytes, std::uint64_t budget_ms, std::uint64_t& visited) {
    std::uint64_t indexed = 0;
    while (elapsed_ms(start) < budget_ms && !state.pending.empty() && indexed < budget_bytes) {
        auto [runtime, path] = std::move(state.pending.front());
        state.pending.pop_front();
        if (TickState::Known* known = known_file(state, path.native())) known->queued = false;
        visited += 1;
        auto print = fingerprint(path);
        if (!print) {
            state.file_errors += 1;
            TRY(mark_file_error(db, runtime, path, print.error()));
            continue;
        }
        const std::uint64_t left = budget_bytes - indexed;
        auto consumed = index_file(db, runtime, path, left);
        if (!consumed) {
            state.file_errors += 1;
            TRY(mark_file_error(db, runtime, path, consumed.error()));
            // A file that cannot be read is remembered as it is: opened
            // again once it changes, not on every sweep. A pass that failed
            // for another reason (the database) is tried again.
            if (!can_be_read(path)) remember(state, path, *print, true);
            else forget(state, path.native());
            continue;
        }
        indexed += std::min(*consumed, left);
        const auto offset = TRY(db.query_one_cached("SELECT last_indexed_offset FROM runtime_sessions WHERE id=?1",
                                                    [](const storage::Statement& row) { return row.column_int64(0); },
                                                    session_key(runtime, path)));
        const bool unfinished = static_cast<std::uint64_t>(offset.value_or(0)) < print->size;
        if (unfinished && *consumed > 0) {
            known_file_made(state, path.native()).queued = true;
            state.pending.emplace_front(std::move(runtime), std::move(path));
        } else if (unfinished && left < MAX_LINE_BYTES) {
            // The budget left ended inside the next line: the file is not up
            // to date, only out of budget. Remembering it here would leave the
            // rest unindexed until the file changed; it goes on first next tick.
            known_file_made(state, path.native()).queued = true;
            state.pending.emplace_front(std::move(runtime), std::move(path));
            break;
        } else {
            remember(state, path, *print);
        }
    }
    return indexed;
}

// The re-check of vanished files: the next RECHECK_ROWS present sessions by
// key after the last one looked at, round and round, so a round looks at
// each once and costs no sort of them all. The files are looked at as the
// rows come: only those whose metadata cannot be read are kept.
constexpr int RECHECK_ROWS = 200;
Result<void> recheck(storage::Connection& db, TickState& state) {
    static const std::string query = "SELECT id,file_path FROM runtime_sessions WHERE source_state='present' AND "
                                     "id>?1 ORDER BY id LIMIT " + std::to_string(RECHECK_ROWS);
    std::string file;
    std::string last;
    int rows = 0;
    const auto sample = TRY(db.query_all_cached(
        query,
        [&](const storage::Statement& row) -> std::optional<std::pair<std::string, std::string>> {
            rows += 1;
            last.assign(row.column_view(0));
            file.assign(row.column_view(1));
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0) return std::nullopt;
            return std::pair{row.column_text(0), file};
        },
        state.recheck_after));
    for (const auto& gone : sample) {
        if (!gone) continue;
        const auto& [id, path] = *gone;
        TRY(db.execute("UPDATE runtime_sessions SET source_state='missing',source_reason='source unavailable' "
                       "WHERE id=?1",
                       id));
        forget(state, path);
    }
    if (rows == RECHECK_ROWS) {
        state.recheck_after = std::move(last);
        return {};
    }
    // The round is over.
    state.recheck_after.clear();
    if (state.recheck_counts) state.recheck_done = true;
    return {};
}

json::Value discovery_object(const TickState& state) {
    return state.folders.empty() && !state.current;
}

}  // namespace

Result<json::Value> tick(storage::Connection& db, std::uint64_t budget_bytes, std::uint64_t budget_ms) {
    const auto start = TickClock::now();
    const std::string identity = TRY(db_identity(db));
    auto guard = TRY(tick_states().lock.lock(POISONED_LOCK));
    TickState& state = tick_states().states[identity];

    auto attached = TRY(db.query_all_cached(
        "SELECT runtime,root_path FROM session_sources WHERE state='attached' ORDER BY runtime,root_path",
        [](const storage::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; }));
    if (attached != state.sources) {
        state.sources = std::move(attached);
        reset_walk(state);
    }
    TRY(take_notices(db, state));
    if (settled(state) && !roots_unchanged(state)) lose_watch(state);
    if (state.folders.empty() && !state.current && state.pending.empty() &&
        (!settled(state) || state.sweep_wanted)) {
        begin_sweep(state);
        state.in_sweep = true;
        state.sweep_wanted = false;
        // A fresh descriptor unless every folder is watched on this one.
        if (!state.watch_complete || !state.watch.is_open() || state.sources.empty()) {
            lose_watch(state);
            state.watch_complete = !state.sources.empty() && state.watch.open();
        }
        state.roots.clear();
        for (const auto& [runtime, root] : state.sources) {
            const auto identity = root_identity(root);
            state.roots.push_back(identity.value_or(TickState::RootIdentity{}));
            if (identity) {
                state.folders.emplace_back(runtime, fs::path(root));
                continue;
            }
            TRY(db.execute("UPDATE session_sources SET state='missing',reason='source root unavailable' WHERE "
                           "runtime=?1 AND root_path=?2",
                           runtime, root));
            TRY(db.execute("UPDATE runtime_sessions SET source_state='missing',source_reason='source root "
                           "unavailable' WHERE runtime=?1 AND substr(file_path,1,length(?2)+1)=?2 || '/'",
                           runtime, root));
        }
    }
    TRY(discover(db, state, start, budget_ms / 2));
    if (state.in_sweep && state.folders.empty() && !state.current) {
        state.in_sweep = false;
        state.watched_sweep = state.watch.is_open() && state.watch_complete;
        // Files that vanished before their folder was watched tell no
        // notice: one round of the re-check from here looks at every one.
        if (state.watched_sweep && !state.recheck_done) {
            state.recheck_after.clear();
            state.recheck_counts = true;
        }
    }
    std::uint64_t visited = 0;
    std::uint64_t indexed = 0;
    if (budget_bytes > 0 && !state.pending.empty()) {
        // Each file's pass is one commit, and a slice of small files waited
        // for the disk at every one. The index is built again from the
        // files: a pass lost to a power cut is indexed again by the next.
        storage::UnsyncedCommits unsynced(db);
        indexed = TRY(index_pending(db, state, start, budget_bytes, budget_ms, visited));
    }

    if (!settled(state)) TRY(recheck(db, state));

    json::Value out = json::Value::object();
    out["budgetBytes"] = budget_bytes;
    out["bytesIndexed"] = indexed;
    out["discoveryComplete"] = discovery_object(state);
    out["elapsedMs"] = elapsed_ms(start);
    out["fileErrors"] = state.file_errors;
    out["filesDiscovered"] = state.files_discovered;
    out["filesPending"] = static_cast<std::uint64_t>(state.pending.size());
    out["filesVisited"] = visited;
    return out;
}

void forget_file(storage::Connection& db, const fs::path& file) {
    auto identity = db_identity(db);
    if (!identity) return;
    auto guard = tick_states().lock.lock(POISONED_LOCK);
    if (!guard) return;
    auto it = tick_states().states.find(*identity);
    if (it == tick_states().states.end()) return;
    forget(it->second, file.native());
    // No notice may come for it: the next sweep finds it again.
    it->second.sweep_wanted = true;
}

void release_walk(const std::string& file) {
    auto guard = tick_states().lock.lock(POISONED_LOCK);
    if (!guard) return;
    const auto it = tick_states().states.find(file);
    if (it == tick_states().states.end()) return;
    TickState& state = it->second;
    // The sweep under way ends here: the next begins anew, on a fresh
    // descriptor, once the files it has already queued are indexed.
    state.folders.clear();
    state.current.reset();
    state.in_sweep = false;
    lose_watch(state);
}

bool walk_at_rest(storage::Connection& db) {
    const auto identity = db_identity(db);
    return identity && walk_at_rest(*identity);
}

bool walk_at_rest(const std::string& file) {
    auto guard = tick_states().lock.lock(POISONED_LOCK);
    if (!guard) return false;
    const auto it = tick_states().states.find(file);
    if (it == tick_states().states.end()) return true;
    const TickState& state = it->second;
    if (!state.folders.empty() || state.current || !state.pending.empty()) return false;
    if (state.sources.empty()) return true;
    return settled(state) && !state.sweep_wanted && state.watch.quiet() && roots_unchanged(state);
}

IndexRest index_rest(storage::Connection& db) {
    const auto identity = db_identity(db);
    if (!identity || !walk_at_rest(*identity)) return IndexRest::busy;
    bool watched = false;
    {
        auto guard = tick_states().lock.lock(POISONED_LOCK);
        if (!guard) return IndexRest::busy;
        const auto it = tick_states().states.find(*identity);
        watched = it != tick_states().states.end() && !it->second.sources.empty();
    }
    // What the tick's sources, its re-check, the projection's waiting rows
    // and the mapping's batches select, in one read.
    struct Found {
        bool attached, present, projection_waits, mapping_waits;
    };
    const auto found = db.query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM session_sources WHERE state='attached'),EXISTS(SELECT 1 FROM runtime_sessions "
        "WHERE source_state='present'),EXISTS(SELECT 1 FROM runtime_sessions WHERE projection_version=0 AND "
        "sealed_by_owner=0 AND source_state='present'),EXISTS(SELECT 1 FROM runtime_sessions WHERE cwd IS NOT NULL "
        "AND project_id IS NULL)",
        [](const storage::Statement& row) {
            return Found{row.column_int64(0) != 0, row.column_int64(1) != 0, row.column_int64(2) != 0,
                         row.column_int64(3) != 0};
        });
    if (!found || !*found) return IndexRest::busy;
    const Found& f = **found;
    // Without a watched walk, the re-check reads every present session's file.
    if (!watched && (f.attached || f.present)) return IndexRest::busy;
    if (f.projection_waits) return IndexRest::busy;
    if (!f.mapping_waits) return IndexRest::resting;
    return mapping_at_rest(db) ? IndexRest::resting_while_projects_stay : IndexRest::busy;
}

Result<json::Value> reindex(storage::Connection& db, const std::optional<std::string>& key) {
    TRY(migrate(db));
    const auto ids = TRY(db.query_all("SELECT id FROM runtime_sessions WHERE ?1 IS NULL OR id=?1",
                                      [](const storage::Statement& row) { return row.column_text(0); }, key));
    for (const auto& id : ids) {
        TRY(db.execute("DELETE FROM runtime_session_fts WHERE rowid IN (SELECT id FROM runtime_session_turns WHERE "
                       "session_key=?1)",
                       id));
        TRY(db.execute("DELETE FROM runtime_session_turns WHERE session_key=?1", id));
        TRY(db.execute("UPDATE runtime_sessions SET last_indexed_offset=0,turn_count=0,mtime=0,projection_version=0,"
                       "truncated_turns=0,skipping_large_line=0,title=NULL WHERE id=?1",
                       id));
    }
    {
        auto guard = TRY(tick_states().lock.lock(POISONED_LOCK));
        const std::string identity = TRY(db_identity(db));
        auto it = tick_states().states.find(identity);
        if (it != tick_states().states.end()) {
            const auto files = TRY(db.query_all(
                "SELECT runtime,file_path FROM runtime_sessions WHERE ?1 IS NULL OR id=?1",
                [](const storage::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; },
                key));
            for (const auto& [runtime, file] : files) {
                forget(it->second, file);
                known_file_made(it->second, file).queued = true;
                it->second.pending.emplace_front(runtime, fs::path(file));
            }
        }
    }
    json::Value out = json::Value::object();
    out["queuedSessions"] = static_cast<std::uint64_t>(ids.size());
    return out;
}

Result<json::Value> progress(storage::Connection& db) {
    TRY(migrate_for_reading(db));
    struct Totals {
        std::int64_t sessions, source_bytes, indexed_bytes, missing;
    };
    const auto totals = TRY(db.query_one(
        "SELECT COUNT(*),COALESCE(SUM(bytes),0),COALESCE(SUM(last_indexed_offset),0),"
        "COALESCE(SUM(CASE WHEN source_state='missing' THEN 1 ELSE 0 END),0) FROM runtime_sessions",
        [](const storage::Statement& row) {
            return Totals{row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(3)};
        }));
    const Totals t = totals.value_or(Totals{0, 0, 0, 0});
    const std::string identity = TRY(db_identity(db));
    auto guard = TRY(tick_states().lock.lock(POISONED_LOCK));
    const auto it = tick_states().states.find(identity);
    const TickState* state = it == tick_states().states.end() ? nullptr : &it->second;
    const auto truncated = TRY(db.query_one("SELECT COALESCE(SUM(truncated_turns),0) FROM runtime_sessions",
                                            [](const storage::Statement& row) { return row.column_int64(0); }));
    std::int64_t pending_bytes = 0;
    if (__builtin_sub_overflow(t.source_bytes, t.indexed_bytes, &pending_bytes))
        pending_bytes = t.source_bytes > t.indexed_bytes ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    const bool complete = state != nullptr && state->folders.empty() && !state->current;
    json::Value out = json::Value::object();
    out["discoveryComplete"] = complete;
    out["discoveryPendingDirectories"] =
        state ? static_cast<std::uint64_t>(state->folders.size() + (state->current ? 1 : 0)) : std::uint64_t{0};
    out["filesDiscovered"] = state ? state->files_discovered : std::uint64_t{0};
    out["filesNotYetReached"] = complete ? json::Value(0) : json::Value(nullptr);
    out["filesPending"] = state ? static_cast<std::uint64_t>(state->pending.size()) : std::uint64_t{0};
    out["indexedBytes"] = t.indexed_bytes;
    out["missingSessions"] = t.missing;
    out["pendingBytes"] = pending_bytes;
    out["sessions"] = t.sessions;
    out["sourceBytes"] = t.source_bytes;
    out["truncatedTurns"] = truncated.value_or(0);
    return out;
}

}  // namespace talix::sessions
