// Which provider serves an account's model lane: the vault's best verified
// entry for it, or, while no vault entry can serve it, the single provider
// of the assistant provider setup; for the assistant's own lane, the built-in model
// when the provider setup chose it. On the caller's connection and thread;
// reads the last committed state, takes no lock and never reads the keyring.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::vault {

inline constexpr std::string_view CREDENTIAL_KIND_UNKNOWN = "vault_credential_kind_unknown";
inline constexpr std::string_view PROVIDER_UNKNOWN = "vault_provider_unknown_choose_provider";

struct LaneProvider {
    std::string provider;         // the entry's provider label, or the setup's provider text as stored
    std::string credential_kind;  // "oauth" or "api_key"; "local" for the built-in model
    std::optional<std::string> secret_locator;
    // "verified" for a vault entry and for the built-in model (its file is
    // the proof), "legacy_verified" for a credential of the provider setup.
    std::string status;
    bool legacy = false;  // chosen from the provider setup rather than a vault entry
    // The vault entry's friendly label; empty for a choice of the setup.
    std::string key_label;

    friend bool operator==(const LaneProvider&, const LaneProvider&) = default;
};

// Whether the keyring still holds a vault entry's secret (service,
// locator): true or false, or an error when it cannot tell, in which case
// the entry's recorded state stands.
using SecretPresence = std::function<Result<bool>(std::string_view service, std::string_view locator)>;

// The keyring's answer for the workspace `db` lives in (<root>/system/
// talix.db; the sealed OAuth tokens are kept in that workspace), as the
// vault's own secret store gives it. Blocking (D-Bus); any thread.
[[nodiscard]] SecretPresence os_secret_presence(storage::Connection& db);

// What a resolution found besides its choice, for the user to be told.
struct LaneKeyNotes {
    // The friendly label of the best verified vault entry for the lane whose
    // secret is gone from this computer (it serves nothing until added again).
    std::optional<std::string> missing_key;
    // Nothing serves the lane, and this active local vault entry of an
    // execution provider would once it is verified.
    std::optional<std::string> unverified_key;
    // Nothing serves the lane, and the provider refused this vault entry's
    // key on its last check: it has to be replaced (named instead of
    // unverified_key).
    std::optional<std::string> refused_key;

    friend bool operator==(const LaneKeyNotes&, const LaneKeyNotes&) = default;
};

// The execution provider a provider name stands for: "openai", "openrouter"
// or "grok" (names and aliases compared trimmed, in ASCII lower case, with
// everything but letters and digits removed: "x.ai" is "grok"); none for
// any other name.
[[nodiscard]] std::optional<std::string> canonical_execution_provider(std::string_view name);

// The provider serving the lane of `owner_account_ref`. `provider_kind`
// (blank, absent or "inherit": any execution provider) must name an
// execution provider, else PROVIDER_UNKNOWN; `credential_kind` (blank or
// absent: any) must be "oauth" or "api_key", else CREDENTIAL_KIND_UNKNOWN.
// Without a vault table, or when no active, verified, local entry of the
// owner fits, the provider setup answers; none when nothing usable serves.
// With `presence`, an entry whose secret is gone from the keyring is passed
// over as an unverified one is (the next entry, else the setup, serves), and
// `notes` (when given) names it.
[[nodiscard]] Result<std::optional<LaneProvider>> resolve_lane_provider_with_kind(
    storage::Connection& db, std::string_view owner_account_ref, const std::optional<std::string>& provider_kind,
    const std::optional<std::string>& credential_kind, const SecretPresence& presence = {},
    LaneKeyNotes* notes = nullptr);

// The provider setup's choice for the account: only a verified or connected
// setup whose assistant is available, with an "oauth" or "api_key" method,
// an execution provider and a credential reference, matching the requested
// provider and kind where given.
[[nodiscard]] Result<std::optional<LaneProvider>> resolve_legacy_lane_provider(
    storage::Connection& db, std::string_view owner_account_ref, const std::optional<std::string>& provider,
    const std::optional<std::string>& credential_kind);

// The provider setup's value of "provider" and "method" when the user chose
// the built-in model.
inline constexpr std::string_view BUILT_IN_MODEL_PROVIDER = "local";

// Whether the built-in model is ready to answer: the workspace's active
// model file is in place, of its exact size. Asked only when the provider
// setup chose that model.
using BuiltInModelCheck = std::function<bool()>;

// The provider of the assistant's own lane (no provider and no credential
// kind asked). When the account's provider setup chose the built-in model,
// verified and available to the assistant, that choice answers ahead of any
// vault entry: the user asked for answers made on this computer, so a stored
// key must not quietly send the conversation elsewhere. It serves only while
// `built_in_model_ready` says the model file is in place; otherwise nothing
// serves. The same holds for every setup the user made (saved, checked or
// not): a model server of the user's own ("openai_compatible") is served by
// the setup alone, never by a vault key; an execution provider's setup by
// that provider's vault key or the setup's own key, never another
// provider's. With no setup (none, skipped, disconnected), or one of a
// provider no lane names: resolve_lane_provider_with_kind.
[[nodiscard]] Result<std::optional<LaneProvider>> resolve_core_lane_provider(
    storage::Connection& db, std::string_view owner_account_ref, const BuiltInModelCheck& built_in_model_ready,
    const SecretPresence& presence = {}, LaneKeyNotes* notes = nullptr);

}  // namespace talix::vault
