// The provider state of an account as the assistant sees it: which provider
// and sign-in method it uses, whether it passed live verification, and the
// model. Plain value; any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace talix::ruvek::types {

struct RuvekProviderState {
    bool configured = false;
    std::string provider;
    std::string method;
    std::string status;
    bool assistant_available = false;
    std::string model;
    // The keyring reference of the account's credential. Kept in memory
    // only: never part of the JSON form.
    std::optional<std::string> credential_ref;
    // Where the key that serves the lane is kept: "vault", "setup", or empty
    // when no key serves it (nothing, the built-in model, a runtime).
    std::string key_source;
    // The vault entry's name when the vault serves the lane.
    std::optional<std::string> key_label;
    // The vault key that would serve the lane and whose secret is gone from
    // this computer, by its name.
    std::optional<std::string> missing_key;
    // Nothing serves the lane, and this vault key would once verified.
    std::optional<std::string> unverified_key;
    // Nothing serves the lane, and the provider refused this vault key.
    std::optional<std::string> refused_key;

    friend bool operator==(const RuvekProviderState&, const RuvekProviderState&) = default;
};

// "verified", "oauth_connected" and "legacy_verified".
[[nodiscard]] bool is_verified_status(std::string_view status);

// Configured, available to the assistant and verified: the state a provider
// client may be built from.
[[nodiscard]] bool is_ready_for_execution(const RuvekProviderState& state);

// The six keys in order: configured, provider, method, status,
// assistantAvailable, model. The credential reference is never written. This
// form is hashed into the lanes' bindings, so it never grows.
void to_json(json::Ordered& out, const RuvekProviderState& state);

// The form the interface reads: the six keys, then keySource, keyLabel,
// missingKey, unverifiedKey and refusedKey (null when not known).
void to_display_json(json::Ordered& out, const RuvekProviderState& state);

}  // namespace talix::ruvek::types
