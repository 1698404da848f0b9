// The assistant-provider setup of an account (ProviderSetupState): the
// `provider_state` row kept per owner account, its reads, the raw upsert,
// the revision counter that fences concurrent changes, the start-up
// migration that binds legacy rows to an owner, and the helpers that name
// provider credentials and recognise providers. It is also the `provider`
// section of the state document and the content of vault/provider.json.
// No state and no locks: values are plain, functions take the caller's
// connection and run inside whatever transaction the caller has open; any
// thread. Writers hold the account-authority transition lock and go through
// the fenced commit of provider_lease.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers {

inline constexpr const char* PROVIDER_NOT_CONFIGURED = "not_configured";
inline constexpr const char* PROVIDER_STORED_UNVERIFIED = "stored_unverified";
inline constexpr const char* PROVIDER_OAUTH_PENDING = "oauth_pending";
inline constexpr const char* PROVIDER_OAUTH_CONNECTED = "oauth_connected";
inline constexpr const char* PROVIDER_OAUTH_ERROR = "oauth_error";
inline constexpr const char* PROVIDER_VERIFIED = "verified";
inline constexpr const char* PROVIDER_SKIPPED = "skipped";

inline constexpr std::string_view OWNER_NOT_POSITIVE =
    "provider_state_authority_denied: account owner must be positive";
inline constexpr std::string_view OWNER_REQUIRED =
    "provider_state_authority_denied: provider state requires an exact account owner";
inline constexpr std::string_view REVISION_EXHAUSTED =
    "provider_state_revision_exhausted: provider state requires explicit repair";

struct ProviderSetupState {
    bool configured = false;
    std::string provider;
    std::string method;
    std::optional<std::int64_t> owner_account_id;
    std::optional<std::string> credential_ref;
    std::optional<std::string> oauth_auth_url;
    std::optional<std::string> oauth_redirect_uri;
    std::vector<std::string> oauth_scopes;
    std::optional<std::string> oauth_error;
    // Runtime values of a sign-in in progress; never stored.
    bool oauth_listener_ready = false;
    std::optional<std::uint64_t> oauth_expires_at_epoch_ms;
    std::string status;
    bool assistant_available = false;
    // 0 only for a default that was never stored.
    std::int64_t state_revision = 0;
    std::string updated_at;

    friend bool operator==(const ProviderSetupState&, const ProviderSetupState&) = default;
};

// The fifteen members in declaration order (camelCase), every one written,
// absent values as null.
void to_json(json::Ordered& out, const ProviderSetupState& state);

// No setup and no owner (signed out), updated now.
[[nodiscard]] ProviderSetupState default_provider_state();
// The same, owned by `account_id`.
[[nodiscard]] ProviderSetupState default_provider_state_for_account(std::int64_t account_id);

// The setup of the signed-in account: the signed-out default when nobody is
// signed in, otherwise load_provider_state_for_account. The account
// authority's error is returned unchanged.
[[nodiscard]] Result<ProviderSetupState> load_provider_state(storage::Connection& db);

// The stored row of `account_id`, or its default (revision 0) when it has
// none. OWNER_NOT_POSITIVE for an id of 0 or less, without touching the
// database. Unreadable scopes read as an empty list; a boolean column reads
// true only when it holds exactly 1.
[[nodiscard]] Result<ProviderSetupState> load_provider_state_for_account(storage::Connection& db,
                                                                         std::int64_t account_id);

// Inserts or replaces the row ('default', owner) with every stored member;
// the revision is stored as given (1 when below 1). OWNER_REQUIRED, before
// any SQL, without an owner above 0. Does not check or advance the revision.
[[nodiscard]] Result<void> upsert_provider_state(storage::Connection& db, const ProviderSetupState& state);

// revision + 1; REVISION_EXHAUSTED for a negative revision or the largest
// signed 64-bit value.
[[nodiscard]] Result<std::int64_t> next_provider_state_revision(std::int64_t revision);

// Rebuilds an older `provider_state` (one row per workspace) into the
// account-bound form in one transaction: rows with an owner and the slot
// 'default' are kept, every other row goes to `provider_state_quarantine`.
// A table already in the current form is left alone. Run by the workspace
// initialisation after the legacy columns were added.
[[nodiscard]] Result<void> migrate_provider_state_account_authority(storage::Connection& db);

// ASCII letters lowered, digits kept, every other character (non-ASCII too)
// one "-"; leading and trailing "-" removed, inner runs kept.
[[nodiscard]] std::string provider_slug(std::string_view provider);

// "account:<id>:provider:<slug>:secret-<32 hex digits of a new UUID v4>".
[[nodiscard]] std::string provider_credential_id(std::string_view provider, std::int64_t account_id);

// "account:<owner>:provider:<slug of the state's provider>:".
[[nodiscard]] std::string provider_credential_prefix(std::int64_t owner, std::string_view provider);

// True exactly when the state has an owner above 0 and `reference` begins
// (byte for byte) with that owner's prefix for the state's provider.
[[nodiscard]] bool provider_credential_ref_is_account_bound(const ProviderSetupState& state,
                                                            std::string_view reference);

// Whether the lowered name contains "grok", "xai" or the trusted xAI domain
// (the setting oauth::xai_trusted_domain reads).
[[nodiscard]] bool is_xai_provider(std::string_view provider);

// Whether the trimmed, lowered runtime name with spaces and "-" as "_" is
// "talix", "native", "talix_native" or "builtin_talix".
[[nodiscard]] bool is_native_talix_runtime(std::string_view runtime);

}  // namespace talix::providers
