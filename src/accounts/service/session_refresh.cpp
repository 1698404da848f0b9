#include "accounts/service/session_refresh.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "accounts/account_session_secret.h"
#include "accounts/account_state.h"
#include "base/thread.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::accounts::service {
namespace {

using Clock = std::chrono::system_clock;

// refresh_account_session; a renewal that stored a new session gives its
// expiry in `renewed_expiry` when set, and otherwise wakes the scheduled
// renewal to read it.
struct RenewedExpiry {
    std::string text;
    std::optional<Clock::time_point> at;
};
SessionRefreshOutcome refresh_account_session_keeping(const ServiceSettings& settings, std::chrono::seconds margin,
                                                      std::string_view owner_account_ref,
                                                      RenewedExpiry* renewed_expiry);

// How long the on-demand refresh waits for a transition lock another thread
// holds; a sign-in or sign-out holding it longer decides the account anyway.
constexpr std::chrono::milliseconds TRANSITION_WAIT{2000};
constexpr std::chrono::milliseconds TRANSITION_POLL{10};
// The scheduled thread reads the stored session again at least this often,
// so a session stored by another process's sign-in is picked up too.
constexpr std::chrono::minutes RESCHEDULE_AT_LEAST{5};

// The on-demand refresher's memory of an expiry it could not renew.
struct UnavailableMemo {
    std::mutex mutex;
    std::string expires_at;
    std::chrono::steady_clock::time_point attempted{};
};

UnavailableMemo& unavailable_memo() {
    static UnavailableMemo memo;
    return memo;
}

// The scheduled renewal's thread and what wakes it.
struct Scheduler {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool woken = false;
    std::optional<std::jthread> thread;
};

Scheduler& scheduler() {
    static Scheduler instance;
    return instance;
}

// Whether `session` still has more than `margin` before it expires.
bool fresh_for(const session::AccountSessionSecret& session, std::chrono::seconds margin) {
    return check_memory_session_record(session, Clock::now() + margin).has_value();
}

// What the scheduled renewal knows between its passes: the expiry it last
// saw (read from the keyring or written there by its own renewal), when that
// expiry's renewal is due, the expiry it last tried to renew, and when it
// last read the stored session.
struct ScheduleState {
    std::string seen_expiry;
    Clock::time_point expiry{};
    Clock::time_point due{};
    std::string attempted_expiry;
    std::optional<std::chrono::steady_clock::time_point> read_at;
    bool prepared = false;
};

// Takes `expires_at` (of a session read or just stored) as the one to renew
// next: the margin is worked out once per expiry, from what was left when
// it was first seen.
void note_expiry(ScheduleState& s, const std::string& expires_at, Clock::time_point expiry, Clock::time_point now) {
    if (expires_at == s.seen_expiry) return;
    s.seen_expiry = expires_at;
    s.expiry = expiry;
    s.due = expiry - refresh_margin(expiry - now);
}

// One pass of the scheduled renewal: the next instant to look again. The
// stored session is read when nothing is known, at least every
// RESCHEDULE_AT_LEAST, and after a wake; a pass that finds the known expiry
// not yet due waits without reading, and the renewal itself reads the
// stored session under the transition lock. The expiry this thread's own
// renewal stored is known without reading it back.
Clock::time_point scheduled_pass(ScheduleState& s, bool woken) {
    const auto now = Clock::now();
    const auto later = now + RESCHEDULE_AT_LEAST;
    const bool stale = !s.read_at || woken || s.seen_expiry.empty() ||
                       std::chrono::steady_clock::now() - *s.read_at >= RESCHEDULE_AT_LEAST;
    if (stale) {
        s.read_at = std::chrono::steady_clock::now();
        auto loaded = session::load_account_session_optional();
        if (!loaded || !*loaded) {
            s.seen_expiry.clear();
            return later;
        }
        const auto& stored = **loaded;
        const auto expiry = session_expiry(stored);
        if (!expiry) {
            s.seen_expiry.clear();
            return later;
        }
        note_expiry(s, stored.expires_at, *expiry, now);
        if (!s.prepared) {
            // Once a session is there to renew, and while the program
            // starts: the renewals after it find the certificate store
            // built. One that cannot be built now fails its renewal instead.
            s.prepared = true;
            (void)corvantis_prepare(service_settings_from_environment());
        }
    }
    if (now < s.due) return std::min(s.due, later);
    if (s.attempted_expiry == s.seen_expiry) return later;  // once per expiry
    s.attempted_expiry = s.seen_expiry;
    const auto margin = std::chrono::ceil<std::chrono::seconds>(std::max(s.expiry - now, Clock::duration::zero()));
    auto guard = authority::transition();
    if (!guard) return later;
    RenewedExpiry renewed;
    const auto outcome = refresh_account_session_keeping(service_settings_from_environment(), margin, {}, &renewed);
    if (outcome == SessionRefreshOutcome::refreshed && renewed.at) {
        const auto after = Clock::now();
        note_expiry(s, renewed.text, *renewed.at, after);
        return std::min(s.due, after + RESCHEDULE_AT_LEAST);
    }
    s.read_at.reset();
    return now;  // read the stored session again at once
}

void run_scheduler(std::stop_token stop) {
    ScheduleState state;
    Scheduler& s = scheduler();
    bool woken = false;
    while (!stop.stop_requested()) {
        const auto next = scheduled_pass(state, woken);
        std::unique_lock lock(s.mutex);
        // The clock may be changed while waiting; the wait ends at the latest
        // after RESCHEDULE_AT_LEAST and the pass reads the clock again.
        const auto wait = std::min<Clock::duration>(std::max(next - Clock::now(), Clock::duration::zero()),
                                                    RESCHEDULE_AT_LEAST);
        s.wake.wait_for(lock, stop, wait, [&] { return s.woken; });
        woken = s.woken;
        s.woken = false;
    }
}

}  // namespace

