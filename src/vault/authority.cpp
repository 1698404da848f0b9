#include "vault/authority.h"

#include <set>
#include <system_error>

#include "common/account_ref.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::vault {
namespace authority_detail {

namespace auth = accounts::authority;

std::set<std::string>& unlocked_owners() {
    static std::set<std::string> owners;
    return owners;
}

std::string unlock_key(std::string_view account_ref, std::int64_t revision) {
    return std::string(account_ref) + ":" + std::to_string(revision);
}

}  // namespace authority_detail

PoisonableMutex& vault_owner_unlocks_lock() {
    static PoisonableMutex lock;
    return lock;
}

Result<ActiveAccountAuthority> validate_vault_authority_intent(ActiveAccountAuthority authority,
                                                               std::string_view expected_account_ref,
                                                               std::int64_t expected_revision) {
    if (!common::validate_account_ref(expected_account_ref) || expected_revision < 1)
        return fail(std::string(AUTHORITY_INTENT_INVALID));
    if (authority.owner_account_ref != expected_account_ref || authority.authority_revision != expected_revision)
        return fail(std::string(accounts::authority::AUTHORITY_CHANGED));
    return authority;
}

Result<ActiveAccountAuthority> authorize_existing_vault_database(const std::filesystem::path& root,
                                                                 std::string_view expected_account_ref,
                                                                 std::int64_t expected_revision) {
    const std::filesystem::path path = workspace::database_path(root);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return fail(std::string(AUTHORITY_UNAVAILABLE));
    auto db = storage::Connection::open(path.string(), storage::OpenOptions{storage::OpenMode::ReadOnly, false});
    if (!db || !db->set_busy_timeout(5000)) return fail(std::string(AUTHORITY_UNREADABLE));
    ActiveAccountAuthority authority = TRY(accounts::authority::active_read_only(*db));
    return validate_vault_authority_intent(std::move(authority), expected_account_ref, expected_revision);
}

Result<AuthorizedStore> active_vault_store_for_intent(storage::Connection& db, VaultSecretStore& secrets,
                                                      std::string_view expected_account_ref,
                                                      std::int64_t expected_revision) {
    auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    ActiveAccountAuthority authority =
        TRY(validate_vault_authority_intent(std::move(*current), expected_account_ref, expected_revision));
    VaultStore store = TRY(VaultStore::open(db, authority.owner_account_ref, secrets));
    return AuthorizedStore{std::move(authority), std::move(store)};
}

Result<VaultCommandFrame> VaultCommandFrame::enter(const std::filesystem::path& root,
                                                   const VaultAuthorityIntent& intent) {
    VaultCommandFrame frame;
    frame.m_guard.emplace(TRY(accounts::authority::transition()));
    const ActiveAccountAuthority first = TRY(authorize_existing_vault_database(
        root, intent.expected_account_ref, intent.expected_authority_revision));
    // A workspace this process has already brought up to date (same file,
    // schema and account) would find every step done; skip the rerun.
    auto db = TRY(workspace::open_database(root));
    if (!workspace::initialization_holds(root, db)) {
        TRY(workspace::initialize_workspace_at(root));
        db = TRY(workspace::open_database(root));
    }
    frame.m_db = std::make_unique<storage::Connection>(std::move(db));
    frame.m_secrets = std::make_unique<OsVaultSecretStore>(root);
    AuthorizedStore opened = TRY(active_vault_store_for_intent(*frame.m_db, *frame.m_secrets,
                                                               intent.expected_account_ref,
                                                               intent.expected_authority_revision));
    if (!(opened.authority == first)) return fail(std::string(accounts::authority::AUTHORITY_CHANGED));
    frame.m_authority = std::move(opened.authority);
    frame.m_store.emplace(std::move(opened.store));
    return frame;
}

Result<bool> vault_owner_is_unlocked(std::string_view account_ref, std::int64_t revision) {
    auto guard = TRY(vault_owner_unlocks_lock().lock(OWNER_LOCK_UNAVAILABLE));
    return authority_detail::unlocked_owners().contains(authority_detail::unlock_key(account_ref, revision));
}

Result<void> set_vault_owner_unlocked(std::string_view account_ref, std::int64_t revision, bool unlocked) {
    auto guard = TRY(vault_owner_unlocks_lock().lock(OWNER_LOCK_UNAVAILABLE));
    const std::string key = authority_detail::unlock_key(account_ref, revision);
    if (unlocked)
        authority_detail::unlocked_owners().insert(key);
    else
        authority_detail::unlocked_owners().erase(key);
    return {};
}

}  // namespace talix::vault
