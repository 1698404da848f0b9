// The memory facade: the one way the rest of the system reaches memory. It
// binds memory to the signed-in account: at most one account's ledger is
// open, held in one session slot that every holder of the state shares
// (holders keep a std::shared_ptr to the one state, so activating or clearing
// through any of them is seen by all).
//
// Guarded paths, and the locks they take:
// - active-session access (`with_active_session`, `active_account_ref`):
//   the account-authority transition lock, then the memory session lock;
// - authority-bound access (`with_authority_session`, the legacy claim): the
//   memory session lock only, with the caller's captured account reference
//   compared byte for byte with the bound one;
// - `activate_account` and `clear_account`: the memory session lock only;
//   their callers hold the transition lock.
// Lock order for the whole process: transition lock, memory session lock,
// the caller's own lock. Neither lock is re-entrant: an operation running
// under the session lock must not call back into the state (a thread that
// does aborts with a message naming the mistake). An operation that ends by
// an exception leaves both locks poisoned for the life of the process; an
// operation that returns an error leaves them healthy. The session
// validator runs under the locks on every call. Any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "artifacts/store.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "memory/commands/session.h"

namespace talix::memory::commands {

inline constexpr std::string_view TRANSITION_LOCK_POISONED = "account authority transition lock is poisoned";
inline constexpr std::string_view SESSION_LOCK_POISONED = "memory command state lock is poisoned";
inline constexpr std::string_view NO_ACTIVE_ACCOUNT =
    "memory authorization denied: no active authenticated Corvantis account";
inline constexpr std::string_view CAPTURED_ACCOUNT_MISMATCH =
    "memory authorization denied: captured account does not match the active memory session";
inline constexpr std::string_view POSITIVE_ACCOUNT_ID =
    "memory account authority requires a positive Corvantis account id";
inline constexpr std::string_view INJECTED_STATE = "memory account switching is unavailable in injected test state";
inline constexpr std::string_view OWNER_PRINCIPAL_REQUIRED = "memory command state requires an owner principal";

// The principal id used only to check the device and runtime ids at
// construction; never stored.
inline constexpr std::string_view BOOTSTRAP_PRINCIPAL_ID = "account.bootstrap";
inline constexpr std::string_view AGENT_PRINCIPAL_ID = "agent.ruvek";

// Checks the stored sign-in session of an account (its owner reference).
using SessionValidator = std::function<Result<void>(std::string_view owner_account_ref)>;
// The account's field cipher, loaded (or created) when the account is
// activated.
using FieldCipherSource =
    std::function<Result<std::shared_ptr<cipher::MemoryFieldCipher>>(std::string_view owner_account_ref)>;

struct MemoryStateConfig {
    std::filesystem::path memory_root;                   // <workspace root>/system/memory
    std::optional<std::filesystem::path> database_path;  // <workspace root>/system/talix.db, the legacy ledger
    std::string device_id;                               // of the installation identity
    std::string runtime_id;                              // of the installation identity
    SessionValidator session_validator;
    PoisonableMutex* transition_lock = nullptr;  // the account-authority transition lock
    // Empty: the account's key in the OS keyring.
    FieldCipherSource field_cipher_source;
};

class MemoryCommandState {
public:
    // The application's state, not yet bound to an account: checks the
    // device and runtime ids and creates the memory root (0700).
    [[nodiscard]] static Result<std::shared_ptr<MemoryCommandState>> production(MemoryStateConfig config);

    // A state around an already open store, bound to `owner` (who must be
    // of kind owner). It accepts every account in its validator, cannot
    // switch accounts and is not fenced by the transition lock.
    [[nodiscard]] static Result<std::shared_ptr<MemoryCommandState>> make(
        ledger::MemoryStore store, types::MemoryAuthenticatedPrincipal owner,
        std::shared_ptr<cipher::MemoryFieldCipher> cipher);

    MemoryCommandState(const MemoryCommandState&) = delete;
    MemoryCommandState& operator=(const MemoryCommandState&) = delete;

    // Sets the workspace root that artifact imports open; called once at
    // start-up, before the state is handed to anyone else.
    void with_artifact_workspace_root(const std::filesystem::path& root);
    const std::optional<std::filesystem::path>& artifact_workspace_root() const noexcept {
        return m_artifact_workspace_root;
    }
    // The workspace's artifact store, opened for the caller's work: none
    // without an artifact workspace root, else <root>/system/talix.db with
    // the blobs in <root>/files/.artifact-blobs, or the opening's error.
    // Takes no lock of this state; the caller holds its own guards.
    [[nodiscard]] Result<std::optional<artifacts::ArtifactStore>> artifact_store() const;
    const std::string& device_id() const noexcept { return m_device_id; }
    const std::string& runtime_id() const noexcept { return m_runtime_id; }

