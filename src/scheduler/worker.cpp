#include "scheduler/worker.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/thread.h"
#include "background/tray.h"
#include "dispatcher/state_registry.h"
#include "memory/ledger/search_index.h"
#include "memory/ledger/store.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "scheduler/continuity.h"
#include "scheduler/execution.h"
#include "scheduler/runs.h"
#include "scheduler/storage.h"
#include "sessions/auto_attach.h"
#include "sessions/projection.h"
#include "sessions/schema.h"
#include "sessions/tick.h"
#include "base/waiting_steps.h"
#include "storage/commit_hold.h"
#include "storage/commit_mark.h"
#include "storage/file_schema_mark.h"
#include "storage/kept_connections.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::scheduler::worker {

namespace {

constexpr std::string_view RECOVERY_POISONED = "Scheduler recovery state is unavailable.";

// The registry the scheduler state lives in, for callers without a handle
// (the tray line). Set once by initialize.
std::atomic<const dispatcher::StateRegistry*> SCHEDULER_STATES{nullptr};

// The worker's shared control, kept alive by the thread itself so a thread
// left finishing a long run after stop_for_exit gave up waiting still owns
// what it touches.
struct WorkerControl {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool finished = false;
    std::optional<execution::ActiveRuvekRun> active;
};

std::mutex& slot_mutex() {
    static std::mutex mutex;
    return mutex;
}
struct WorkerSlot {
    std::shared_ptr<WorkerControl> control;
    std::thread thread;
    const dispatcher::StateRegistry* states = nullptr;
    ~WorkerSlot() {
        if (!control) return;
        {
            std::lock_guard lock(control->mutex);
            control->stop = true;
            control->wake.notify_all();
        }
        if (thread.joinable()) thread.detach();
    }
};
WorkerSlot& slot() {
    static WorkerSlot s;
    return s;
}

bool stopping(WorkerControl& control) {
    std::lock_guard lock(control.mutex);
    return control.stop;
}

// The memory database the last tick worked on. Its connection is kept from
// one tick to the next; when the account changes or signs out, the idle
// connection to the previous account's file is closed, and the session
// index's walk of that file lets its notice descriptor go.
struct LastMemoryDatabase {
    std::mutex mutex;
    std::string path;
    // The file as SQLite names it (what the walk is known by), once a
    // slice opened it.
    std::string file_name;
};
LastMemoryDatabase& last_memory_database() {
    static auto* last = new LastMemoryDatabase();
    return *last;
}

void forget_resting_index(const std::string& path);

void note_memory_database(const std::string& now) {
    std::string previous;
    std::string previous_file_name;
    {
        LastMemoryDatabase& last = last_memory_database();
        std::lock_guard lock(last.mutex);
        if (last.path == now) return;
        previous = std::exchange(last.path, now);
        previous_file_name = std::exchange(last.file_name, {});
    }
    if (!previous_file_name.empty()) sessions::release_walk(previous_file_name);
    if (previous.empty()) return;
    (void)::talix::storage::close_kept(previous);
    // What rested there rested on the connection just closed: the account's
    // next slice reads again rather than trust a mark of that connection's
    // time (the log's files stay as they were when nothing was written).
    forget_resting_index(previous);
}

// The file name SQLite gives the memory database at `path`, the one the
// last tick worked on.
void note_memory_file_name(const std::string& path, const ::talix::storage::Connection& db) {
    LastMemoryDatabase& last = last_memory_database();
    std::lock_guard lock(last.mutex);
    if (last.path == path && last.file_name.empty()) last.file_name = db.main_file_name();
}

Result<std::int64_t> data_version(::talix::storage::Connection& db) {
    const auto version = TRY(db.query_one_cached(
        "PRAGMA data_version", [](const ::talix::storage::Statement& row) { return row.column_int64(0); }));
    if (!version) return fail("PRAGMA data_version returned no row");
    return *version;
}

// Quiet ticks in a row that trust the commit marks (storage/commit_mark.h)
// of the workspace and memory databases before one reads their PRAGMA
// data_version again: a commit from another process that left a log's size
// and time as they were is seen within a minute.
constexpr int UNREAD_QUIET_TICKS = 11;

// The account's session index as the last slice left it at rest (see
// sessions::index_at_rest): on which connection (by serial), at which PRAGMA
// data_version, read before the slice's indexing, and with the connection's
// own change count after it. While the same connection reads the same two
// (nobody else committed, nobody wrote through it), the index is still at
// rest and the tick, the mapping and the projection would read nothing and
// write nothing: the slice ends after the migration step and the automatic
// attach, which still run as on every tick.
// With it, the file's identity and its commit mark, read before that
// version: while both stay and the automatic attach would find no folder
// (or the folders it found last), the slice does not open the database at
// all (see index_rests_unread). When sessions wait for a project the
// mapping found none for, the rest holds only while the account's projects
// stay: the workspace database's commit mark, read before the mapping read
// them, must stay too.
struct RestingIndex {
    std::mutex mutex;
    std::optional<std::string> path;
    std::uint64_t connection = 0;
    std::int64_t data_version = 0;
    std::int64_t own_changes = 0;
    ::talix::storage::FileIdentity file;
    ::talix::storage::CommitWatch marks{UNREAD_QUIET_TICKS};
    bool on_projects = false;
    ::talix::storage::CommitWatch projects{UNREAD_QUIET_TICKS};
};
RestingIndex& resting_index() {
    static auto* rest = new RestingIndex();
    return *rest;
}

void forget_resting_index(const std::string& path) {
    RestingIndex& rest = resting_index();
    std::lock_guard lock(rest.mutex);
    if (rest.path == path) rest.path.reset();
}

// Called with the rest's lock held.
bool projects_stay(RestingIndex& rest) { return !rest.on_projects || rest.projects.unchanged(); }

// Whether the index still rests on its connection; `projects_unread` is
// set when the rest also needs the account's projects as they were and
// their commit mark no longer says so on its own.
bool index_still_at_rest(const std::string& path, ::talix::storage::Connection& db, std::int64_t version,
                         bool& projects_unread) {
    RestingIndex& rest = resting_index();
    std::lock_guard lock(rest.mutex);
    if (rest.path != path || rest.connection != db.serial() || rest.data_version != version ||
        rest.own_changes != db.total_changes())
        return false;
    projects_unread = !projects_stay(rest);
    return true;
}

// The workspace database's commit mark, read before the mapping read the
// account's projects there; none when the mapping did not run.
struct ProjectsMark {
    std::string file;
    ::talix::storage::CommitMark commits;
};

// The index found still at rest on its connection: the commit mark read
// before the version that showed it holds from now on (and the projects'
// mark read before the mapping found them as they were, when it read them).
void index_rests_as_marked(std::string file_name, const ::talix::storage::CommitMark& commits,
                           const std::optional<ProjectsMark>& projects) {
    RestingIndex& rest = resting_index();
    std::lock_guard lock(rest.mutex);
    rest.marks.take(std::move(file_name), commits);
    if (projects) rest.projects.take(projects->file, projects->commits);
}

void remember_index(const std::string& path, ::talix::storage::Connection& db,
                    const ::talix::storage::FileIdentity& file, const ::talix::storage::CommitMark& commits,
                    const std::optional<std::int64_t>& before, const std::optional<ProjectsMark>& projects) {
    const sessions::IndexRest at_rest = before ? sessions::index_rest(db) : sessions::IndexRest::busy;
    const bool on_projects = at_rest == sessions::IndexRest::resting_while_projects_stay;
    RestingIndex& rest = resting_index();
    std::lock_guard lock(rest.mutex);
    rest.path.reset();
    if (at_rest == sessions::IndexRest::busy || (on_projects && !projects)) return;
    rest.path = path;
    rest.connection = db.serial();
    rest.data_version = *before;
    rest.own_changes = db.total_changes();
    rest.file = file;
    rest.marks.take(db.main_file_name(), commits);
    rest.on_projects = on_projects;
    if (on_projects) rest.projects.take(projects->file, projects->commits);
}

// Whether the index still rests as the last slice left it, told without
// opening the database: the same file, no commit to it since (its commit
// mark), the walk holding nothing, and no folder under HOME for the
// automatic attach to look at. After UNREAD_QUIET_TICKS such slices in a
// row the next reads the database's version instead.
bool index_rests_unread(const std::string& path, const ::talix::storage::FileIdentity& file, const char* home) {
    std::string file_name;
    {
        RestingIndex& rest = resting_index();
        std::lock_guard lock(rest.mutex);
        if (rest.path != path || rest.file != file || !rest.marks.unchanged() || !projects_stay(rest)) return false;
        file_name = rest.marks.file();
    }
    // Looked at outside the lock: the walk's state has a lock of its own.
    if (!sessions::walk_at_rest(file_name)) return false;
    return home == nullptr || sessions::auto_attach_finds_nothing(home) ||
           sessions::auto_attach_unchanged(file_name, home);
}

// The account's memory database under `root`, built once for the workspace
// and account this thread last asked about (every tick asks).
const std::filesystem::path& memory_database_file(const std::filesystem::path& root, const std::string& account_ref) {
    struct Built {
        std::string root;
        std::string account_ref;
        std::filesystem::path file;
    };
    thread_local Built built;
    if (built.file.empty() || built.root != root.native() || built.account_ref != account_ref) {
        built.file = root / "system" / "memory" / "accounts" / account_ref / "talix.db";
        built.root = root.native();
        built.account_ref = account_ref;
    }
    return built.file;
}

// The session index of the account: migration, automatic attach, one
// bounded indexing pass, project mapping and thread projection, all on one
// connection to the account's memory database, kept for the next tick while
// the file stays the same. Silent: any failure skips the rest of the slice
// and the scheduler goes on.
void session_slice(const std::filesystem::path& root, const ActiveAccountAuthority& authority) {
    const std::filesystem::path& memory_db = memory_database_file(root, authority.owner_account_ref);
    const std::string& path = memory_db.native();
    note_memory_database(path);
    const auto file = ::talix::storage::read_file_identity(memory_db);
    if (!file) {
        // Removed: an idle connection would keep the old file's space.
        (void)::talix::storage::close_kept(path);
        return;
    }
    const char* home = std::getenv("HOME");
    if (index_rests_unread(path, *file, home)) return;
    auto store = memory::ledger::MemoryStore::open_migrated_once(path);
    if (!store) return;
    auto& index = store->connection();
    note_memory_file_name(path, index);
    if (!sessions::migrate(index)) return;
    if (home != nullptr) (void)sessions::auto_attach_when_changed(index, home);
    const ::talix::storage::CommitMark commits = ::talix::storage::commit_mark(index.main_file_name());
    std::optional<std::int64_t> before;
    if (auto version = data_version(index)) before = *version;
    bool projects_unread = false;
    if (before && index_still_at_rest(path, index, *before, projects_unread) && sessions::walk_at_rest(index)) {
        // Sessions wait for a project the mapping found none for: its pass
        // reads the projects again and, finding them as they were, looks at
        // no session; then the rest holds on.
        std::optional<ProjectsMark> projects;
        if (projects_unread) {
            auto workspace_db = workspace::open_database(root);
            if (!workspace_db) return;
            ProjectsMark mark{workspace_db->main_file_name(), {}};
            mark.commits = ::talix::storage::commit_mark(mark.file);
            const auto changes = index.total_changes();
            if (sessions::map_projects(index, *workspace_db, authority.owner_account_ref) &&
                index.total_changes() == changes && sessions::mapping_at_rest(index))
                projects = std::move(mark);
        }
        if (!projects_unread || projects) {
            index_rests_as_marked(index.main_file_name(), commits, projects);
            return;
        }
    }
    (void)sessions::tick(index, SESSION_SLICE_BYTES, SESSION_SLICE_MS);
    std::optional<ProjectsMark> projects;
    if (auto workspace_db = workspace::open_database(root)) {
        ProjectsMark mark{workspace_db->main_file_name(), {}};
        mark.commits = ::talix::storage::commit_mark(mark.file);
        if (sessions::map_projects(index, *workspace_db, authority.owner_account_ref)) projects = std::move(mark);
    }
    (void)sessions::project_threads_in(*store, authority.owner_account_ref, std::nullopt);
    remember_index(path, index, *file, commits, before, projects);
}

// The memory databases whose notes' word index a slice found complete, each
// with the file it was found in: the ticks after it open nothing for the
// build while the file stays the same.
struct WordIndexesComplete {
    std::mutex mutex;
    std::map<std::string, ::talix::storage::FileIdentity> files;
};
WordIndexesComplete& word_indexes_complete() {
    static auto* complete = new WordIndexesComplete();
    return *complete;
}

// The notes' word index of the account, built after an upgrade in bounded
// steps here rather than by the searches, which rank by the trigram index
// until it is complete. Silent: a step that could not run (another writer
// holds the ledger) is taken again by a later tick.
void word_index_slice(const std::filesystem::path& root, const ActiveAccountAuthority& authority) {
    const std::filesystem::path& memory_db = memory_database_file(root, authority.owner_account_ref);
    const auto file = ::talix::storage::read_file_identity(memory_db);
    if (!file) return;
    WordIndexesComplete& complete = word_indexes_complete();
    {
        std::lock_guard lock(complete.mutex);
        const auto found = complete.files.find(memory_db.native());
        if (found != complete.files.end() && found->second == *file) return;
    }
    auto store = memory::ledger::MemoryStore::open_migrated_once(memory_db.native());
    if (!store) return;
    const auto built = memory::ledger::build_word_index_slice(store->connection(), WORD_INDEX_SLICE);
    if (!built || !*built) return;
    std::lock_guard lock(complete.mutex);
    complete.files.insert_or_assign(memory_db.native(), *file);
}

// The conversation search's background indexing for the account: bounded
// steps, each a short transaction of its own, until nothing is left or the
// slice's time has passed; once a slice found the account's index whole,
// the ticks after it open nothing for it. Silent, as the session slice: a
// failed step is taken again by a later tick.
void search_slice(const dispatcher::StateRegistry& states, const ActiveAccountAuthority& authority) {
    const auto ruvek = states.get<ruvek::integration::RuvekCommandState>();
    if (!ruvek) return;
    if (ruvek::store::search_index_known_whole(ruvek->field_cipher()->database_path(), authority.owner_account_ref))
        return;
    auto store = ruvek->open_store_for_authority(authority);
    if (!store) return;
    (void)store->search_index_slice(SEARCH_SLICE);
}

// What the last tick that ran to the end with the worker ready left for the
// ticks after it. While nobody has committed to the workspace database since
// (its data_version on a connection of its own, which reads nothing else),
// the file is the same, no ending waits to be written, no run waits to be
// claimed and the earliest next run of the account's schedules is still
// ahead, the queue and the claims would find nothing and the status and the
// tray would read the same: such a tick checks the account's memory session,
// gives the session index its slice and ends. Any doubt runs the whole tick.
// While the file's commit mark, read before that version, stays as it was,
// nobody has committed either, and the version is not read again (but
// after UNREAD_QUIET_TICKS such ticks in a row).
struct QuietMark {
    std::mutex mutex;
    std::filesystem::path root;
    std::optional<ActiveAccountAuthority> authority;
    std::optional<::talix::storage::Connection> watch;
    std::int64_t data_version = 0;
    ::talix::storage::CommitWatch marks{UNREAD_QUIET_TICKS};
    // The database file under root, as text, and the identity it had.
    std::string file;
    dev_t device = 0;
    ino_t inode = 0;
    // The earliest next run time as stored (whole seconds and "Z", so text
    // order is time order, as the due query compares); none: nothing waits.
    std::optional<std::string> next_due;
    std::string detail;
};
QuietMark& quiet_mark() {
    static auto* mark = new QuietMark();
    return *mark;
}

bool same_file(const char* file, dev_t device, ino_t inode) {
    struct stat st {};
    return ::stat(file, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// The mark no longer answers; the watching connection stays for the next
// mark unless runs are about to execute (close_quiet_watch).
void forget_quiet_mark() {
    QuietMark& mark = quiet_mark();
    std::lock_guard lock(mark.mutex);
    mark.authority.reset();
    mark.next_due.reset();
}

void close_quiet_watch() {
    QuietMark& mark = quiet_mark();
    std::lock_guard lock(mark.mutex);
    mark.authority.reset();
    mark.watch.reset();
}

// After a whole tick that ended ready: what the next ticks compare with.
// The version is read before the schedules, so a commit between the two
// moves it and the next tick runs in full.
void take_quiet_mark(const std::filesystem::path& root, const ActiveAccountAuthority& authority,
                     std::string detail) {
    QuietMark& mark = quiet_mark();
    std::lock_guard lock(mark.mutex);
    mark.authority.reset();
    const std::filesystem::path file = workspace::database_path(root);
    // The connection of the last mark serves again while it watches this
    // very file; opening one afresh after every whole tick would cost what
    // the quiet ticks save when something writes every few seconds.
    std::optional<::talix::storage::Connection> kept;
    if (mark.watch && mark.root == root && same_file(file.c_str(), mark.device, mark.inode))
        kept = std::move(mark.watch);
    mark.watch.reset();
    if (!execution::pending_endings().empty()) return;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    auto watch = kept ? Result<::talix::storage::Connection>(std::move(*kept))
                      : ::talix::storage::Connection::open(
                            file.string(), {.mode = ::talix::storage::OpenMode::ReadWrite, .uri = false});
    if (!watch) return;
    const ::talix::storage::CommitMark commits = ::talix::storage::commit_mark(watch->main_file_name());
    const auto version = data_version(*watch);
    if (!version) return;
    const auto queued = watch->query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM scheduler_runs WHERE owner_account_id=?1 AND status='queued')",
        [](const ::talix::storage::Statement& row) { return row.column_int64(0) != 0; }, authority.account_id);
    if (!queued || !*queued || **queued) return;
    const auto next_due = watch->query_one_cached(
        "SELECT MIN(next_run_at) FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 AND "
        "state='active' AND next_run_at IS NOT NULL",
        [](const ::talix::storage::Statement& row) { return row.column_optional_text(0); }, authority.account_id);
    if (!next_due || !*next_due) return;
    if (!same_file(file.c_str(), st.st_dev, st.st_ino)) return;
    mark.root = root;
    mark.file = file.native();
    mark.data_version = *version;
    mark.marks.take(watch->main_file_name(), commits);
    mark.device = st.st_dev;
    mark.inode = st.st_ino;
    mark.next_due = **next_due;
    mark.detail = std::move(detail);
    mark.watch.emplace(std::move(*watch));
    mark.authority = authority;
}

// The account of a tick that may stay quiet (see QuietMark), or none: run
// the whole tick.
std::optional<ActiveAccountAuthority> quiet_authority(const std::filesystem::path& root) {
    QuietMark& mark = quiet_mark();
    std::lock_guard lock(mark.mutex);
    if (!mark.authority || !mark.watch || mark.root.native() != root.native()) return std::nullopt;
    if (!execution::pending_endings().empty()) return std::nullopt;
    if (!same_file(mark.file.c_str(), mark.device, mark.inode)) return std::nullopt;
    // Taken before the version is read: a sign-out or an account change
    // commits under it, so the version read here already counts it.
    auto transition = accounts::authority::transition();
    if (!transition) return std::nullopt;
    if (!mark.marks.unchanged()) {
        const ::talix::storage::CommitMark commits = ::talix::storage::commit_mark(mark.marks.file());
        const auto version = data_version(*mark.watch);
        if (!version || *version != mark.data_version) return std::nullopt;
        // Read after the mark: what it counts the version already showed.
        mark.marks.take(mark.marks.file(), commits);
    }
    if (mark.next_due && types::now_text() >= *mark.next_due) return std::nullopt;
    // The account rows are read on the watching connection: while nobody
    // commits, the remembered check answers from what it read there, at the
    // version just read.
    if (!accounts::validate_memory_account_session_reading_rows_on(mark.authority->owner_account_ref, &*mark.watch,
                                                                   mark.data_version))
        return std::nullopt;
    return mark.authority;
}

std::string quiet_detail() {
    QuietMark& mark = quiet_mark();
    std::lock_guard lock(mark.mutex);
    return mark.detail;
}

void refresh_tray(const dispatcher::StateRegistry& states) {
    if (auto companion = states.get<background::BackgroundCompanionState>()) background::refresh_tray(*companion);
}

void tick_with(const dispatcher::StateRegistry& states, SchedulerState& state, WorkerControl* control) {
    // A step that holds a database's commits (a Start fresh waiting for
    // space to clear the memory) finishes as soon as it can, so that
    // database does not stay closed to writes until the next start.
    ::talix::storage::retry_held_steps();
    // Likewise what waits for the keyring to be unlocked (a removed user's
    // sign-out): done the tick after it opens.
    ::talix::waiting_steps::try_waiting_steps();
    if (const auto quiet = quiet_authority(state.root())) {
        session_slice(state.root(), *quiet);
        word_index_slice(state.root(), *quiet);
        search_slice(states, *quiet);
        state.set_runtime("ready", quiet_detail());
        return;
    }
    forget_quiet_mark();
    auto authority = active_authority(state.root());
    if (!authority) {
        note_memory_database({});
        state.set_runtime("quarantined", std::string(IDLE_DETAIL));
        refresh_tray(states);
        return;
    }
    const std::int64_t account = authority->account_id;
    session_slice(state.root(), *authority);
    word_index_slice(state.root(), *authority);
    search_slice(states, *authority);

    std::vector<types::ScheduleRunRecord> claimed;
    std::uint64_t quarantined = 0;
    {
        auto db = workspace::open_database(state.root());
        if (!db) {
            state.set_runtime("error", "Scheduler storage is unavailable.");
            return;
        }
        execution::write_pending_endings(*db, account);
        {
            auto guard = state.recovery_mutex().lock(RECOVERY_POISONED);
            if (!guard) {
                state.set_runtime("error", std::string(RECOVERY_POISONED));
                return;
            }
            if (!state.recovery_done_accounts().contains(account)) {
                auto recovered = storage::recover_interrupted_runs(*db, account);
                if (!recovered) {
                    state.set_runtime("error", recovered.error());
                    return;
                }
                state.recovery_done_accounts().insert(account);
            }
        }
        ondova::crypto::OsContinuityKeyStore os_keys;
        ondova::crypto::OperationKeyCache keys(os_keys);
        auto due = storage::queue_due_runs(*db, keys, account, types::now());
        if (!due) {
            state.set_runtime("error", due.error());
            return;
        }
        quarantined = due->quarantined_schedules;
        auto runs = storage::claim_queued_runs(*db, account, CLAIMS_PER_TICK);
        if (!runs) {
            state.set_runtime("error", runs.error());
            return;
        }
        claimed = std::move(*runs);
    }
    const execution::ActiveRunReport report = [control](std::optional<execution::ActiveRuvekRun> active) {
        if (!control) return;
        std::lock_guard lock(control->mutex);
        control->active = std::move(active);
    };
    // No connection is held across the execution of runs.
    if (!claimed.empty()) close_quiet_watch();
    for (const auto& run : claimed) {
        // Runs claimed but not started when the program exits stay running
        // and are recovered at the next start.
        if (control && stopping(*control)) break;
        execution::execute_claimed_run(state, states, run, *authority, report);
    }
    if (authority_is_current(state.root(), *authority)) {
        std::string detail = quarantined > 0 ? "Scheduler worker isolated " + std::to_string(quarantined) +
                                                   " invalid schedule(s) and continued."
                                             : "Scheduler worker is active for the current account.";
        state.set_runtime("ready", detail);
        // Claimed runs were executed: what they wrote moves the version, so
        // the mark is only taken after a tick that claimed nothing.
        if (claimed.empty()) take_quiet_mark(state.root(), *authority, std::move(detail));
    } else {
        state.set_runtime("quarantined", "Account authority changed; other-account schedules remain quarantined.");
    }
    refresh_tray(states);
}

void worker_body(std::shared_ptr<WorkerControl> control, const dispatcher::StateRegistry* states,
                 std::chrono::milliseconds pause) {
    // Named, so its share of the idle program's CPU shows under its own name.
    set_current_thread_name("talix-scheduler-worker");
    while (!stopping(*control)) {
        if (auto state = states->get<SchedulerState>()) tick_with(*states, *state, control.get());
        std::unique_lock lock(control->mutex);
        if (control->wake.wait_for(lock, pause, [&] { return control->stop; })) break;
    }
    std::lock_guard lock(control->mutex);
    control->finished = true;
    control->wake.notify_all();
}

}  // namespace

