// PoisonableMutex: a mutex that stays broken once a holder fails, and
// Poisonable<T>, a value reachable only through such a lock. The mutex owns no
// data; Poisonable<T> owns its value. Any thread may lock either.
//
// A holder "fails" when its guard is released while an exception unwinds
// through it (std::uncaught_exceptions() is higher than when it locked) or when
// it calls Guard::poison() because it left the shared state half-changed. From
// then on lock() refuses with the caller's own error sentence, so that every
// later taker reports the broken state instead of working on it. Only a caller
// that can repair the state should take it anyway (lock_ignoring_poison) and
// then clear_poison().
//
// Lock order: these locks are not recursive, and a thread that locks one it
// already holds deadlocks. Every header that declares a process-wide lock
// states its place in the lock order; take locks in that order only, keep
// critical sections short, and never call into another subsystem, a user
// callback, the main loop or blocking I/O while holding one unless that header
// says so.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace talix {

class PoisonableMutex {
public:
    // Holds the lock; releasing it during unwinding poisons the mutex.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_mutex(std::exchange(other.m_mutex, nullptr)),
              m_exceptions_at_lock(other.m_exceptions_at_lock) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                m_mutex = std::exchange(other.m_mutex, nullptr);
                m_exceptions_at_lock = other.m_exceptions_at_lock;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        // Marks the mutex poisoned; the lock is still held until release.
        void poison() noexcept {
            if (m_mutex) m_mutex->m_poisoned.store(true, std::memory_order_relaxed);
        }
        // Releases early (also poisons when called during unwinding).
        void unlock() noexcept { release(); }
        bool owns_lock() const noexcept { return m_mutex != nullptr; }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex& mutex) noexcept
            : m_mutex(&mutex), m_exceptions_at_lock(std::uncaught_exceptions()) {
            mutex.m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }

        void release() noexcept {
            if (!m_mutex) return;
            // Compared with the count at lock time, so a guard taken and
            // released inside a destructor that runs during unwinding does
            // not count as a failure.
            if (std::uncaught_exceptions() > m_exceptions_at_lock) poison();
            PoisonableMutex* mutex = std::exchange(m_mutex, nullptr);
            mutex->m_owner.store(std::thread::id(), std::memory_order_relaxed);
            mutex->m_mutex.unlock();
        }

        PoisonableMutex* m_mutex;
        int m_exceptions_at_lock;
    };

    PoisonableMutex() = default;
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Waits for the lock. Fails with `poisoned_sentence` (and does not keep
    // the lock) when an earlier holder failed.
    [[nodiscard]] Result<Guard> lock(std::string_view poisoned_sentence);

    // Takes the lock only if it is free: none when another thread holds it,
    // otherwise as lock(). Never waits, so a caller already holding a lock
    // that comes later in the order may use it without risking a deadlock.
    [[nodiscard]] std::optional<Result<Guard>> try_lock(std::string_view poisoned_sentence);

    // Waits for the lock whatever its state; for the one caller that repairs
    // the shared state after a failure.
    [[nodiscard]] Guard lock_ignoring_poison();

    // Whether a holder has failed. Only a hint unless the lock is held.
    bool is_poisoned() const noexcept { return m_poisoned.load(std::memory_order_relaxed); }

    // Declares the state repaired; call while holding a guard from
    // lock_ignoring_poison().
    void clear_poison() noexcept { m_poisoned.store(false, std::memory_order_relaxed); }

    // Whether the calling thread holds the lock, for the callers that must
    // refuse instead of waiting on a lock they already hold. Exact for the
    // calling thread: only it can store its own id.
    bool held_by_this_thread() const noexcept {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex m_mutex;
    // Written and read under m_mutex (the atomic only makes the unlocked
    // is_poisoned() hint well defined).
    std::atomic<bool> m_poisoned{false};
    // The holder's thread while the lock is held, an empty id otherwise.
    std::atomic<std::thread::id> m_owner{};
};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<std::expected<U, std::string>> : std::true_type {};
}  // namespace detail

// A value guarded by a PoisonableMutex (after Ladybird's MutexProtected):
//   TRY(registry.with_locked("registry lock poisoned", [&](Registry& r) { ... }));
// A callback that throws poisons the value; so does a callback that calls
// poison() on the guard it gets from lock().
template <class T>
class Poisonable {
public:
    // Guard plus access to the value.
    class Locked {
    public:
        T& operator*() const noexcept { return *m_value; }
        T* operator->() const noexcept { return m_value; }
        void poison() noexcept { m_guard.poison(); }

    private:
        friend class Poisonable;
        Locked(PoisonableMutex::Guard guard, T& value) : m_guard(std::move(guard)), m_value(&value) {}
        PoisonableMutex::Guard m_guard;
        T* m_value;
    };

    template <class... Args>
    explicit Poisonable(Args&&... args) : m_value(std::forward<Args>(args)...) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    [[nodiscard]] Result<Locked> lock(std::string_view poisoned_sentence) {
        auto guard = m_mutex.lock(poisoned_sentence);
        if (!guard) return fail(std::move(guard).error());
        return Locked(std::move(*guard), m_value);
    }
    [[nodiscard]] Locked lock_ignoring_poison() { return Locked(m_mutex.lock_ignoring_poison(), m_value); }

    // Runs fn(T&) under the lock. Gives Result<R> for a callback returning R
    // (Result<void> for void); a callback that itself returns a Result<U> gives
    // that Result<U> unchanged, so its errors and the poisoned sentence share
    // one channel.
    template <class F>
    auto with_locked(std::string_view poisoned_sentence, F&& fn) {
        using R = std::invoke_result_t<F, T&>;
        using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R>>;
        auto guard = m_mutex.lock(poisoned_sentence);
        if (!guard) return Out(fail(std::move(guard).error()));
        if constexpr (std::is_void_v<R>) {
            std::invoke(std::forward<F>(fn), m_value);
            return Out();
        } else {
            return Out(std::invoke(std::forward<F>(fn), m_value));
        }
    }

    // Runs fn(T&) under the lock even when poisoned; gives fn's own result.
    template <class F>
    auto with_locked_ignoring_poison(F&& fn) {
        auto guard = m_mutex.lock_ignoring_poison();
        return std::invoke(std::forward<F>(fn), m_value);
    }

    bool is_poisoned() const noexcept { return m_mutex.is_poisoned(); }
    void clear_poison() noexcept { m_mutex.clear_poison(); }

private:
    PoisonableMutex m_mutex;
    T m_value;
};

// Conventional name for the same wrapper.
template <class T>
using MutexProtected = Poisonable<T>;

}  // namespace talix
