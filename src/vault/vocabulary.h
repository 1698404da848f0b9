// The rules every vault operation shares: the credential-shape screen, the
// validators with their fixed error codes, the provider catalog and the
// detection of a provider from a key's prefix, the sync-policy and health
// vocabularies, the id makers, and the small hashing, time and wiping
// helpers. Pure functions (apart from the clock, the random source and the
// host name); any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::vault {

// The keyring services of vault secrets.
inline constexpr std::string_view PROVIDER_SECRET_SERVICE = "TALIX_OS_PROVIDER_SECRET";
inline constexpr std::string_view PROVIDER_OAUTH_TOKEN_SERVICE = "TALIX_OS_PROVIDER_OAUTH_TOKEN";
// The front of a refused delete of a key the account's provider setup reads;
// the provider's name and what to do follow.
inline constexpr std::string_view ENTRY_IN_USE_BY_PROVIDER_SETUP =
    "vault_entry_in_use_by_provider_setup: Your assistant provider setup for ";

// The twelve prefixes that mark a text as a credential, compared ignoring
// ASCII case after trimming, in the order they are tried.
inline constexpr std::array<std::string_view, 12> CREDENTIAL_MARKERS = {
    "sk-",            // OpenAI secret keys
    "sk_",            // the same with an underscore
    "xai-",           // xAI API keys
    "ghp_",           // GitHub personal access tokens
    "gho_",           // GitHub OAuth tokens
    "AIza",           // Google API keys
    "bearer ",        // an authorization header's value
    "eyJ",            // base64url of '{"': every JSON Web Token
    "api_key=",
    "apikey=",
    "access_token=",
    "refresh_token=",
};

// Key prefixes that tell a provider from a pasted secret.
inline constexpr std::string_view OPENROUTER_KEY_PREFIX = "sk-or-";
inline constexpr std::string_view ANTHROPIC_KEY_PREFIX = "sk-ant-";
inline constexpr std::string_view XAI_KEY_PREFIX = "xai-";
inline constexpr std::string_view GOOGLE_KEY_PREFIX = "AIza";
inline constexpr std::string_view OPENAI_KEY_PREFIX = "sk-";
inline constexpr std::string_view ELEVENLABS_KEY_PREFIX = "sk_";
inline constexpr std::string_view DEEPGRAM_KEY_PREFIX = "dg_";
inline constexpr std::string_view HONCHO_KEY_PREFIX = "hch-";

// True when the trimmed text begins (ASCII case ignored) with one of the
// markers, or is at least 24 bytes of ASCII letters and digits only.
[[nodiscard]] bool looks_like_credential(std::string_view text);

// Validators: success or the code shown, which is the whole error text.
[[nodiscard]] Result<void> validate_entry_id(std::string_view id);          // "vault_entry_id_invalid"
// The looser id of entries other devices made: 13 to 160 bytes, "vault.entry."
// first, every byte a letter, a digit, "-", "." or "_"; not trimmed.
[[nodiscard]] Result<void> validate_sync_entry_id(std::string_view id);     // "vault_sync_entry_id_invalid"
[[nodiscard]] Result<void> validate_quarantine_id(std::string_view id);     // "vault_legacy_id_invalid"
[[nodiscard]] Result<void> validate_request_id(std::string_view id);        // "vault_request_id_invalid"
[[nodiscard]] Result<void> validate_device_id(std::string_view id);         // "vault_device_id_invalid"
[[nodiscard]] Result<void> validate_priority(std::int64_t priority);        // "vault_priority_invalid"
[[nodiscard]] Result<void> validate_timestamp(std::string_view text);       // "vault_timestamp_invalid"
[[nodiscard]] Result<void> validate_sync_policy(std::string_view policy);   // "vault_sync_policy_invalid"
// The trimmed text, or "vault_<field>_invalid_or_secret_shaped": empty,
// longer than `max_bytes`, holding a control character (below 32, or 127 to
// 159) or credential-shaped.
[[nodiscard]] Result<std::string> validate_public_label(std::string_view field, std::string_view text,
                                                        std::size_t max_bytes);
// "vault_sync_event_public_string_secret_shaped" at the first credential-
// shaped string value (member names are not looked at).
[[nodiscard]] Result<void> validate_public_vault_wire_strings(const json::Value& value);

// Wire words of the continuity events and their stored forms.
[[nodiscard]] Result<std::string> internal_sync_policy(std::string_view wire);   // "vault_sync_policy_invalid"
[[nodiscard]] Result<std::string> internal_health_state(std::string_view wire);  // "vault_sync_health_state_invalid"
// A received wire status as the remote table stores it ("deleted" becomes
// "tombstoned"); exact and case-sensitive.
[[nodiscard]] Result<std::string> internal_remote_status(std::string_view wire);  // "vault_sync_status_invalid"
// "local-only", "pending-grant", "not-applicable" or "unavailable".
[[nodiscard]] std::string secret_sync_state(std::string_view stored_policy);

struct VaultProviderDefinition {
    std::string id;
    std::string label;
    std::vector<std::string> capabilities;  // in catalog order
};

// The catalog row of a provider name or alias (trimmed, ASCII lower case,
// letters and digits only), or "vault_provider_unknown_choose_provider".
[[nodiscard]] Result<VaultProviderDefinition> provider_definition(std::string_view name);
// The provider whose key shape the trimmed secret has, or
// "vault_provider_auto_detection_failed_choose_provider".
[[nodiscard]] Result<VaultProviderDefinition> detect_provider(std::string_view secret);

// Fresh ids: a prefix and the 32 lower-case hex digits of a random UUID.
[[nodiscard]] std::string new_entry_id();     // "vault.entry."
[[nodiscard]] std::string new_receipt_id();   // "vault.receipt."
[[nodiscard]] std::string new_secret_ref();   // "vault.secret."
[[nodiscard]] std::string new_device_id();    // "talix.desktop."

[[nodiscard]] std::string hex_sha256(std::string_view bytes);
// All 32 bytes compared, no early exit.
[[nodiscard]] bool constant_time_digest_eq(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

// Now as RFC 3339 UTC with milliseconds ("2025-01-02T03:04:05.678Z").
[[nodiscard]] std::string now();
[[nodiscard]] std::optional<std::string> os_hostname();

// Wipes every string value in place (depth first; member names untouched).
void zeroize_json_strings(json::Value& value);

// A JSON value that may hold a secret: its strings are wiped on release.
class ZeroizingJson {
public:
    explicit ZeroizingJson(json::Value value) : m_value(std::move(value)) {}
    ZeroizingJson(const ZeroizingJson&) = delete;
    ZeroizingJson& operator=(const ZeroizingJson&) = delete;
    ~ZeroizingJson() { zeroize_json_strings(m_value); }
    const json::Value& value() const { return m_value; }

private:
    json::Value m_value;
};

// SHA-256 hex of the canonical JSON of a request object, or
// "vault_request_metadata_serialization_failed".
[[nodiscard]] Result<std::string> canonical_request_hash(const json::Value& request);

}  // namespace talix::vault