Result<void> initialize(dispatcher::AppHandle&, dispatcher::StateRegistry& states, const std::filesystem::path& root,
                        std::string_view device_id) {
    if (states.get<SchedulerState>()) return {};
    {
        auto db = TRY(workspace::open_database(root));
        TRY(storage::initialize_schema(db));
    }
    auto state = std::make_shared<SchedulerState>(root, std::string(device_id), &states);
    if (states.manage(state)) SCHEDULER_STATES.store(&states);
    continuity::register_projection();
    if (auto registered = states.get<SchedulerState>()) {
        bool expected = false;
        if (registered->worker_started().compare_exchange_strong(expected, true)) start_worker(states, TICK_PAUSE);
    }
    return {};
}

void run_tick(const dispatcher::StateRegistry& states, SchedulerState& state) { tick_with(states, state, nullptr); }

std::string tray_summary() {
    const dispatcher::StateRegistry* states = SCHEDULER_STATES.load();
    if (!states) return "scheduler inactive";
    const auto state = states->get<SchedulerState>();
    if (!state) return "scheduler inactive";
    const auto runtime = state->runtime();
    const bool error_status = runtime && runtime->status == "error";
    auto db = workspace::open_database(state->root());
    if (!db) return error_status ? "scheduler error" : "scheduler quarantined";
    const auto current = accounts::authority::current(*db);
    if (!current) return error_status ? "scheduler error" : "scheduler quarantined";
    if (!*current) return "scheduler quarantined";
    const types::SchedulerFacts facts = storage::scheduler_facts(*db, (*current)->account_id, types::now_text());
    return "scheduler " + std::to_string(facts.active) + " active/" + std::to_string(facts.due) + " due/" +
           std::to_string(facts.failed) + " failed";
}

