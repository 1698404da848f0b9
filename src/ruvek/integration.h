// The managed Ruvek command state: the one way every Ruvek command, run
// thread and neighbouring subsystem reaches the signed-in account's Ruvek
// store. Its central service is the account fence: the transition lock, the
// captured authority, the session check, the store opened for exactly that
// authority, the operation, and a final check that the authority did not
// change. The state has no lock of its own; copies share the field cipher,
// the provider credential source and the keyring store of MCP environment
// values. Members may be called from any thread that does not already hold
// the account-authority transition lock.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ruvek/provider/client.h"
#include "ruvek/types/provider_state.h"

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::memory::commands {
class MemoryCommandState;
}
namespace talix::keyring {
class CredentialStore;
}
namespace talix::ruvek::cipher {
class TalixRuvekFieldCipher;
}
namespace talix::ruvek::store {
class RuvekStore;
}
namespace talix::ruvek::provider {
class RuvekCredentialSource;
}
namespace talix::ruvek::types {
struct RuvekMcpServer;
}
namespace talix::ruvek::tools {
class CanonicalMemoryProvider;
}

namespace talix::ruvek::integration {

using accounts::authority::ActiveAccountAuthority;

// The keyring service of MCP server environment values.
inline constexpr std::string_view MCP_ENV_SERVICE = "TALIX_OS_RUVEK_MCP_ENV";

inline constexpr std::string_view DIRECTORY_FAILED = "Unable to create Ruvek database directory";
inline constexpr std::string_view PRODUCTION_OPEN_FAILED = "Unable to open Ruvek production database";
inline constexpr std::string_view AUTHORITY_OPEN_FAILED = "Unable to open Ruvek authority database";

class RuvekCommandState {
public:
    using Fenced = std::function<void(store::RuvekStore& store, const ActiveAccountAuthority& authority)>;

    // What a state is built from; tests substitute the keyring store and the
    // session check.
    struct Services {
        std::filesystem::path workspace_root;
        std::shared_ptr<memory::commands::MemoryCommandState> memory;
        std::shared_ptr<const cipher::TalixRuvekFieldCipher> field_cipher;
        std::shared_ptr<provider::RuvekCredentialSource> credentials;
        std::shared_ptr<keyring::CredentialStore> mcp_secrets;
        bool validate_memory_session = true;
        // Where the run threads reach each provider route; empty: where the
        // program's settings say, for each run's provider.
        std::optional<provider::ProviderEndpoints> provider_endpoints;
        // The account's provider state as the run threads gate on it; empty:
        // the store's own reading.
        std::function<Result<types::RuvekProviderState>(store::RuvekStore&)> provider_state;
    };

    // Prepares the schema of the workspace database at `root` (the continuity
    // and Ruvek migrations, with the full account-bound crypto check) and
    // builds the production state sharing `memory`. The two are counted
    // under STATE_START_STEP (step_progress).
    static constexpr std::string_view STATE_START_STEP = "assistant_schema";
    [[nodiscard]] static Result<std::shared_ptr<RuvekCommandState>> production(
        const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory);

    explicit RuvekCommandState(Services services);

    const std::filesystem::path& database_path() const { return m_database_path; }
    const std::filesystem::path& workspace_root() const { return m_workspace_root; }
    const std::shared_ptr<memory::commands::MemoryCommandState>& memory() const { return m_memory; }
    const std::shared_ptr<const cipher::TalixRuvekFieldCipher>& field_cipher() const { return m_field_cipher; }
    const std::shared_ptr<provider::RuvekCredentialSource>& credentials() const { return m_credentials; }
    bool validate_memory_session() const { return m_validate_memory_session; }
    // Where a run of `provider` signed in with `method` reaches its provider.
    provider::ProviderEndpoints provider_endpoints_for(std::string_view provider, std::string_view method) const;
    // The provider state run threads dispatch under.
    [[nodiscard]] Result<types::RuvekProviderState> provider_state(store::RuvekStore& store) const;

    // Runs `operation` inside the account fence and returns its result,
    // unless the final authority check fails: then that error, and whatever
    // the operation committed stays committed. `operation` returns a Result.
    template <class F>
    auto with_active_store(F&& operation)
        -> std::invoke_result_t<F&, store::RuvekStore&, const ActiveAccountAuthority&> {
        return run_with(std::nullopt, {}, std::forward<F>(operation));
    }

