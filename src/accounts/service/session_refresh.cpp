#include "accounts/service/session_refresh.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "accounts/account_session_secret.h"
#include "accounts/account_state.h"
#include "base/thread.h"
#include "base/unicode.h"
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
                                                      RenewedExpiry* renewed_expiry, bool wait_for_flight = true,
                                                      bool bounded_lock = false);
using RenewalDue = std::function<bool(const session::AccountSessionSecret& stored)>;
// How one renewal goes besides when it is due.
struct RenewalWay {
    bool wait_for_flight = true;  // else unavailable at once while another is under way
    bool bounded_lock = false;    // the transition lock waited for only TRANSITION_WAIT (the check's)
    bool after_unauthorized = false;  // asked again even when reconnect required
    bool mark_refusal = true;         // a refusal turns the account to reconnect required
    std::string* failure = nullptr;   // the service's refusal or failure text
};

// One renewal at a time in this process, so a rotated refresh token is never
// sent twice: held for a renewal's whole run, its request included. The
// transition lock is taken only to read the stored session and to store the
// new one, so nothing else waits for the service meanwhile. A thread that
// holds the transition lock never waits for this one (a renewal under way
// waits for the transition lock to store its session).
std::mutex& renewal_flight() {
    static std::mutex flight;
    return flight;
}

// Set while the program exits: a renewal's request ends at once.
std::atomic<bool>& renewals_cancelled() {
    static std::atomic<bool> cancelled{false};
    return cancelled;
}

// Whether a renewal is under way now.
std::atomic<bool>& renewal_in_flight() {
    static std::atomic<bool> in_flight{false};
    return in_flight;
}

// How long the on-demand refresh waits for a transition lock another thread
// holds; a sign-in or sign-out holding it longer decides the account anyway.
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

// How long the check's renewal waits for a transition lock another thread
// holds; a sign-in or sign-out holding it longer decides the account anyway
// (and its holder may wait for the memory session lock the check's caller
// holds, which comes after it).
constexpr std::chrono::milliseconds TRANSITION_WAIT{2000};
constexpr std::chrono::milliseconds TRANSITION_POLL{10};

// The transition lock for one short step, unless this thread holds it
// already; `taken` false when it could not be had (within TRANSITION_WAIT
// when `bounded`).
struct TransitionStep {
    std::optional<PoisonableMutex::Guard> guard;
    bool taken = false;
};

TransitionStep transition_step(bool bounded) {
    TransitionStep step;
    PoisonableMutex& lock = authority::transition_lock();
    if (lock.held_by_this_thread()) {
        step.taken = true;
        return step;
    }
    if (!bounded) {
        auto guard = authority::transition();
        if (!guard) return step;
        step.guard.emplace(std::move(*guard));
        step.taken = true;
        return step;
    }
    const auto give_up = std::chrono::steady_clock::now() + TRANSITION_WAIT;
    for (;;) {
        if (auto taken = lock.try_lock(authority::TRANSITION_POISONED)) {
            if (!*taken) return step;
            step.guard.emplace(std::move(**taken));
            step.taken = true;
            return step;
        }
        if (std::chrono::steady_clock::now() >= give_up) return step;
        std::this_thread::sleep_for(TRANSITION_POLL);
    }
}

// The stored session a renewal may replace, read under the transition lock:
// none (with the outcome) when it is not to be renewed.
struct RenewalStart {
    std::optional<session::AccountSessionSecret> stored;
    SessionRefreshOutcome outcome = SessionRefreshOutcome::unavailable;
};

RenewalStart start_renewal(const RenewalDue& due, std::string_view owner_account_ref, const RenewalWay& way) {
    RenewalStart start;
    auto loaded = session::load_account_session_optional();
    if (!loaded) return start;
    start.outcome = SessionRefreshOutcome::not_bound;
    if (!*loaded) return start;
    session::AccountSessionSecret& stored = **loaded;
    if (!due(stored)) {
        start.outcome = SessionRefreshOutcome::current;
        return start;
    }
    start.outcome = SessionRefreshOutcome::unavailable;
    auto root = workspace::workspace_root();
    if (!root) return start;
    auto database = workspace::open_database(*root);
    if (!database) return start;
    const auto state = load_account_state(*database);
    if (!state) return start;
    start.outcome = SessionRefreshOutcome::not_bound;
    if (!state->signed_in || state->account_id != stored.account_id) return start;
    if (!owner_account_ref.empty() && owner_account_ref != "account." + std::to_string(stored.account_id))
        return start;
    start.outcome = SessionRefreshOutcome::refused;
    if (!way.after_unauthorized && state->status == RECONNECT_REQUIRED_STATUS) return start;
    start.outcome = SessionRefreshOutcome::refreshed;
    start.stored = std::move(stored);
    return start;
}

