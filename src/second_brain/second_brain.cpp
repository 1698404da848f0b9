#include "second_brain/second_brain.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "accounts/account_authority.h"
#include "base/files.h"
#include "base/poisonable_mutex.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "memory/vault_state.h"
#include "dispatcher/state_registry.h"
#include "second_brain/commands.h"
#include "second_brain/provider_bridge.h"
#include "second_brain/rubric.h"
#include "storage/commit_mark.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::second_brain {

namespace {

constexpr std::string_view STATUS_POISONED = "second brain worker status lock is poisoned";

// Lock order: a leaf; held only to copy or replace the text.
PoisonableMutex& status_mutex() {
    static PoisonableMutex mutex;
    return mutex;
}
std::string& status_text() {
    static std::string text = "starting";
    return text;
}

// The worker's shared state: kept alive by the thread itself, so a thread
// left to finish a long tick after stop_worker gave up waiting still owns
// what it touches.
struct WorkerControl {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool finished = false;
};

std::mutex& worker_slot_mutex() {
    static std::mutex mutex;
    return mutex;
}
struct WorkerSlot {
    std::shared_ptr<WorkerControl> control;
    std::thread thread;
    // A process that ends without the exit sequence (a test, a failed
    // start) still ends its worker: a joinable thread would terminate it.
    ~WorkerSlot() {
        if (!control) return;
        bool finished = false;
        {
            std::unique_lock lock(control->mutex);
            control->stop = true;
            control->wake.notify_all();
            finished = control->wake.wait_for(lock, std::chrono::seconds(5), [&] { return control->finished; });
        }
        if (finished) thread.join();
        else thread.detach();
    }
};
WorkerSlot& worker_slot() {
    static WorkerSlot slot;
    return slot;
}
std::atomic<bool> WORKER_STARTED{false};

Result<storage::Connection> open_workspace() {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    TRY(store::initialize_schema(db));
    return db;
}

// The automations as the last tick listed them, with the workspace
// database's commit mark read before that listing (storage/commit_mark.h).
// While the same workspace's mark stays as it was, nobody has written the
// file and the listing (and its tables' presence) still holds, so the
// minute's tick reads nothing when nothing is due; after UNREAD_LISTINGS
// such ticks in a row the next reads them again all the same, so a write
// from another process that left the log's size and time as they were is
// seen within ten minutes.
constexpr int UNREAD_LISTINGS = 9;
struct KeptListing {
    std::mutex mutex;
    std::optional<std::filesystem::path> root;
    storage::CommitWatch marks{UNREAD_LISTINGS};
    std::vector<Automation> automations;
};
KeptListing& kept_listing() {
    static auto* kept = new KeptListing();
    return *kept;
}

std::optional<std::vector<Automation>> listing_while_unchanged(const std::filesystem::path& root) {
    KeptListing& kept = kept_listing();
    std::lock_guard lock(kept.mutex);
    if (kept.root != root || !kept.marks.unchanged()) return std::nullopt;
    return kept.automations;
}

void keep_listing(const std::filesystem::path& root, std::string file_name, const storage::CommitMark& commits,
                  const std::vector<Automation>& automations) {
    KeptListing& kept = kept_listing();
    std::lock_guard lock(kept.mutex);
    kept.root = root;
    kept.marks.take(std::move(file_name), commits);
    kept.automations = automations;
}

bool vault_ready(const memory::MemoryVaultState& vault) {
    return !unicode::is_blank(vault.root_path) && !memory::is_attached_machine(vault);
}

void worker_body(std::shared_ptr<WorkerControl> control, const dispatcher::StateRegistry* states,
                 std::chrono::milliseconds period) {
    std::optional<schedule::Instant> previous;
    while (true) {
        {
            std::lock_guard lock(control->mutex);
            if (control->stop) break;
        }
        const schedule::Instant started = clock_now();
        tick(*states, previous);
        previous = started;
        std::unique_lock lock(control->mutex);
        if (control->wake.wait_for(lock, period, [&] { return control->stop; })) break;
    }
    std::lock_guard lock(control->mutex);
    control->finished = true;
    control->wake.notify_all();
}

}  // namespace

std::string worker_status() {
    auto guard = status_mutex().lock(STATUS_POISONED);
    if (!guard) return "unavailable";
    return status_text();
}

void set_worker_status(std::string text) {
    auto guard = status_mutex().lock(STATUS_POISONED);
    if (!guard) return;
    status_text() = std::move(text);
}

Result<void> initialize(dispatcher::AppHandle&, dispatcher::StateRegistry& states) {
    auto db = TRY(open_workspace());
    TRY(ensure_default_automation(db, clock_now()));
    states.manage(std::make_shared<commands::SecondBrainHost>(commands::SecondBrainHost{&states}));
    bool expected = false;
    if (WORKER_STARTED.compare_exchange_strong(expected, true)) start_worker(states);
    return {};
}

void start_worker(const dispatcher::StateRegistry& states, std::chrono::milliseconds period) {
    std::lock_guard slot_lock(worker_slot_mutex());
    WorkerSlot& slot = worker_slot();
    if (slot.control) return;
    slot.control = std::make_shared<WorkerControl>();
    slot.thread = std::thread([control = slot.control, states = &states, period] {
        set_current_thread_name("second-brain-worker");
        worker_body(control, states, period);
    });
}

void stop_worker(std::chrono::milliseconds grace) {
    std::lock_guard slot_lock(worker_slot_mutex());
    WorkerSlot& slot = worker_slot();
    if (!slot.control) return;
    bool finished = false;
    {
        std::unique_lock lock(slot.control->mutex);
        slot.control->stop = true;
        slot.control->wake.notify_all();
        finished = slot.control->wake.wait_for(lock, grace, [&] { return slot.control->finished; });
    }
    if (finished) slot.thread.join();
    else slot.thread.detach();
    slot.control.reset();
    slot.thread = std::thread();
}

