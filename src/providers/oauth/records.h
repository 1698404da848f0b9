// The three documents a provider sign-in leaves behind, each sealed in one
// row of the sealed storage: the pending attempt, the recorded callback and
// the token payload (the token endpoint's answer with a "_talix" binding of
// route, endpoint and client), and the operations that write, read, verify
// and remove them, including the two Ruvek's credential source calls to read
// and refresh a token. No lock of their own; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "providers/oauth/config.h"
#include "providers/oauth/sealed_storage.h"

namespace talix::providers::oauth {

struct ProviderOAuthPendingSecret {
    std::string provider;
    std::int64_t owner_account_id = 0;
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string redirect_uri;
    std::string code_verifier;
    std::string code_challenge;
    std::string state;
    std::vector<std::string> scopes;
    std::vector<OAuthParam> extra_token_params;
    bool include_code_challenge_in_token = false;
    std::optional<std::string> previous_credential_ref;
    std::uint64_t created_at_epoch_ms = 0;
    std::uint64_t expires_at_epoch_ms = 0;
    std::optional<std::string> oauth_flow;
    std::optional<std::string> device_code;
    std::optional<std::uint64_t> device_interval_seconds;

    friend bool operator==(const ProviderOAuthPendingSecret&, const ProviderOAuthPendingSecret&) = default;
};
const dispatcher::RecordTable& record_table(const ProviderOAuthPendingSecret*);

struct ProviderOAuthCallbackRecord {
    std::string provider;
    std::int64_t owner_account_id = 0;
    std::string state;
    std::optional<std::string> callback_url;
    std::optional<std::string> error;
    std::string received_at;

    friend bool operator==(const ProviderOAuthCallbackRecord&, const ProviderOAuthCallbackRecord&) = default;
};
const dispatcher::RecordTable& record_table(const ProviderOAuthCallbackRecord*);

inline constexpr std::uint64_t PENDING_ATTEMPT_LIFETIME_MS = 600000;

// ---------------------------------------------------------------- pending
[[nodiscard]] Result<void> store_provider_oauth_pending(std::string_view credential_ref,
                                                        const ProviderOAuthPendingSecret& pending);
[[nodiscard]] Result<ProviderOAuthPendingSecret> load_provider_oauth_pending(std::string_view credential_ref);
[[nodiscard]] Result<void> delete_provider_oauth_pending(std::string_view credential_ref);

// ---------------------------------------------------------------- callback
[[nodiscard]] Result<void> store_provider_oauth_callback(const ProviderOAuthCallbackRecord& record);
// None when the attempt has no callback yet.
[[nodiscard]] Result<std::optional<ProviderOAuthCallbackRecord>> load_provider_oauth_callback(
    const ProviderOAuthPendingSecret& pending);
[[nodiscard]] Result<void> delete_provider_oauth_callback(const ProviderOAuthPendingSecret& pending);
[[nodiscard]] Result<void> delete_provider_oauth_callback_identity(std::string_view provider,
                                                                   std::int64_t owner_account_id,
                                                                   std::string_view state);

// ---------------------------------------------------------------- token
// The token endpoint's answer with its "_talix" binding; refuses a reply
// without a usable access token (and, for the OpenAI route, without a
// refresh token and a positive integer expiry).
[[nodiscard]] Result<json::Value> bind_provider_oauth_token(const ProviderOAuthPendingSecret& pending,
                                                            const json::Value& response);
// Stores, reads back and compares; removes the token again when the read-back
// differs.
[[nodiscard]] Result<void> store_and_verify_provider_oauth_token(std::string_view credential_ref,
                                                                 const json::Value& payload);
[[nodiscard]] Result<void> store_provider_oauth_token_at_with_cipher(const std::filesystem::path& root,
                                                                     std::int64_t owner_account_id,
                                                                     std::string_view credential_ref,
                                                                     const json::Value& payload,
                                                                     const ProviderOAuthCipher& cipher);
[[nodiscard]] Result<json::Value> load_provider_oauth_token(std::string_view credential_ref);
[[nodiscard]] Result<json::Value> load_and_validate_provider_oauth_token(std::string_view credential_ref);
[[nodiscard]] Result<std::string> validated_oauth_access_token(const json::Value& payload);
[[nodiscard]] Result<void> delete_provider_oauth_token(std::string_view credential_ref);

// Ruvek's credential source: the payload as compact JSON text, and a
// refreshed payload stored without read-back.
[[nodiscard]] Result<std::string> load_provider_oauth_token_for_ruvek(const std::filesystem::path& root,
                                                                      std::string_view credential_ref);
[[nodiscard]] Result<void> store_provider_oauth_token_for_ruvek(const std::filesystem::path& root,
                                                                std::string_view credential_ref,
                                                                std::string_view payload_json);

}  // namespace talix::providers::oauth
