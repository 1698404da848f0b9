#include <cassert>
#include <filesystem>
#include <mutex>
#include <thread>
#include <type_traits>

#include "accounts/account_authority.h"
#include "base/thread.h"
#include "ondova/agents_bridge.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/export_gate/export_domains.h"
#include "ondova/export_gate/export_gate.h"
#include "ondova/memory_bridge.h"
#include "ondova/message_dispatch.h"
#include "ondova/messages/outbox.h"
#include "ondova/outbound.h"
#include "ondova/outbound/sync_threads.h"
#include "ondova/outbound/trigger.h"
#include "ondova/projects_bridge.h"
#include "ondova/zurirorer_bridge.h"
#include "storage/commit_mark.h"
#include "storage/sqlite.h"
#include "ondova/vault_continuity.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::outbound {
namespace {

using accounts::authority::ActiveAccountAuthority;

constexpr std::string_view TRUSTED_PHONE_SQL =
    "SELECT EXISTS(SELECT 1 FROM ondova_trusted_devices WHERE owner_account_ref=?1 AND state='trusted')";

// Whether a trusted phone's cursor stands below the last desktop event of a
// stream. The desktop streams are found by skipping from one to the next
// through the ledger's index by origin and stream, and each one's last event
// is one seek there: the question costs the same however many events the
// streams hold.
constexpr std::string_view UNACKNOWLEDGED_CONTINUITY_SQL =
    "WITH RECURSIVE streams(id) AS ("
    " SELECT (SELECT MIN(stream_id) FROM ondova_continuity_ledger WHERE owner_account_ref=?1 AND "
    "origin_product='talix')"
    " UNION ALL SELECT (SELECT MIN(stream_id) FROM ondova_continuity_ledger WHERE owner_account_ref=?1 AND "
    "origin_product='talix' AND stream_id > streams.id) FROM streams WHERE streams.id IS NOT NULL) "
    "SELECT EXISTS(SELECT 1 FROM streams JOIN ondova_trusted_devices peer ON peer.owner_account_ref=?1 AND "
    "peer.state='trusted' LEFT JOIN ondova_continuity_cursors cursor ON cursor.owner_account_ref=?1 AND "
    "cursor.device_id=peer.device_id AND cursor.stream_id=streams.id WHERE streams.id IS NOT NULL AND "
    "(SELECT MAX(stream_sequence) FROM ondova_continuity_ledger WHERE owner_account_ref=?1 AND "
    "origin_product='talix' AND stream_id=streams.id) > COALESCE(cursor.last_sequence,0))";

constexpr std::string_view UNACKNOWLEDGED_PREFERENCES_SQL =
    "SELECT EXISTS(SELECT 1 FROM ondova_profile_preference_winners winner JOIN ondova_trusted_devices peer ON "
    "peer.owner_account_ref=winner.owner_account_ref AND peer.state='trusted' LEFT JOIN "
    "ondova_profile_preference_peer_receipts receipt ON receipt.owner_account_ref=winner.owner_account_ref AND "
    "receipt.device_id=peer.device_id AND receipt.record_id=winner.record_id WHERE winner.owner_account_ref=?1 "
    "AND receipt.record_id IS NULL)";

Result<bool> exists(storage::Connection& database, std::string_view sql, std::string_view owner_account_ref) {
    // Each text is one of this file's constants: kept prepared.
    auto row = TRY(database.query_one_cached(
        sql, [](const storage::Statement& statement) { return statement.column_int64(0) != 0; },
        std::string(owner_account_ref)));
    return row.value_or(false);
}

// The last background pass that found nothing to do: no trusted phone, or
// one with nothing published and nothing pending for it. Kept: the
// workspace it looked in, its database's file as SQLite names it and the
// file's commit mark (storage/commit_mark.h), read before the pass's reads,
// and with a phone the marks of the files its exports read elsewhere (the
// account's memory), read before the exports. While the same workspace's
// marks all stay as they were and the last drain found nothing at the
// workspace's, nobody has written what the pass reads: the next background
// pass would drain nothing, find nothing to publish and nothing to ring
// for, so it ends before reading anything. After QUIET_PASSES_UNREAD such
// passes in a row the next reads all the same, so a write from another
// process that left a log's size and time as they were is seen within five
// minutes.
constexpr int QUIET_PASSES_UNREAD = 9;

using FileMarks = std::vector<std::pair<std::string, storage::CommitMark>>;

// A phone that has not taken what is waiting for it was rung about it; ringing
// it again every 30 seconds over the same marks tells it nothing new and costs
// a whole pass each time. Kept: the workspace and every mark of the pass
// that rang (the workspace's file first), how many rings in a row were made
// over exactly these marks, and how many background passes have gone by
// since the last of them. A pass after a ring is held (it ends before
// reading, as a quiet pass does) until hold_after(rings) passes have gone
// by, so the rings over unchanged marks come 1, 2 and 4 minutes apart, then
// every 8 minutes: a ring the phone missed is still made good later. Any write to what the pass reads (a pull, an acknowledgement, a
// new record) rings at the next pass again.
struct HeldRing {
    std::filesystem::path root;
    FileMarks marks;
    int rings = 0;
    int passes_since = 0;
};
constexpr int MAX_PASSES_HELD = 15;
int hold_after(int rings) {
    if (rings <= 0) return 0;
    if (rings >= 4) return MAX_PASSES_HELD;
    return (1 << rings) - 1;
}

struct QuietPass {
    std::mutex mutex;
    std::optional<std::filesystem::path> root;
    storage::CommitWatch marks{QUIET_PASSES_UNREAD};
    std::vector<storage::CommitWatch> elsewhere;
    // The remembered pass found something pending and rang about it (or
    // held its ring): see HeldRing.
    bool pending = false;
    std::optional<HeldRing> held;
};
QuietPass& quiet_pass() {
    static auto* pass = new QuietPass();
    return *pass;
}

bool still_quiet(const PeerSyncSteps& steps) {
    if (!steps.drain_found_nothing_at) return false;
    const auto root = workspace::workspace_root_read_only();
    if (!root) return false;
    QuietPass& pass = quiet_pass();
    std::lock_guard lock(pass.mutex);
    if (pass.root != *root || !steps.drain_found_nothing_at(pass.marks.file(), pass.marks.mark())) return false;
    bool unchanged = pass.marks.unchanged();
    for (storage::CommitWatch& watch : pass.elsewhere) unchanged = watch.unchanged() && unchanged;
    return unchanged;
}

// Whether a background pass whose marks are unchanged since the last pass
// may end before reading: always after a pass that found nothing pending;
// after one that rang for something pending, while its ring is held (each
// such pass counts towards the next ring).
bool quiet_pass_may_end(const PeerSyncSteps& steps) {
    if (!still_quiet(steps)) return false;
    QuietPass& pass = quiet_pass();
    std::lock_guard lock(pass.mutex);
    if (!pass.pending) return true;
    if (!pass.held || pass.held->passes_since >= hold_after(pass.held->rings)) return false;
    ++pass.held->passes_since;
    return true;
}

// Forgets the remembered pass but not the held ring: the pass that reads
// next decides by its own marks whether its ring is still held.
void forget_quiet_marks() {
    QuietPass& pass = quiet_pass();
    std::lock_guard lock(pass.mutex);
    pass.root.reset();
    pass.marks.forget();
    pass.elsewhere.clear();
    pass.pending = false;
}

// For a background pass that found something pending, read over `marks`
// (the workspace's file first) in `root`: whether to ring now. A ring over
// other marks than the last ring's is made at once; over the same marks only
// once its hold has passed (see HeldRing).
bool ring_due(const std::filesystem::path& root, const FileMarks& marks) {
    QuietPass& pass = quiet_pass();
    std::lock_guard lock(pass.mutex);
    if (!pass.held || pass.held->root != root || pass.held->marks != marks) {
        pass.held = HeldRing{root, marks, 1, 0};
        return true;
    }
    if (pass.held->passes_since >= hold_after(pass.held->rings)) {
        ++pass.held->rings;
        pass.held->passes_since = 0;
        return true;
    }
    ++pass.held->passes_since;
    return false;
}

void remember_quiet(const std::filesystem::path& root, std::string file, const storage::CommitMark& mark,
                    FileMarks elsewhere, bool pending = false) {
    QuietPass& pass = quiet_pass();
    std::lock_guard lock(pass.mutex);
    pass.root = root;
    pass.pending = pending;
    if (!pending) pass.held.reset();
    pass.marks.take(std::move(file), mark);
    pass.elsewhere.clear();
    for (auto& [other, other_mark] : elsewhere) {
        pass.elsewhere.emplace_back(QUIET_PASSES_UNREAD);
        pass.elsewhere.back().take(std::move(other), other_mark);
    }
}

// The marks of the files `steps` export from besides the workspace, taken
// now; none when those files are not known.
std::optional<FileMarks> marks_elsewhere(const PeerSyncSteps& steps, const ActiveAccountAuthority& authority) {
    if (!steps.exported_elsewhere) return std::nullopt;
    auto files = steps.exported_elsewhere(authority);
    if (!files) return std::nullopt;
    FileMarks marks;
    for (std::string& file : *files) {
        const storage::CommitMark mark = storage::commit_mark(file);
        marks.emplace_back(std::move(file), mark);
    }
    return marks;
}

// Whether `marks` still name the files `steps` export from.
bool same_files(const PeerSyncSteps& steps, const ActiveAccountAuthority& authority, const FileMarks& marks) {
    const auto files = steps.exported_elsewhere(authority);
    if (!files || files->size() != marks.size()) return false;
    for (std::size_t i = 0; i < marks.size(); ++i)
        if ((*files)[i] != marks[i].first) return false;
    return true;
}

// A sync never makes the workspace: after a start-up that stopped before
// making one there is nothing to send, and closing the window writes nothing.
Result<storage::Connection> open_workspace_database() { return workspace::open_existing_database(); }

// One gated publisher in a write transaction of its own: the mark taken
// after it must be the one its export saw, so no write from another
// connection can fall between the two. Remembered only once committed; a
// publisher that fails, or a commit that does not hold, leaves the domain to
// run again on the next pass.
// `in_full`: the export runs whatever its mark says, and its mark is taken
// all the same, so the background pass after it need not run it again.
Result<std::int64_t> publish_gated(storage::Connection& database, listener::ExportPass& exports,
                                   const listener::ExportDomain& domain, const LocalPublisher& publish,
                                   const ActiveAccountAuthority& authority, bool in_full) {
    TRY(database.exec("BEGIN IMMEDIATE"));
    std::int64_t published = 0;
    const auto run = [&]() -> Result<void> {
        published = TRY(publish(database, authority));
        return {};
    };
    auto stepped = in_full ? exports.always(domain, run) : exports.step(domain, run);
    if (stepped && database.is_autocommit()) stepped = fail("peer sync publish: the database ended the transaction");
    if (stepped) stepped = database.exec("COMMIT");
    if (!stepped) {
        if (!database.is_autocommit()) (void)database.exec("ROLLBACK");
        return fail(std::move(stepped).error());
    }
    exports.committed();
    return published;
}

// Publishes every domain's local changes under the transition lock; the lock
// and the connection go when this returns. `gated` (the background pass
// every 30 seconds): a domain whose tables did not change since its last
// export for this account, here or by a phone's pull, is not exported
// again, so an idle pass costs the same however much the account holds.
// Every other reason to sync exports each domain in full, and takes its mark
// too: the first background pass after the start-up sync finds them done.
Result<std::int64_t> publish_local_changes(const PeerSyncSteps& steps, bool gated) {
    auto database = TRY(open_workspace_database());
    auto guard = TRY(accounts::authority::transition());
    const auto authority = TRY(accounts::authority::current(database));
    if (!authority) return std::int64_t{0};
    listener::ExportPass exports(database,
                                 listener::export_holder(authority->owner_account_ref, authority->authority_revision));
    const bool ruvek_installed = agents_bridge::ruvek_continuity_state() != nullptr;
    std::vector<listener::ExportDomain> domains;
    for (const auto& [name, publish] : steps.publishers)
        domains.push_back(listener::gated_export_domain(name, ruvek_installed));
    // The gated domains unchanged since their last export are told in one
    // read, so an idle pass takes no write lock for them; the others are
    // checked again inside their own write transaction.
    std::vector<bool> settled(domains.size(), false);
    if (gated) settled = TRY(exports.settled(domains));
    std::int64_t published = 0;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        const auto& publish = steps.publishers[i].second;
        if (domains[i].tables.empty()) {
            published += TRY(publish(database, *authority));
        } else if (!settled[i]) {
            published += TRY(publish_gated(database, exports, domains[i], publish, *authority, !gated));
        }
    }
    TRY(accounts::authority::assert_unchanged(database, *authority));
    return published;
}