SessionRefreshOutcome renew_stored_session(const ServiceSettings& settings, const RenewalDue& due,
                                           std::string_view owner_account_ref, RenewedExpiry* renewed_expiry,
                                           std::optional<session::AccountSessionSecret>* result,
                                           const RenewalWay& way) {
    std::unique_lock flight(renewal_flight(), std::defer_lock);
    if (!way.wait_for_flight || authority::transition_lock().held_by_this_thread()) {
        if (!flight.try_lock()) return SessionRefreshOutcome::unavailable;
    } else {
        flight.lock();
    }
    renewal_in_flight() = true;
    struct Landed {
        ~Landed() { renewal_in_flight() = false; }
    } landed;

    RenewalStart start;
    {
        const auto step = transition_step(way.bounded_lock);
        if (!step.taken) return SessionRefreshOutcome::unavailable;
        start = start_renewal(due, owner_account_ref, way);
    }
    if (!start.stored) {
        if (start.outcome == SessionRefreshOutcome::current && result != nullptr) {
            if (auto loaded = session::load_account_session_optional(); loaded && *loaded) *result = std::move(**loaded);
        }
        return start.outcome;
    }
    const session::AccountSessionSecret& stored = *start.stored;

    // The request, under no lock but the renewal's own.
    ServiceSettings asked = settings;
    asked.cancel = &renewals_cancelled();
    auto renewed = corvantis_refresh_account_session_classified(asked, stored);
    if (!renewed && way.failure != nullptr) *way.failure = renewed.error().message;
    // Unanswered: nothing to store, no lock to wait for.
    if (!renewed && !renewed.error().refused) return SessionRefreshOutcome::unavailable;

    // The stored record is compared and swapped in one step that excludes
    // a store or delete in this process; the transition lock around it
    // keeps a sign-in's whole run out too, except for the check, which
    // waits for it only briefly: the old refresh token is spent, and the
    // renewed session is stored rather than lost.
    const auto step = transition_step(way.bounded_lock);
    if (!renewed) {
        if (!step.taken) return SessionRefreshOutcome::unavailable;
        if (!way.mark_refusal) return SessionRefreshOutcome::refused;
        // Said of the session asked about only: a sign-in or sign-out since
        // stands.
        auto now_stored = session::load_account_session_optional();
        if (!now_stored || !*now_stored || (**now_stored).access_token.reveal() != stored.access_token.reveal())
            return SessionRefreshOutcome::not_bound;
        auto root = workspace::workspace_root();
        if (root) {
            if (auto database = workspace::open_database(*root))
                (void)mark_account_reconnect_required(*database, stored.account_id);
        }
        return SessionRefreshOutcome::refused;
    }
    auto replaced = session::replace_account_session_if_unchanged(stored, *renewed);
    if (!replaced || !*replaced) {
        // A sign-out, sign-in or reconnect stored another record while the
        // request was out: the new server session belongs to nobody here,
        // so it is signed out at once.
        (void)corvantis_logout(settings, renewed->access_token);
        return replaced ? SessionRefreshOutcome::not_bound : SessionRefreshOutcome::unavailable;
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
    if (result != nullptr) *result = std::move(*renewed);
    return SessionRefreshOutcome::refreshed;
}

SessionRefreshOutcome refresh_account_session_keeping(const ServiceSettings& settings, std::chrono::seconds margin,
                                                      std::string_view owner_account_ref,
                                                      RenewedExpiry* renewed_expiry, bool wait_for_flight,
                                                      bool bounded_lock) {
    const RenewalDue due = [margin](const session::AccountSessionSecret& stored) {
        return !fresh_for(stored, margin);
    };
    return renew_stored_session(settings, due, owner_account_ref, renewed_expiry, nullptr,
                                RenewalWay{.wait_for_flight = wait_for_flight, .bounded_lock = bounded_lock});
}

}  // namespace