    // The fence of status and cancel commands, which must never wait behind
    // an account change or another fenced operation (a knowledge import's
    // commit, a sign-out): the same capture, session check, store and final
    // authority check, without the transition lock. A change that happens
    // meanwhile is reported by the final check; what the operation wrote
    // belongs to the account it captured.
    template <class F>
    auto with_current_store(F&& operation)
        -> std::invoke_result_t<F&, store::RuvekStore&, const ActiveAccountAuthority&> {
        return run_with(std::nullopt, {}, std::forward<F>(operation), false);
    }

    // A later fence of a command that captured `captured_account_ref` in its
    // first fence: it needs a signed-in account, and when that account is
    // another one it fails with `changed_text` before anything is opened or
    // written. Otherwise as with_active_store.
    template <class F>
    auto with_follow_up_store(std::string_view captured_account_ref, std::string_view changed_text, F&& operation)
        -> std::invoke_result_t<F&, store::RuvekStore&, const ActiveAccountAuthority&> {
        return run_with(std::string(captured_account_ref), changed_text, std::forward<F>(operation));
    }

    // The store for an authority captured earlier: no lock, no re-read of
    // the authority (run threads, start-up). `held`: a store of the same
    // authority this thread holds meanwhile, when this is a second handle.
    [[nodiscard]] Result<store::RuvekStore> open_store_for_authority(const ActiveAccountAuthority& authority,
                                                                     store::RuvekStore* held = nullptr) const;

    // The store of an account that is being signed out or reconnected, opened
    // without the memory-session check: retiring its runs must work also
    // when its session has expired or the service refused to renew it. Call
    // only under the transition lock, with the authority read under it.
    [[nodiscard]] Result<store::RuvekStore> open_store_for_retirement(const ActiveAccountAuthority& authority) const;

    // The canonical memory of the account `owner_account_ref`: a service over
    // this state's memory command state bound to that account, so every call
    // is checked against the account memory has bound. Never fails.
    [[nodiscard]] std::shared_ptr<tools::CanonicalMemoryProvider> canonical_memory_for_account(
        std::string_view owner_account_ref) const;

    // Whether `authority`, captured earlier, is still the active one; waits
    // for a transition in progress.
    [[nodiscard]] Result<void> assert_authority_current(const ActiveAccountAuthority& authority) const;

    // The server's environment, by variable name, from the keyring.
    [[nodiscard]] Result<std::map<std::string, std::string>> mcp_environment(
        std::string_view owner_account_ref, const types::RuvekMcpServer& server) const;
    // Stores one environment value of a server.
    [[nodiscard]] Result<void> store_mcp_environment_value(std::string_view owner_account_ref,
                                                           std::string_view server_id, std::string_view name,
                                                           std::string_view value) const;
    // Removes the entries of `names`, in order; the first failure stops.
    [[nodiscard]] Result<void> delete_mcp_environment_keys(std::string_view owner_account_ref,
                                                           std::string_view server_id,
                                                           const std::vector<std::string>& names) const;

private:
    template <class F>
    auto run_with(std::optional<std::string> follow_up_ref, std::string_view changed_text, F&& operation,
                  bool take_transition_lock = true)
        -> std::invoke_result_t<F&, store::RuvekStore&, const ActiveAccountAuthority&> {
        using R = std::invoke_result_t<F&, store::RuvekStore&, const ActiveAccountAuthority&>;
        std::optional<R> out;
        Result<void> fenced = fence(
            follow_up_ref, changed_text,
            [&](store::RuvekStore& s, const ActiveAccountAuthority& a) { out.emplace(operation(s, a)); },
            take_transition_lock);
        if (!fenced) return fail(std::move(fenced).error());
        return std::move(*out);
    }

    [[nodiscard]] Result<void> fence(const std::optional<std::string>& follow_up_ref, std::string_view changed_text,
                                     const Fenced& operation, bool take_transition_lock) const;

    std::filesystem::path m_database_path;
    std::filesystem::path m_workspace_root;
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::shared_ptr<const cipher::TalixRuvekFieldCipher> m_field_cipher;
    std::shared_ptr<provider::RuvekCredentialSource> m_credentials;
    std::shared_ptr<keyring::CredentialStore> m_mcp_secrets;
    bool m_validate_memory_session = true;
    std::optional<provider::ProviderEndpoints> m_provider_endpoints;
    std::function<Result<types::RuvekProviderState>(store::RuvekStore&)> m_provider_state;
};

}  // namespace talix::ruvek::integration