std::chrono::seconds refresh_margin(Clock::duration remaining) {
    const auto quarter = std::chrono::duration_cast<std::chrono::seconds>(std::max(remaining, Clock::duration::zero()) / 4);
    return std::min(quarter, std::chrono::seconds(60));
}

SessionRefreshOutcome refresh_account_session(const ServiceSettings& settings, std::chrono::seconds margin,
                                              std::string_view owner_account_ref) {
    return refresh_account_session_keeping(settings, margin, owner_account_ref, nullptr);
}

namespace {

SessionRefreshOutcome refresh_account_session_keeping(const ServiceSettings& settings, std::chrono::seconds margin,
                                                      std::string_view owner_account_ref,
                                                      RenewedExpiry* renewed_expiry) {
    auto loaded = session::load_account_session_optional();
    if (!loaded) return SessionRefreshOutcome::unavailable;
    if (!*loaded) return SessionRefreshOutcome::not_bound;
    const session::AccountSessionSecret& stored = **loaded;
    if (fresh_for(stored, margin)) return SessionRefreshOutcome::current;

    auto root = workspace::workspace_root();
    if (!root) return SessionRefreshOutcome::unavailable;
    auto database = workspace::open_database(*root);
    if (!database) return SessionRefreshOutcome::unavailable;
    const auto state = load_account_state(*database);
    if (!state) return SessionRefreshOutcome::unavailable;
    if (!state->signed_in || state->account_id != stored.account_id) return SessionRefreshOutcome::not_bound;
    if (!owner_account_ref.empty() && owner_account_ref != "account." + std::to_string(stored.account_id))
        return SessionRefreshOutcome::not_bound;
    if (state->status == RECONNECT_REQUIRED_STATUS) return SessionRefreshOutcome::refused;

    auto renewed = corvantis_refresh_account_session_classified(settings, stored);
    if (!renewed) {
        if (!renewed.error().refused) return SessionRefreshOutcome::unavailable;
        (void)mark_account_reconnect_required(*database, stored.account_id);
        return SessionRefreshOutcome::refused;
    }
    auto replaced = session::replace_account_session_if_unchanged(stored, *renewed);
    if (!replaced) return SessionRefreshOutcome::unavailable;
    if (!*replaced) {
        // The record changed under a lock that should have kept it: the new
        // server session belongs to nobody here, so it is signed out at once.
        (void)corvantis_logout(settings, renewed->access_token);
        return SessionRefreshOutcome::not_bound;
    }
    // The memory-session check that passed for the old record goes on
    // passing for this one without reading it back from the keyring.
    note_renewed_account_session(stored, *renewed);
    if (renewed_expiry != nullptr) {
        // The scheduled renewal: it takes the new expiry from here.
        *renewed_expiry = RenewedExpiry{renewed->expires_at, session_expiry(*renewed)};
    } else {
        wake_session_refresh();
    }
    return SessionRefreshOutcome::refreshed;
}

}  // namespace

SessionRefreshOutcome refresh_expired_account_session(std::string_view owner_account_ref) {
    std::optional<PoisonableMutex::Guard> guard;
    PoisonableMutex& lock = authority::transition_lock();
    if (!lock.held_by_this_thread()) {
        const auto give_up = std::chrono::steady_clock::now() + TRANSITION_WAIT;
        for (;;) {
            if (auto taken = lock.try_lock(authority::TRANSITION_POISONED)) {
                if (!*taken) return SessionRefreshOutcome::unavailable;
                guard.emplace(std::move(**taken));
                break;
            }
            if (std::chrono::steady_clock::now() >= give_up) return SessionRefreshOutcome::unavailable;
            std::this_thread::sleep_for(TRANSITION_POLL);
        }
    }

    auto loaded = session::load_account_session_optional();
    if (!loaded || !*loaded) return SessionRefreshOutcome::not_bound;
    const std::string expires_at = (**loaded).expires_at;
    UnavailableMemo& memo = unavailable_memo();
    {
        std::lock_guard memo_lock(memo.mutex);
        if (memo.expires_at == expires_at &&
            std::chrono::steady_clock::now() - memo.attempted < RETRY_UNAVAILABLE_AFTER)
            return SessionRefreshOutcome::unavailable;
    }
    const auto outcome =
        refresh_account_session(service_settings_from_environment(), std::chrono::seconds(0), owner_account_ref);
    if (outcome == SessionRefreshOutcome::unavailable) {
        std::lock_guard memo_lock(memo.mutex);
        memo.expires_at = expires_at;
        memo.attempted = std::chrono::steady_clock::now();
    }
    return outcome;
}

void start_session_refresh() {
    install_session_refresher([](std::string_view owner_account_ref) {
        (void)refresh_expired_account_session(owner_account_ref);
    });
    Scheduler& s = scheduler();
    std::lock_guard lock(s.mutex);
    if (s.thread) return;
    s.thread.emplace(start_named_thread("account-session-refresh", run_scheduler));
}

void wake_session_refresh() {
    Scheduler& s = scheduler();
    {
        std::lock_guard lock(s.mutex);
        s.woken = true;
    }
    s.wake.notify_all();
}

void stop_session_refresh() {
    install_session_refresher({});
    Scheduler& s = scheduler();
    std::optional<std::jthread> thread;
    {
        std::lock_guard lock(s.mutex);
        thread = std::move(s.thread);
        s.thread.reset();
    }
    if (thread) {
        thread->request_stop();
        thread->join();
    }
}

}  // namespace talix::accounts::service