// Whether the phone has anything left to take: winning preferences without
// its receipt, desktop events above its cursors, or an outbox item still on
// its way. None when nobody is signed in any more.
Result<std::optional<bool>> phone_has_pending(const PeerSyncSteps& steps) {
    auto database = TRY(open_workspace_database());
    auto guard = TRY(accounts::authority::transition());
    const auto authority = TRY(accounts::authority::current(database));
    if (!authority) return std::optional<bool>();
    if (TRY(has_unacknowledged_profile_preferences(database, authority->owner_account_ref))) return true;
    if (TRY(has_unacknowledged_desktop_continuity(database, authority->owner_account_ref))) return true;
    return std::optional<bool>(TRY(steps.outbox_has_pending(database, *authority)));
}

Result<std::string> installation_device_id() {
    auto database = TRY(open_workspace_database());
    identity::OsOndovaSigningKeyStore store;
    auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(database, store));
    return std::move(installation.device_id);
}

// Finishes the signed-in account's stream resets that a stop (or a
// sign-out between two of their steps) left running, step by step as the
// command runs them, before the start's first sync. One that fails waits for
// the next start, or for the user's next reset of its stream, which goes on
// with it.
void finish_running_stream_resets() {
    auto database = open_workspace_database();
    if (!database) return;
    std::optional<ActiveAccountAuthority> authority;
    {
        auto guard = accounts::authority::transition();
        if (!guard) return;
        auto current = accounts::authority::current(*database);
        if (!current || !*current) return;
        authority = std::move(**current);
    }
    crypto::OsContinuityKeyStore keys;
    // An exit that begins meanwhile is not held up by the steps left.
    (void)ledger::finish_running_continuity_stream_resets(*database, keys, *authority, sync_threads_stopping);
}

}  // namespace

