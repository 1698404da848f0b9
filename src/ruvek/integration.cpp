#include "ruvek/integration.h"

#include <system_error>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/step_progress.h"
#include "keyring/credential_store.h"
#include "ondova/at_rest/migration.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/migrations/runner.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/mcp/tools.h"
#include "ruvek/migrations/run.h"
#include "ruvek/provider_credentials.h"
#include "ruvek/store/store.h"
#include "ruvek/tools/memory_provider.h"
#include "storage/sqlite.h"

namespace talix::ruvek::integration {

namespace authority = accounts::authority;

namespace {

std::filesystem::path database_path_under(const std::filesystem::path& root) { return root / "system" / "talix.db"; }

Result<storage::Connection> open_connection(const std::filesystem::path& path, std::string_view failure) {
    auto db = storage::Connection::open_kept(path.string(), {});
    if (!db) return fail(std::string(failure));
    return std::move(*db);
}

}  // namespace

Result<std::shared_ptr<RuvekCommandState>> RuvekCommandState::production(
    const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory) {
    const std::filesystem::path database = database_path_under(root);
    std::error_code ec;
    std::filesystem::create_directories(database.parent_path(), ec);
    if (ec) return fail(std::string(DIRECTORY_FAILED));
    {
        storage::Connection db = TRY(open_connection(database, PRODUCTION_OPEN_FAILED));
        ondova::crypto::OsContinuityKeyStore keys;
        // A data key the keyring cannot give, or a sealed value that does
        // not open, locks the sealed values, not Ruvek: their readers refuse
        // them with its sentence.
        // Counted for the start-up window, which serves this step: either
        // can go over every stored row after an upgrade (a check of the
        // phone's data within it keeps its own count).
        step_progress::Report progress(STATE_START_STEP, 2);
        ondova::migrations::ContinuityAtRestCryptoMigration at_rest(keys);
        at_rest.tolerate_locked_sealed_values();
        TRY(ondova::migrations::apply(db, &at_rest));
        progress.advance();
        std::optional<std::string> locked;
        TRY(migrations::apply_with_account_crypto_failpoint(db, true, keys, &locked));
        progress.advance();
    }
    return std::make_shared<RuvekCommandState>(Services{
        .workspace_root = root,
        .memory = std::move(memory),
        .field_cipher = std::make_shared<const cipher::TalixRuvekFieldCipher>(database.string()),
        .credentials = std::make_shared<TalixProviderCredentialSource>(root),
        .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
        .validate_memory_session = true,
        .provider_endpoints = {},
        .provider_state = {},
    });
}

RuvekCommandState::RuvekCommandState(Services services)
    : m_database_path(database_path_under(services.workspace_root)),
      m_workspace_root(std::move(services.workspace_root)),
      m_memory(std::move(services.memory)),
      m_field_cipher(std::move(services.field_cipher)),
      m_credentials(std::move(services.credentials)),
      m_mcp_secrets(std::move(services.mcp_secrets)),
      m_validate_memory_session(services.validate_memory_session),
      m_provider_endpoints(std::move(services.provider_endpoints)),
      m_provider_state(std::move(services.provider_state)) {}

provider::ProviderEndpoints RuvekCommandState::provider_endpoints_for(std::string_view provider,
                                                                      std::string_view method) const {
    if (m_provider_endpoints) return *m_provider_endpoints;
    return provider::provider_endpoints_from_settings(provider, method);
}

Result<types::RuvekProviderState> RuvekCommandState::provider_state(store::RuvekStore& store) const {
    if (m_provider_state) return m_provider_state(store);
    return store.provider_state();
}

Result<void> RuvekCommandState::fence(const std::optional<std::string>& follow_up_ref, std::string_view changed_text,
                                      const Fenced& operation, bool take_transition_lock) const {
    // Held until the end of the fence: no fenced operation overlaps a
    // sign-in, sign-out or reconnect, nor another fenced operation.
    std::optional<PoisonableMutex::Guard> guard;
    if (take_transition_lock) guard.emplace(TRY(authority::transition()));
    storage::Connection db = TRY(open_connection(m_database_path, AUTHORITY_OPEN_FAILED));
    ActiveAccountAuthority captured;
    if (follow_up_ref) {
        captured = TRY(authority::active(db));
        // Compared before the session check and the store opening, so a
        // command never opens, let alone writes, another account's store.
        if (captured.owner_account_ref != *follow_up_ref) return fail(std::string(changed_text));
    } else {
        auto current = TRY(authority::current(db));
        if (!current) return fail(std::string(authority::NO_ACTIVE_ACCOUNT));
        captured = std::move(*current);
    }
    if (m_validate_memory_session)
        TRY(accounts::validate_memory_account_session_during_transition(captured.owner_account_ref));
    {
        store::RuvekStore opened =
            TRY(store::RuvekStore::open_for_authority(m_database_path.string(), m_field_cipher, captured));
        operation(opened, captured);
    }
    // Whatever the operation returned: an account change while it ran wins.
    TRY(authority::assert_unchanged(db, captured));
    return {};
}

std::shared_ptr<tools::CanonicalMemoryProvider> RuvekCommandState::canonical_memory_for_account(
    std::string_view owner_account_ref) const {
    return std::make_shared<tools::ActiveAccountCanonicalMemoryService>(m_memory, std::string(owner_account_ref));
}

Result<store::RuvekStore> RuvekCommandState::open_store_for_authority(const ActiveAccountAuthority& authority,
                                                                      store::RuvekStore* held) const {
    if (m_validate_memory_session)
        TRY(accounts::validate_memory_account_session_during_transition(authority.owner_account_ref));
    return store::RuvekStore::open_for_authority(m_database_path.string(), m_field_cipher, authority, held);
}

Result<store::RuvekStore> RuvekCommandState::open_store_for_retirement(const ActiveAccountAuthority& authority) const {
    return store::RuvekStore::open_for_authority(m_database_path.string(), m_field_cipher, authority);
}

Result<void> RuvekCommandState::assert_authority_current(const ActiveAccountAuthority& captured) const {
    auto guard = TRY(authority::transition());
    storage::Connection db = TRY(open_connection(m_database_path, AUTHORITY_OPEN_FAILED));
    return authority::assert_unchanged(db, captured);
}

Result<std::map<std::string, std::string>> RuvekCommandState::mcp_environment(
    std::string_view owner_account_ref, const types::RuvekMcpServer& server) const {
    std::map<std::string, std::string> env;
    for (const std::string& name : server.env_keys) {
        const std::string entry = mcp::mcp_secret_reference(owner_account_ref, server.server_id, name);
        auto loaded = m_mcp_secrets->get_password(MCP_ENV_SERVICE, entry);
        if (!loaded) return fail("MCP secret " + name + " is unavailable in the OS secure store");
        env[name] = std::string(loaded->reveal());
    }
    return env;
}

Result<void> RuvekCommandState::store_mcp_environment_value(std::string_view owner_account_ref,
                                                            std::string_view server_id, std::string_view name,
                                                            std::string_view value) const {
    const std::string entry = mcp::mcp_secret_reference(owner_account_ref, server_id, name);
    if (!m_mcp_secrets->set_password(MCP_ENV_SERVICE, entry, value))
        return fail("Unable to store MCP secret " + std::string(name) + " in the OS secure store");
    return {};
}

Result<void> RuvekCommandState::delete_mcp_environment_keys(std::string_view owner_account_ref,
                                                            std::string_view server_id,
                                                            const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
        const std::string entry = mcp::mcp_secret_reference(owner_account_ref, server_id, name);
        auto removed = m_mcp_secrets->delete_credential(MCP_ENV_SERVICE, entry);
        // A missing entry counts as removed.
        if (!removed && !removed.error().is_no_entry())
            return fail("Unable to remove MCP secret " + name + " from the OS secure store");
    }
    return {};
}

}  // namespace talix::ruvek::integration