Result<memory::MemoryVaultState> vault_state() {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    return memory::load_memory_vault(db, root);
}

Result<void> ensure_default_automation(storage::Connection& db, schedule::Instant now) {
    if (store::automation(db, DEFAULT_AUTOMATION_ID)) return {};
    auto schedule_json = schedule::to_text(schedule::Schedule{schedule::Manual{}});
    if (!schedule_json) return fail("Unable to prepare the second brain audit.");
    auto inserted =
        db.execute("INSERT OR IGNORE INTO second_brain_automations (automation_id, name, kind, schedule_json, "
                   "enabled, catch_up, next_run_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, 1, NULL, ?5, ?5)",
                   std::string(DEFAULT_AUTOMATION_ID), std::string("Second brain audit"), std::string("audit"),
                   *schedule_json, time_text(now));
    if (!inserted) {
        // A full disk keeps its own words, so start-up can go on without the
        // audit and say why once; every other cause is this one sentence.
        if (files::names_full_disk(inserted.error())) return inserted;
        return fail("Unable to prepare the second brain audit.");
    }
    return {};
}

Result<AutomationsSnapshot> snapshot(storage::Connection& db, schedule::Instant now) {
    AutomationsSnapshot s;
    s.automations = TRY(store::list_automations(db));
    s.cadence = TRY(store::cadence_facts(db, s.automations, now));
    s.runs = TRY(store::runs(db));
    auto vault = vault_state();
    if (!vault) {
        s.vault_detail = vault.error();
    } else if (unicode::is_blank(vault->root_path)) {
        s.vault_detail = "Choose a memory vault folder in Memory and the audit has something to read.";
    } else {
        s.vault_root_path = vault->root_path;
        if (memory::is_attached_machine(*vault)) {
            s.vault_detail = "This vault lives on an attached machine. The audit reads a local folder, so it cannot "
                             "run against it yet.";
        } else {
            s.vault_ready = true;
            s.vault_detail = "Reading " + vault->root_path + ".";
        }
    }
    for (const auto& a : s.automations) {
        if (!a.enabled || !a.next_run_at) continue;
        if (!s.next_wake_at || *a.next_run_at < *s.next_wake_at) s.next_wake_at = a.next_run_at;
    }
    auto rubric = Rubric::load();
    s.rubric_version = rubric ? rubric->version : "unavailable";
    // Consent belongs to the signed-in account; with nobody signed in there
    // is none to show.
    if (auto owner = accounts::authority::current(db); owner && *owner)
        s.review_opted_in = store::review_opted_in(db, (*owner)->owner_account_ref);
    s.worker_status = worker_status();
    s.updated_at = time_text(now);
    return s;
}

void tick(const dispatcher::StateRegistry& states, std::optional<schedule::Instant> previous_tick) {
    const auto root = workspace::workspace_root();
    if (!root) {
        set_worker_status("unavailable");
        return;
    }
    // The database is opened only when the listing must be read again or an
    // automation needs it.
    std::optional<storage::Connection> opened;
    const auto database = [&]() -> storage::Connection* {
        if (opened) return &*opened;
        auto db = workspace::open_database(*root);
        if (!db || !store::initialize_schema(*db)) return nullptr;
        return &opened.emplace(std::move(*db));
    };
    auto automations = listing_while_unchanged(*root);
    const schedule::Instant now = clock_now();
    if (!automations) {
        storage::Connection* db = database();
        if (db == nullptr) {
            set_worker_status("unavailable");
            return;
        }
        const storage::CommitMark commits = storage::commit_mark(db->main_file_name());
        auto listed = store::list_automations(*db);
        if (!listed) {
            set_worker_status("unavailable");
            return;
        }
        keep_listing(*root, db->main_file_name(), commits, *listed);
        automations = std::move(*listed);
    }
    const schedule::SystemZone zone;
    std::size_t runs = 0;
    bool waited_for_vault = false;
    for (const auto& a : *automations) {
        if (!a.enabled || a.schedule.is_manual()) continue;
        const auto anchor = parse_time(a.last_run_at.value_or(a.created_at)).value_or(now);
        const auto plan = schedule::plan_due(a.schedule, anchor, a.catch_up, now, zone, previous_tick);
        storage::Connection* db = database();
        if (db == nullptr) {
            set_worker_status("unavailable");
            return;
        }
        if (!plan.due) {
            (void)store::store_next_run(*db, a.automation_id, plan.next);
            continue;
        }
        if (a.kind == "audit") {
            auto vault = vault_state();
            if (!vault || !vault_ready(*vault)) {
                set_worker_status("waiting for a vault");
                waited_for_vault = true;
                continue;
            }
        }
        auto configured = ConfiguredProvider::from_app(states);
        std::unique_ptr<AskProvider> provider;
        if (configured) provider = std::make_unique<ConfiguredProvider>(std::move(*configured));
        else provider = std::make_unique<NoProvider>(configured.error());
        (void)execute(*db, states, a, plan.collapsed ? "catch-up" : "scheduled", plan.due,
                      NarrativeFromProvider{provider.get()}, now);
        ++runs;
    }
    // A tick that only passed over due audits keeps saying why, so the
    // interface can show it until the vault is ready.
    if (runs > 0) set_worker_status("ran");
    else set_worker_status(waited_for_vault ? "waiting for a vault" : "watching");
}

std::string vault_note_path(std::string_view root, std::string_view relative) {
    std::string_view r = unicode::trim_whitespace(root);
    while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.remove_suffix(1);
    return std::string(r) + "/" + std::string(relative);
}

}  // namespace talix::second_brain