namespace {

// The renewal the check starts for a caller that holds the transition lock,
// which must not wait for the service; at most one, joined at exit.
struct BackgroundRenewal {
    std::mutex mutex;
    std::optional<std::jthread> thread;
    std::atomic<bool> running{false};
};

BackgroundRenewal& background_renewal() {
    static BackgroundRenewal instance;
    return instance;
}

// The check's renewal of an expired session, remembering an expiry the
// service could not renew.
SessionRefreshOutcome renew_expired_now(std::string_view owner_account_ref, const std::string& expires_at,
                                        bool bounded_lock) {
    const auto outcome = refresh_account_session_keeping(service_settings_from_environment(), std::chrono::seconds(0),
                                                         owner_account_ref, nullptr, false, bounded_lock);
    if (outcome == SessionRefreshOutcome::unavailable) {
        UnavailableMemo& memo = unavailable_memo();
        std::lock_guard memo_lock(memo.mutex);
        memo.expires_at = expires_at;
        memo.attempted = std::chrono::steady_clock::now();
    }
    return outcome;
}

void renew_expired_in_background(std::string owner_account_ref, std::string expires_at) {
    BackgroundRenewal& b = background_renewal();
    std::lock_guard lock(b.mutex);
    if (b.running || renewals_cancelled()) return;
    if (b.thread) b.thread->join();  // the last one, finished
    b.running = true;
    b.thread.emplace(start_named_thread(
        "account-session-renewal",
        [owner = std::move(owner_account_ref), expires = std::move(expires_at)](std::stop_token) {
            // A thread of its own holds no lock the transition holder may
            // wait for: it waits for the transition lock as long as needed.
            (void)renew_expired_now(owner, expires, false);
            background_renewal().running = false;
        }));
}

}  // namespace

SessionRefreshOutcome refresh_expired_account_session(std::string_view owner_account_ref) {
    // A renewal under way is not waited for: the check denies now, and the
    // next one after it sees the session it stored.
    if (renewal_in_flight()) return SessionRefreshOutcome::unavailable;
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
    // Whoever waits for this thread's transition lock does not wait for the
    // service too: the renewal runs beside it and stores its session once
    // the lock is let go.
    if (authority::transition_lock().held_by_this_thread()) {
        renew_expired_in_background(std::string(owner_account_ref), expires_at);
        return SessionRefreshOutcome::unavailable;
    }
    return renew_expired_now(owner_account_ref, expires_at, true);
}

bool account_session_renewal_in_flight() { return renewal_in_flight() || background_renewal().running; }

SessionRefreshOutcome renew_account_session_after_unauthorized(const ServiceSettings& settings,
                                                               const SecretString& refused,
                                                               std::optional<session::AccountSessionSecret>& renewed,
                                                               bool mark_refusal, std::string* failure) {
    // A session another caller renewed meanwhile is already the newest;
    // renewing it again would only rotate it.
    const std::string refused_text(unicode::trim_whitespace(refused.reveal()));
    const RenewalDue due = [&refused_text](const session::AccountSessionSecret& stored) {
        return unicode::trim_whitespace(stored.access_token.reveal()) == refused_text;
    };
    return renew_stored_session(
        settings, due, {}, nullptr, &renewed,
        RenewalWay{.after_unauthorized = true, .mark_refusal = mark_refusal, .failure = failure});
}

void start_session_refresh() {
    renewals_cancelled() = false;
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
    // A renewal's request still out ends at once rather than holding the
    // exit for the service's time limit.
    renewals_cancelled() = true;
    if (thread) {
        thread->request_stop();
        thread->join();
    }
    std::optional<std::jthread> background;
    {
        BackgroundRenewal& b = background_renewal();
        std::lock_guard lock(b.mutex);
        background = std::move(b.thread);
        b.thread.reset();
    }
    if (background) background->join();
    // A renewal of another caller (the doorbell's, the account check's) ends
    // its request too before renewals are let run again.
    for (int i = 0; i < 300 && renewal_in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    renewals_cancelled() = false;
}

}  // namespace talix::accounts::service