Result<types::SchedulerSnapshot> snapshot(SchedulerState& state) {
    const auto authority = active_authority(state.root());
    const auto runtime = state.runtime();
    if (!runtime) return fail("Scheduler runtime status is unavailable.");
    types::SchedulerSnapshot out;
    out.supported_capabilities = {std::string(types::RUVEK_PROMPT)};
    out.blocked_capabilities = execution::blocked_capabilities();
    if (!authority) {
        out.worker_status = "quarantined";
        out.worker_detail = std::string(HIDDEN_DETAIL);
        out.updated_at = types::now_text();
        return out;
    }
    auto db = TRY(workspace::open_database(state.root()));
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    const types::SchedulerFacts facts = storage::scheduler_facts(db, authority->account_id, types::now_text());
    const auto schedules = TRY(storage::list_schedules(db, keys, authority->account_id));
    auto runs = TRY(storage::list_runs(db, authority->account_id));
    out.active_account = true;
    out.owner_scope = std::string(types::OWNER_SCOPE);
    out.worker_status = runtime->status;
    out.worker_detail = runtime->detail;
    out.next_wake_at = facts.next_run_at;
    out.active_schedule_count = facts.active;
    out.due_schedule_count = facts.due;
    out.failed_run_count = facts.failed;
    out.schedules.reserve(schedules.size());
    for (const auto& schedule : schedules) out.schedules.push_back(schedule.public_record());
    out.runs = std::move(runs);
    out.updated_at = types::now_text();
    return out;
}