void forget_quiet_background_pass() {
    forget_quiet_marks();
    QuietPass& pass = quiet_pass();
    std::lock_guard lock(pass.mutex);
    pass.held.reset();
}

bool transition_lock_held_by_this_thread() {
    return accounts::authority::transition_lock().held_by_this_thread();
}

PeerSyncSteps production_peer_sync_steps() {
    PeerSyncSteps steps;
    steps.drain_message_dispatch = message_dispatch::process_desktop_message_dispatch;
    steps.drain_found_nothing_at = message_dispatch::drain_found_nothing_at;
    steps.publishers = {
        {"vault", vault::materialize_vault_continuity_events_for_authority},
        {"memory", memory_bridge::materialize_memory_continuity_events_for_authority},
        {"projects", projects_bridge::materialize_project_continuity_events_for_authority},
        {"agents", agents_bridge::materialize_agent_continuity_events_for_authority},
        {"zurirorer", zurirorer_bridge::materialize_zurirorer_continuity_events_for_authority},
    };
    // The memory export reads the account's memory database; without the
    // memory state (installed at start, before any sync) it reads nothing.
    steps.exported_elsewhere = [](const ActiveAccountAuthority& authority) -> std::optional<std::vector<std::string>> {
        if (!memory_bridge::installed_memory_continuity_state()) return std::vector<std::string>{};
        auto file = memory_bridge::exported_memory_file(authority);
        if (!file) return std::nullopt;
        return std::vector<std::string>{std::move(*file)};
    };
    steps.outbox_has_pending = [](storage::Connection& database, const ActiveAccountAuthority& authority) {
        return messages::outbox_has_pending_items(database, authority.owner_account_ref);
    };
    steps.doorbell = installed_peer_sync_doorbell;
    return steps;
}