    // Opens, migrates and backfills the account's ledger without any lock,
    // then swaps it in under the session lock. A failure leaves the slot as
    // it was.
    [[nodiscard]] Result<void> activate_account(std::int64_t account_id);
    // Empties the slot, closing the bound account's database.
    [[nodiscard]] Result<void> clear_account();
    // The bound account's reference, under active-session access.
    [[nodiscard]] Result<std::string> active_account_ref();

    // Copies legacy memory written before accounts into the bound account's
    // ledger, once; `owner_account_ref` is the one the caller captured from
    // the account authority. Takes the session lock only.
    [[nodiscard]] Result<void> claim_legacy_for_active_account_under_authority(std::string_view owner_account_ref);

    // Active-session access: runs `operation(session)` (which returns a
    // Result) under the transition lock and the session lock, after the
    // session check. Nothing runs on the failure paths.
    template <class F>
    auto with_active_session(F&& operation) -> std::invoke_result_t<F&, MemoryCommandSession&>;

    // Authority-bound access: runs `operation(session)` under the session
    // lock only, when the bound account is `captured_account_ref` and its
    // session check passes.
    template <class F>
    auto with_authority_session(std::string_view captured_account_ref, F&& operation)
        -> std::invoke_result_t<F&, MemoryCommandSession&>;

private:
    struct Slot {
        std::optional<MemoryCommandSession> session;
    };
    // Holds the session lock and marks this thread as its holder, so that a
    // re-entrant call aborts instead of deadlocking.
    class SlotAccess {
    public:
        SlotAccess(SlotAccess&&) noexcept;
        SlotAccess& operator=(SlotAccess&&) = delete;
        ~SlotAccess();
        Slot& operator*() const noexcept { return *m_locked; }
        Slot* operator->() const noexcept { return &*m_locked; }

    private:
        friend class MemoryCommandState;
        SlotAccess(Poisonable<Slot>::Locked locked, std::atomic<std::thread::id>* holder) noexcept;
        Poisonable<Slot>::Locked m_locked;
        std::atomic<std::thread::id>* m_holder;
    };

    MemoryCommandState() = default;

    // Aborts with a message when this thread holds the session lock.
    void abort_if_reentrant() const;
    [[nodiscard]] Result<SlotAccess> lock_slot();
    [[nodiscard]] Result<std::optional<PoisonableMutex::Guard>> lock_transition();

    std::string m_device_id;
    std::string m_runtime_id;
    std::optional<std::filesystem::path> m_memory_root;
    std::optional<std::filesystem::path> m_legacy_database_path;
    std::optional<std::filesystem::path> m_artifact_workspace_root;
    Poisonable<Slot> m_slot;
    std::atomic<std::thread::id> m_slot_holder{};
    SessionValidator m_session_validator;
    FieldCipherSource m_field_cipher_source;
    PoisonableMutex* m_transition_lock = nullptr;
};

// Creates `path` with its missing parents (each 0700 from its creation;
// parents already there are left as they are) and sets the folder's mode to
// 0700 whether it was new or already there. Fails with the
// operating system's text.
[[nodiscard]] Result<void> create_private_directory(const std::filesystem::path& path);

template <class F>
auto MemoryCommandState::with_active_session(F&& operation) -> std::invoke_result_t<F&, MemoryCommandSession&> {
    using Out = std::invoke_result_t<F&, MemoryCommandSession&>;
    // Declared in lock order, so they are released in the reverse one.
    auto transition = lock_transition();
    if (!transition) return Out(fail(std::move(transition).error()));
    auto slot = lock_slot();
    if (!slot) return Out(fail(std::move(slot).error()));
    if (!(*slot)->session) return Out(fail(std::string(NO_ACTIVE_ACCOUNT)));
    MemoryCommandSession& session = *(*slot)->session;
    if (auto valid = m_session_validator(session.account_ref); !valid) return Out(fail(std::move(valid).error()));
    return std::invoke(operation, session);
}

template <class F>
auto MemoryCommandState::with_authority_session(std::string_view captured_account_ref, F&& operation)
    -> std::invoke_result_t<F&, MemoryCommandSession&> {
    using Out = std::invoke_result_t<F&, MemoryCommandSession&>;
    auto slot = lock_slot();
    if (!slot) return Out(fail(std::move(slot).error()));
    if (!(*slot)->session) return Out(fail(std::string(NO_ACTIVE_ACCOUNT)));
    MemoryCommandSession& session = *(*slot)->session;
    if (session.account_ref != captured_account_ref) return Out(fail(std::string(CAPTURED_ACCOUNT_MISMATCH)));
    if (auto valid = m_session_validator(captured_account_ref); !valid) return Out(fail(std::move(valid).error()));
    return std::invoke(operation, session);
}

}  // namespace talix::memory::commands
