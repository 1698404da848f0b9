#include "ondova/velmarr_bridge.h"

#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/velmarr_bridge/coordinator.h"
#include "ondova/velmarr_bridge/ingest.h"
#include "ondova/velmarr_bridge/remote_pass.h"
#include "ondova/velmarr_bridge/startup_repair.h"
#include "accounts/account_authority.h"
#include "ondova/identity_key_store.h"
#include "storage/sqlite.h"
#include "velmarr/fences.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread.h"

namespace talix::ondova::velmarr_bridge {

namespace {

// The process-wide runtime handle: written once by start-up, read by the
// message drain and the ingest from any thread. Never destroyed, so a
// reader on a detached thread outlives no owner.
struct RemoteRuntimeSlot {
    std::mutex lock;
    std::shared_ptr<velmarr::VelmarrRuntime> runtime;
};

RemoteRuntimeSlot& remote_runtime_slot() {
    static RemoteRuntimeSlot* const slot = new RemoteRuntimeSlot();
    return *slot;
}

// The coordinator's flags: at most one worker (active), a request made
// during a pass leads to another (pending), and the consecutive failures
// set the back-off.
std::atomic<bool> g_worker_pending{false};
std::atomic<bool> g_worker_active{false};
std::atomic<std::uint64_t> g_retry_exponent{0};

// The coordinator's threads (the worker and its retry timer) are detached;
// this counts them so that shutdown can wait for them, and once `stopping`
// is set no new one starts and a retry timer wakes at once. Never
// destroyed, so a thread still running at exit finds it.
struct CoordinatorThreads {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t live = 0;
    bool stopping = false;
};

CoordinatorThreads& coordinator_threads() {
    static CoordinatorThreads* const threads = new CoordinatorThreads();
    return *threads;
}

// Starts `body` on a detached thread counted in coordinator_threads(); false
// when shutdown has begun or no thread could be made.
bool start_coordinator_thread(const char* name, std::function<void()> body) {
    CoordinatorThreads& threads = coordinator_threads();
    {
        std::lock_guard guard(threads.lock);
        if (threads.stopping) return false;
        ++threads.live;
    }
    try {
        std::thread([name, body = std::move(body)] {
            set_current_thread_name(name);
            body();
            CoordinatorThreads& own = coordinator_threads();
            std::lock_guard guard(own.lock);
            --own.live;
            own.changed.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard guard(threads.lock);
        --threads.live;
        threads.changed.notify_all();
        return false;
    }
}

bool coordinator_stopping() {
    CoordinatorThreads& threads = coordinator_threads();
    std::lock_guard guard(threads.lock);
    return threads.stopping;
}

struct CoordinatorSeams {
    std::mutex lock;
    VelmarrRemotePass pass;
    VelmarrRetrySleep sleep;
};

CoordinatorSeams& coordinator_seams() {
    static CoordinatorSeams* const seams = new CoordinatorSeams();
    return *seams;
}

Result<bool> run_seamed_pass(const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
    VelmarrRemotePass pass;
    {
        CoordinatorSeams& seams = coordinator_seams();
        std::lock_guard guard(seams.lock);
        pass = seams.pass;
    }
    if (pass) return pass(runtime);
    return run_one_velmarr_remote_turn(runtime);
}

void retry_after(std::chrono::milliseconds delay) {
    VelmarrRetrySleep sleep;
    {
        CoordinatorSeams& seams = coordinator_seams();
        std::lock_guard guard(seams.lock);
        sleep = seams.sleep;
    }
    if (sleep) {
        sleep(delay);
    } else {
        CoordinatorThreads& threads = coordinator_threads();
        std::unique_lock guard(threads.lock);
        threads.changed.wait_for(guard, delay, [&] { return threads.stopping; });
    }
    schedule_velmarr_remote_turn_coordinator();
}

void run_worker_pass(std::shared_ptr<velmarr::VelmarrRuntime> runtime) {
    g_worker_pending.store(false, std::memory_order_release);
    Result<bool> outcome = fail("Velmarr remote turn pass ended without a result");
    try {
        outcome = run_seamed_pass(runtime);
    } catch (const std::exception& error) {
        outcome = fail(std::string("Velmarr remote turn pass failed: ") + error.what());
    }
    runtime.reset();
    if (outcome) {
        g_retry_exponent.store(0);
        g_worker_active.store(false);
        if (*outcome || g_worker_pending.exchange(false)) schedule_velmarr_remote_turn_coordinator();
        return;
    }
    const std::uint64_t failures = g_retry_exponent.fetch_add(1);
    const auto delay = velmarr_remote_retry_delay(failures);
    std::fprintf(stderr, "Velmarr remote turn coordinator will retry durable work in %lldms: %s\n",
                 static_cast<long long>(delay.count()), outcome.error().c_str());
    g_worker_active.store(false);
    if (g_worker_pending.exchange(false)) {
        schedule_velmarr_remote_turn_coordinator();
        return;
    }
    // Without a timer thread, the next schedule call starts a pass again.
    static_cast<void>(start_coordinator_thread("velmarr-remote-turn-retry", [delay] { retry_after(delay); }));
}

}  // namespace

Result<void> repair_velmarr_remote_turns_on_startup(storage::Connection* database,
                                                    const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
    if (database == nullptr) return {};
    storage::Connection& db = *database;
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return {};
    const auto installation = TRY(identity::load_ondova_installation_identity(db));
    std::optional<identity::OndovaSigningKey> key;
    identity::OsOndovaSigningKeyStore signing_keys;
    if (installation) key = TRY(identity::ondova_signing_key(*installation, signing_keys));
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    std::optional<VelmarrSigner> signer;
    if (installation) signer.emplace(VelmarrSigner{*installation, *key, keys});
    // Turns a revocation left fenced: their runs cannot have survived the
    // restart, so the exact cancellation confirms at once.
    if (installation && runtime)
        while (TRY(finalize_one_pending_velmarr_cancellation(db, *runtime, *installation, *key))) {
        }
    // Without a runtime nothing of a recorded run can be looked up; those
    // turns end as interrupted.
    const VelmarrTerminalLookup lookup =
        [runtime](std::string_view owner, std::string_view session, std::string_view request, std::string_view runtime_id,
                  std::string_view model_id) -> Result<std::optional<velmarr::VelmarrTerminalResult>> {
        if (!runtime) return std::optional<velmarr::VelmarrTerminalResult>();
        auto found = TRY(velmarr::recover_continuity_terminal_for_request(
            *runtime, {std::string(owner), std::string(session), std::string(request)}, runtime_id, model_id));
        // The runtime's own note that the restart cut the run off says
        // nothing of the provider's outcome: the turn ends as interrupted.
        if (found && found->outcome == "interrupted" && found->summary == velmarr::RESTART_MARKER) return std::nullopt;
        return found;
    };
    return repair_velmarr_remote_turns_on_startup_with_lookup(db, signer ? &*signer : nullptr, lookup);
}

std::chrono::milliseconds velmarr_remote_retry_delay(std::uint64_t failures) {
    return std::chrono::milliseconds(250LL << std::min<std::uint64_t>(failures, 7));
}

bool velmarr_remote_turn_worker_active() { return g_worker_active.load(); }

void set_velmarr_remote_turn_coordinator_seams(VelmarrRemotePass pass, VelmarrRetrySleep sleep) {
    CoordinatorSeams& seams = coordinator_seams();
    std::lock_guard guard(seams.lock);
    seams.pass = std::move(pass);
    seams.sleep = std::move(sleep);
}

Result<void> install_velmarr_remote_turn_coordinator(std::shared_ptr<velmarr::VelmarrRuntime> runtime) {
    // Start-up without a runtime (a full disk kept Velmarr off) installs
    // nothing; the first runtime given stays.
    if (!runtime) return {};
    {
        RemoteRuntimeSlot& slot = remote_runtime_slot();
        std::lock_guard guard(slot.lock);
        if (slot.runtime) return fail(std::string(COORDINATOR_ALREADY_INSTALLED));
        slot.runtime = std::move(runtime);
    }
    // A process that ends without its shutdown steps (a test program, a
    // failed start) still waits for a pass in flight before the statics it
    // uses are destroyed.
    static const bool stops_at_exit = [] {
        return std::atexit([] { stop_velmarr_remote_turn_coordinator(COORDINATOR_EXIT_GRACE); }) == 0;
    }();
    static_cast<void>(stops_at_exit);
    // Work that arrived before the runtime did is picked up now.
    schedule_velmarr_remote_turn_coordinator();
    return {};
}

void schedule_velmarr_remote_turn_coordinator() {
    g_worker_pending.store(true, std::memory_order_release);
    if (coordinator_stopping()) return;
    auto runtime = installed_velmarr_remote_runtime();
    if (!runtime) return;
    if (g_worker_active.exchange(true)) return;
    const bool started = start_coordinator_thread(
        "velmarr-remote-turn", [runtime = std::move(runtime)]() mutable { run_worker_pass(std::move(runtime)); });
    if (!started) g_worker_active.store(false);
}

bool stop_velmarr_remote_turn_coordinator(std::chrono::milliseconds grace) {
    CoordinatorThreads& threads = coordinator_threads();
    std::unique_lock guard(threads.lock);
    threads.stopping = true;
    threads.changed.notify_all();
    return threads.changed.wait_for(guard, grace, [&] { return threads.live == 0; });
}

Result<std::size_t> ingest_velmarr_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority, const ledger::ContinuityAuthContext& auth) {
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    VelmarrIngestContext context(keys, installed_velmarr_remote_runtime() != nullptr);
    return ingest_velmarr_events(db, context, events, authority, auth);
}

namespace {

// The keys of a trial projection: existing keys are read, none is made, so
// a trial that is rolled back leaves no key in the keyring that the
// database does not name.
class ExistingKeysOnly final : public crypto::ContinuityKeyStore {
public:
    explicit ExistingKeysOnly(crypto::ContinuityKeyStore& backing) : m_backing(backing) {}
    Result<std::optional<SecretBuffer>> load(std::string_view keyring_account) override {
        return m_backing.load(keyring_account);
    }
    Result<void> store(std::string_view, const SecretBuffer&) override {
        return fail("The Velmarr check before the append keeps no new continuity keys");
    }
    Result<void> remove(std::string_view) override {
        return fail("The Velmarr check before the append keeps no new continuity keys");
    }

private:
    crypto::ContinuityKeyStore& m_backing;
};

}  // namespace

Result<void> check_velmarr_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority, const ledger::ContinuityAuthContext& auth) {
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache cache(os_keys);
    ExistingKeysOnly keys(cache);
    // Nothing is signed in a trial: the opening progress of a turn is the
    // real ingest's.
    VelmarrIngestContext context(keys, false);
    return check_velmarr_events_before_append(db, context, events, authority, auth);
}

Result<std::size_t> repair_velmarr_ledger_projection_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const ledger::ContinuityAuthContext& auth) {
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    VelmarrIngestContext context(keys, installed_velmarr_remote_runtime() != nullptr);
    return repair_velmarr_projection(db, context, authority, auth);
}

std::shared_ptr<velmarr::VelmarrRuntime> installed_velmarr_remote_runtime() {
    RemoteRuntimeSlot& slot = remote_runtime_slot();
    std::lock_guard guard(slot.lock);
    return slot.runtime;
}

}  // namespace talix::ondova::velmarr_bridge