Result<bool> run_peer_sync(PeerSyncTrigger trigger, const std::optional<std::string>& seed,
                           const PeerSyncSteps& steps) {
    // The sequence takes the transition lock itself, and so does the
    // doorbell's token read: a holder calling in would wait on itself for
    // ever, and sign-in and sign-out with it. A debug build stops at the
    // mistake; a release build refuses the call.
    const bool lock_holder = transition_lock_held_by_this_thread();
    assert(!lock_holder && "trigger_peer_sync called under the transition lock");
    if (lock_holder) return fail(std::string(SYNC_UNDER_TRANSITION_LOCK));
    const bool background = trigger == PeerSyncTrigger::Background;
    if (background) {
        if (quiet_pass_may_end(steps)) return false;
        forget_quiet_marks();
    }

    if (steps.drain_message_dispatch) (void)steps.drain_message_dispatch();
    // What a background pass that finds nothing to do leaves for the next
    // (see QuietPass): the workspace, its file and mark, and with a phone
    // the marks of what its exports read elsewhere.
    std::optional<std::filesystem::path> quiet_root;
    std::string file;
    storage::CommitMark mark;
    std::optional<FileMarks> elsewhere;
    std::optional<ActiveAccountAuthority> phone_owner;
    {
        // The workspace named before the file is opened: a switch between
        // the two leaves this pass unremembered, never remembered wrongly.
        auto root = workspace::workspace_root_read_only();
        auto database = TRY(open_workspace_database());
        file = database.main_file_name();
        mark = storage::commit_mark(file);
        const auto authority = TRY(accounts::authority::current(database));
        if (!authority) return false;
        if (background) {
            const auto again = TRY(accounts::authority::current(database));
            if (!again) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
            std::error_code same;
            if (root && std::filesystem::equivalent(file, workspace::database_path(*root), same)) quiet_root = *root;
            if (!TRY(exists(database, TRUSTED_PHONE_SQL, again->owner_account_ref))) {
                if (quiet_root) remember_quiet(*quiet_root, std::move(file), mark, {});
                return false;
            }
            // Taken before the exports read them.
            elsewhere = marks_elsewhere(steps, *again);
            phone_owner = *again;
        }
    }

    const std::int64_t published = TRY(publish_local_changes(steps, background));
    if (background && published == 0) {
        const auto pending = TRY(phone_has_pending(steps));
        if (!pending) return false;
        const bool known = quiet_root && elsewhere && same_files(steps, *phone_owner, *elsewhere);
        if (!*pending) {
            if (known) remember_quiet(*quiet_root, std::move(file), mark, std::move(*elsewhere));
            return false;
        }
        if (known) {
            FileMarks all{{file, mark}};
            all.insert(all.end(), elsewhere->begin(), elsewhere->end());
            const bool ring = ring_due(*quiet_root, all);
            remember_quiet(*quiet_root, std::move(file), mark, std::move(*elsewhere), true);
            if (!ring) return false;
        }
    }

    // A process stopping its sync threads rings no more.
    auto doorbell = steps.doorbell && !sync_threads_stopping() ? steps.doorbell() : nullptr;
    if (!doorbell) return false;
    const std::string device_id = TRY(installation_device_id());
    return doorbell->notify(build_notice(device_id, trigger, seed));
}