void start_worker(const dispatcher::StateRegistry& states, std::chrono::milliseconds pause) {
    std::lock_guard lock(slot_mutex());
    WorkerSlot& s = slot();
    if (s.control) return;
    s.control = std::make_shared<WorkerControl>();
    s.states = &states;
    s.thread = std::thread(
        [control = s.control, states = &states, pause] { worker_body(control, states, pause); });
}

void stop_for_exit(std::chrono::milliseconds grace) {
    std::lock_guard lock(slot_mutex());
    WorkerSlot& s = slot();
    if (!s.control) return;
    std::optional<execution::ActiveRuvekRun> active;
    {
        std::lock_guard control_lock(s.control->mutex);
        s.control->stop = true;
        active = s.control->active;
        s.control->wake.notify_all();
    }
    // The run loop stops at its next yield point once its run is cancelled
    // in the store; the worker then records the ending and leaves.
    if (active && s.states) {
        if (auto ruvek = s.states->get<ruvek::integration::RuvekCommandState>()) {
            if (auto store = ruvek->open_store_for_authority(active->authority))
                (void)store->cancel_run(active->ruvek_run_id);
        }
    }
    bool finished = false;
    {
        std::unique_lock control_lock(s.control->mutex);
        finished = s.control->wake.wait_for(control_lock, grace, [&] { return s.control->finished; });
    }
    if (finished) {
        s.thread.join();
    } else {
        s.thread.detach();
    }
    s.control.reset();
    s.thread = std::thread();
}

}  // namespace talix::scheduler::worker
