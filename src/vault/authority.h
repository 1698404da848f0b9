// The vault command frame and the owner unlock. Every vault command runs
// inside the frame: it holds the account-authority transition lock for the
// whole command, proves the caller's intent (account reference and authority
// revision) against the existing database before anything is created,
// prepares the workspace, opens the owner's store on a fresh connection with
// the OS keyring secret store, and requires the authority read before and
// after to agree. The unlock is a process-memory set of "account.N:rev"
// keys, empty at every start, with no time-out.
//
// Lock order: the transition lock, then the unlock set's lock (a leaf, held
// for one lookup or change). Any thread; the frame blocks while it waits for
// the transition lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "storage/sqlite.h"
#include "vault/records.h"
#include "vault/secret_store.h"
#include "vault/store.h"

namespace talix::vault {

using accounts::authority::ActiveAccountAuthority;

inline constexpr std::string_view AUTHORITY_INTENT_INVALID = "vault_authority_intent_invalid";
inline constexpr std::string_view AUTHORITY_UNAVAILABLE =
    "vault_authority_unavailable: initialize and sign in before opening the Vault";
inline constexpr std::string_view AUTHORITY_UNREADABLE =
    "vault_authority_unavailable: existing authority database cannot be read";
inline constexpr std::string_view OWNER_LOCK_UNAVAILABLE = "vault_owner_lock_unavailable";
inline constexpr std::string_view LOCKED_TO_MANAGE = "vault_locked_unlock_to_manage";
inline constexpr std::string_view LOCKED_TO_REVEAL = "vault_locked_unlock_to_reveal";

// The caller's statement of the authority it expects.
struct VaultAuthorityIntent {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
};

[[nodiscard]] Result<ActiveAccountAuthority> validate_vault_authority_intent(ActiveAccountAuthority authority,
                                                                             std::string_view expected_account_ref,
                                                                             std::int64_t expected_revision);

// Reads the authority from <root>/system/talix.db opened read-only; creates
// nothing.
[[nodiscard]] Result<ActiveAccountAuthority> authorize_existing_vault_database(const std::filesystem::path& root,
                                                                               std::string_view expected_account_ref,
                                                                               std::int64_t expected_revision);

struct AuthorizedStore {
    ActiveAccountAuthority authority;
    VaultStore store;
};
[[nodiscard]] Result<AuthorizedStore> active_vault_store_for_intent(storage::Connection& db,
                                                                    VaultSecretStore& secrets,
                                                                    std::string_view expected_account_ref,
                                                                    std::int64_t expected_revision);

// The open frame: the lock guard, the connection, the secret store and the
// store, released in the reverse order when it ends.
class VaultCommandFrame {
public:
    [[nodiscard]] static Result<VaultCommandFrame> enter(const std::filesystem::path& root,
                                                         const VaultAuthorityIntent& intent);
    VaultCommandFrame(VaultCommandFrame&&) noexcept = default;
    VaultCommandFrame& operator=(VaultCommandFrame&&) = delete;

    VaultStore& store() { return *m_store; }
    const ActiveAccountAuthority& authority() const { return m_authority; }

private:
    VaultCommandFrame() = default;
    std::optional<PoisonableMutex::Guard> m_guard;
    std::unique_ptr<storage::Connection> m_db;
    std::unique_ptr<OsVaultSecretStore> m_secrets;
    std::optional<VaultStore> m_store;
    ActiveAccountAuthority m_authority;
};

// Runs `work(store)` inside the frame; the frame's errors come first.
template <class Work>
auto with_authorized_vault_command_at(const std::filesystem::path& root, const VaultAuthorityIntent& intent,
                                      Work&& work) -> decltype(work(std::declval<VaultStore&>())) {
    auto frame = TRY(VaultCommandFrame::enter(root, intent));
    return work(frame.store());
}
// The same, also handing the work the authority the frame checked.
template <class Work>
auto with_authorized_vault_command_at_with_authority(const std::filesystem::path& root,
                                                     const VaultAuthorityIntent& intent, Work&& work)
    -> decltype(work(std::declval<VaultStore&>(), std::declval<const ActiveAccountAuthority&>())) {
    auto frame = TRY(VaultCommandFrame::enter(root, intent));
    return work(frame.store(), frame.authority());
}

[[nodiscard]] Result<bool> vault_owner_is_unlocked(std::string_view account_ref, std::int64_t revision);
[[nodiscard]] Result<void> set_vault_owner_unlocked(std::string_view account_ref, std::int64_t revision,
                                                    bool unlocked);
// The unlock set's lock (for tests of its poisoned sentence).
PoisonableMutex& vault_owner_unlocks_lock();

}  // namespace talix::vault