Result<bool> trigger_peer_sync(PeerSyncTrigger trigger, std::optional<std::string> seed) {
    return run_peer_sync(trigger, seed, production_peer_sync_steps());
}

Result<bool> has_unacknowledged_desktop_continuity(storage::Connection& database, std::string_view owner_account_ref) {
    return exists(database, UNACKNOWLEDGED_CONTINUITY_SQL, owner_account_ref);
}

Result<bool> has_unacknowledged_profile_preferences(storage::Connection& database,
                                                    std::string_view owner_account_ref) {
    return exists(database, UNACKNOWLEDGED_PREFERENCES_SQL, owner_account_ref);
}

void schedule_startup_sync() {
    static std::once_flag scheduled;
    std::call_once(scheduled, [] {
        (void)start_sync_thread(STARTUP_SYNC_THREAD, [] {
            finish_running_stream_resets();
            (void)trigger_peer_sync(PeerSyncTrigger::Startup);
            while (sync_pause(BACKGROUND_SYNC_INTERVAL)) (void)trigger_peer_sync(PeerSyncTrigger::Background);
        });
    });
}

void publish_local_changes_soon() {
    (void)start_sync_thread(PUBLISH_THREAD, [] { (void)publish_local_changes(production_peer_sync_steps(), false); });
}

void notify_peer_state_changed(std::string seed) {
    (void)start_sync_thread(STATE_DOORBELL_THREAD, [seed = std::move(seed)]() mutable {
        (void)trigger_peer_sync(PeerSyncTrigger::StateChanged, std::move(seed));
    });
}

void notify_peer_close_requested() {
    (void)start_sync_thread(CLOSE_SYNC_THREAD, [] { (void)trigger_peer_sync(PeerSyncTrigger::CloseRequested); });
}

void notify_peer_outbox_enqueued(std::string seed) {
    (void)start_sync_thread(OUTBOX_DOORBELL_THREAD, [seed = std::move(seed)]() mutable {
        (void)trigger_peer_sync(PeerSyncTrigger::OutboxEnqueued, std::move(seed));
    });
}

void synchronize_on_exit() {
    static ExitSynchronizer synchronizer([] { (void)trigger_peer_sync(PeerSyncTrigger::Exit); });
    synchronizer.run();
}

}  // namespace talix::ondova::outbound
