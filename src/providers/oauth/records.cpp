#include "providers/oauth/records.h"

#include <chrono>

#include "base/unicode.h"
#include "ruvek/provider/oauth_renewal.h"
#include "ruvek/provider/route.h"
#include "workspace/workspace_root.h"

namespace talix::providers::oauth {

namespace {

using dispatcher::field;
using dispatcher::Presence;

bool is_nonblank_string(const json::Value& value) {
    return value.is_string() && !unicode::trim_whitespace(value.get_ref<const std::string&>()).empty();
}

const json::Value* member(const json::Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool has_usable_access_token(const json::Value& payload) {
    const auto* token = member(payload, "access_token");
    return token != nullptr && is_nonblank_string(*token);
}

constexpr std::string_view NO_ACCESS_TOKEN = "OAuth token payload did not include an access token.";

Result<std::string> compact(const json::Value& value) { return json::write_compact(value); }

}  // namespace

const dispatcher::RecordTable& record_table(const ProviderOAuthPendingSecret*) {
    using P = ProviderOAuthPendingSecret;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&P::provider>("provider", Presence::required),
        field<&P::owner_account_id>("ownerAccountId", Presence::defaulted),
        field<&P::token_url>("tokenUrl", Presence::required),
        field<&P::client_id>("clientId", Presence::required),
        field<&P::client_secret>("clientSecret", Presence::optional),
        field<&P::redirect_uri>("redirectUri", Presence::required),
        field<&P::code_verifier>("codeVerifier", Presence::required),
        field<&P::code_challenge>("codeChallenge", Presence::required),
        field<&P::state>("state", Presence::required),
        field<&P::scopes>("scopes", Presence::required),
        field<&P::extra_token_params>("extraTokenParams", Presence::required),
        field<&P::include_code_challenge_in_token>("includeCodeChallengeInToken", Presence::required),
        field<&P::previous_credential_ref>("previousCredentialRef", Presence::optional),
        field<&P::created_at_epoch_ms>("createdAtEpochMs", Presence::defaulted),
        field<&P::expires_at_epoch_ms>("expiresAtEpochMs", Presence::defaulted),
        field<&P::oauth_flow>("oauthFlow", Presence::optional),
        field<&P::device_code>("deviceCode", Presence::optional),
        field<&P::device_interval_seconds>("deviceIntervalSeconds", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ProviderOAuthPendingSecret", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ProviderOAuthCallbackRecord*) {
    using C = ProviderOAuthCallbackRecord;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&C::provider>("provider", Presence::required),
        field<&C::owner_account_id>("ownerAccountId", Presence::defaulted),
        field<&C::state>("state", Presence::defaulted),
        field<&C::callback_url>("callbackUrl", Presence::optional),
        field<&C::error>("error", Presence::optional),
        field<&C::received_at>("receivedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ProviderOAuthCallbackRecord", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

// ---------------------------------------------------------------- pending

Result<void> store_provider_oauth_pending(std::string_view credential_ref, const ProviderOAuthPendingSecret& pending) {
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, PENDING_KIND_SEGMENT));
    if (pending.owner_account_id != identity.owner_account_id || provider_slug(pending.provider) != identity.provider) {
        return fail("Pending OAuth secret did not match its account-bound reference.");
    }
    auto text = dispatcher::write_text(pending);
    if (!text) return fail("Unable to serialize pending OAuth secret: " + text.error());
    SecretString plaintext(std::move(*text));
    const auto root = TRY(workspace::workspace_root());
    const auto cipher = TRY(provider_oauth_cipher(identity.owner_account_id));
    auto stored = store_provider_oauth_sealed_payload_at(root, identity.owner_account_id, credential_ref,
                                                         PENDING_KIND_SEGMENT, plaintext.reveal(), cipher);
    if (!stored) return fail("Unable to save pending OAuth secret in encrypted workspace storage: " + stored.error());
    return {};
}

Result<ProviderOAuthPendingSecret> load_provider_oauth_pending(std::string_view credential_ref) {
    const auto root = TRY(workspace::workspace_root());
    auto text = TRY(load_sealed_or_migrate_legacy(root, credential_ref, PENDING_KIND_SEGMENT, LEGACY_PENDING_SERVICE));
    if (!text) return fail("Pending OAuth secret is not available.");
    auto pending = dispatcher::read_text<ProviderOAuthPendingSecret>(text->reveal());
    if (!pending) return fail("Unable to parse pending OAuth secret: " + pending.error());
    return std::move(*pending);
}

Result<void> delete_provider_oauth_pending(std::string_view credential_ref) {
    const auto root = TRY(workspace::workspace_root());
    return delete_sealed_and_legacy(root, credential_ref, PENDING_KIND_SEGMENT, LEGACY_PENDING_SERVICE);
}

// ---------------------------------------------------------------- callback

Result<void> store_provider_oauth_callback(const ProviderOAuthCallbackRecord& record) {
    const std::string credential_ref = provider_oauth_callback_id(record.owner_account_id, record.provider, record.state);
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, CALLBACK_KIND_SEGMENT));
    auto text = dispatcher::write_text(record);
    if (!text) return fail("Unable to serialize OAuth callback record: " + text.error());
    SecretString plaintext(std::move(*text));
    const auto root = TRY(workspace::workspace_root());
    const auto cipher = TRY(provider_oauth_cipher(identity.owner_account_id));
    auto stored = store_provider_oauth_sealed_payload_at(root, identity.owner_account_id, credential_ref,
                                                         CALLBACK_KIND_SEGMENT, plaintext.reveal(), cipher);
    if (!stored) return fail("Unable to save OAuth callback in encrypted workspace storage: " + stored.error());
    return {};
}

Result<std::optional<ProviderOAuthCallbackRecord>> load_provider_oauth_callback(const ProviderOAuthPendingSecret& pending) {
    const std::string credential_ref =
        provider_oauth_callback_id(pending.owner_account_id, pending.provider, pending.state);
    const auto root = TRY(workspace::workspace_root());
    auto text = TRY(load_sealed_or_migrate_legacy(root, credential_ref, CALLBACK_KIND_SEGMENT, LEGACY_CALLBACK_SERVICE));
    if (!text) return std::optional<ProviderOAuthCallbackRecord>();
    auto record = dispatcher::read_text<ProviderOAuthCallbackRecord>(text->reveal());
    if (!record) return fail("Unable to parse OAuth callback record: " + record.error());
    if (record->provider != pending.provider || record->owner_account_id != pending.owner_account_id ||
        record->state != pending.state) {
        return fail("Stored OAuth callback ownership did not match the pending transaction.");
    }
    return std::optional<ProviderOAuthCallbackRecord>(std::move(*record));
}

Result<void> delete_provider_oauth_callback(const ProviderOAuthPendingSecret& pending) {
    return delete_provider_oauth_callback_identity(pending.provider, pending.owner_account_id, pending.state);
}

Result<void> delete_provider_oauth_callback_identity(std::string_view provider, std::int64_t owner_account_id,
                                                     std::string_view state) {
    const auto root = TRY(workspace::workspace_root());
    return delete_sealed_and_legacy(root, provider_oauth_callback_id(owner_account_id, provider, state),
                                    CALLBACK_KIND_SEGMENT, LEGACY_CALLBACK_SERVICE);
}

// ---------------------------------------------------------------- token

Result<json::Value> bind_provider_oauth_token(const ProviderOAuthPendingSecret& pending, const json::Value& response) {
    if (!has_usable_access_token(response)) return fail(std::string(NO_ACCESS_TOKEN));
    const auto route = TRY(ruvek::provider::ProviderRoute::from_provider(pending.provider));
    const json::Value* expires_in = member(response, "expires_in");
    // Only a JSON integer counts: 3600.5 is not a number of seconds here.
    std::optional<std::int64_t> expires_seconds;
    if (expires_in != nullptr && expires_in->is_number_integer()) {
        if (expires_in->is_number_unsigned()) {
            const auto value = expires_in->get<std::uint64_t>();
            if (value > 0) expires_seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
        } else if (expires_in->get<std::int64_t>() > 0) {
            expires_seconds = expires_in->get<std::int64_t>();
        }
    }
    if (route.label() == "openai") {
        const auto* refresh = member(response, "refresh_token");
        if (refresh == nullptr || !is_nonblank_string(*refresh)) {
            return fail("OpenAI Codex token exchange did not include a refresh token.");
        }
        if (!expires_seconds) return fail("OpenAI Codex token exchange did not include a positive expiry.");
    }
    const auto now = std::chrono::system_clock::now();
    json::Value binding = json::Value::object();
    binding["provider"] = std::string(route.label());
    binding["tokenUrl"] = pending.token_url;
    binding["clientId"] = pending.client_id;
    if (pending.client_secret && !unicode::trim_whitespace(*pending.client_secret).empty()) {
        binding["clientSecret"] = *pending.client_secret;
    }
    binding["obtainedAt"] = ruvek::provider::rfc3339_millis(now);
    // An expiry past what the clock can name (about the year 2262) is left
    // out rather than refusing an otherwise good token.
    constexpr std::int64_t MAX_SECONDS_AHEAD = 200LL * 365 * 24 * 3600;
    if (expires_seconds && *expires_seconds <= MAX_SECONDS_AHEAD) {
        binding["expiresAt"] = ruvek::provider::rfc3339_millis(now + std::chrono::seconds(*expires_seconds));
    }
    json::Value payload = response;
    payload["_talix"] = std::move(binding);
    return payload;
}

Result<void> store_provider_oauth_token_at_with_cipher(const std::filesystem::path& root,
                                                       std::int64_t owner_account_id, std::string_view credential_ref,
                                                       const json::Value& payload, const ProviderOAuthCipher& cipher) {
    auto text = compact(payload);
    if (!text) return fail("Unable to serialize OAuth token payload: " + text.error());
    SecretString plaintext(std::move(*text));
    return store_provider_oauth_sealed_payload_at(root, owner_account_id, credential_ref, TOKEN_KIND_SEGMENT,
                                                  plaintext.reveal(), cipher);
}

Result<void> store_and_verify_provider_oauth_token(std::string_view credential_ref, const json::Value& payload) {
    if (!has_usable_access_token(payload)) return fail(std::string(NO_ACCESS_TOKEN));
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, TOKEN_KIND_SEGMENT));
    const auto root = TRY(workspace::workspace_root());
    const auto cipher = TRY(provider_oauth_cipher(identity.owner_account_id));
    if (auto stored = store_provider_oauth_token_at_with_cipher(root, identity.owner_account_id, credential_ref,
                                                                payload, cipher);
        !stored) {
        return fail("Unable to save OAuth token in encrypted workspace storage: " + stored.error() +
                    ". The token was not persisted.");
    }
    // Read back with the cipher in hand: the key is read from the keyring
    // once per operation.
    std::string verification;
    auto loaded = load_provider_oauth_sealed_payload_at(root, identity.owner_account_id, credential_ref,
                                                        TOKEN_KIND_SEGMENT, cipher);
    if (!loaded) {
        verification = loaded.error();
    } else if (!*loaded) {
        verification = "Saved OAuth token payload is not available.";
    } else {
        auto parsed = json::parse_strict((*loaded)->reveal());
        if (!parsed) {
            verification = "Unable to parse saved OAuth token payload: " + parsed.error();
        } else if (*parsed != payload || (*parsed)["access_token"] != payload.at("access_token")) {
            verification = "OAuth token persistence verification failed. TALIX Core remains unavailable.";
        } else {
            return {};
        }
    }
    if (auto removed = delete_provider_oauth_token(credential_ref); !removed) {
        return fail(verification + " Cleanup also failed: " + removed.error());
    }
    return fail(verification);
}

namespace {

Result<json::Value> load_token_at(const std::filesystem::path& root, std::string_view credential_ref) {
    auto text = TRY(load_sealed_or_migrate_legacy(root, credential_ref, TOKEN_KIND_SEGMENT, LEGACY_TOKEN_SERVICE));
    if (!text) return fail("Saved OAuth token payload is not available.");
    auto parsed = json::parse_strict(text->reveal());
    if (!parsed) return fail("Unable to parse saved OAuth token payload: " + parsed.error());
    return std::move(*parsed);
}

}  // namespace

Result<json::Value> load_provider_oauth_token(std::string_view credential_ref) {
    (void)TRY(provider_oauth_sealed_identity(credential_ref, TOKEN_KIND_SEGMENT));
    const auto root = TRY(workspace::workspace_root());
    return load_token_at(root, credential_ref);
}

Result<json::Value> load_and_validate_provider_oauth_token(std::string_view credential_ref) {
    auto payload = TRY(load_provider_oauth_token(credential_ref));
    if (!has_usable_access_token(payload)) return fail(std::string(NO_ACCESS_TOKEN));
    return payload;
}

Result<std::string> validated_oauth_access_token(const json::Value& payload) {
    if (!has_usable_access_token(payload)) return fail(std::string(NO_ACCESS_TOKEN));
    return payload.at("access_token").get<std::string>();
}

Result<void> delete_provider_oauth_token(std::string_view credential_ref) {
    const auto root = TRY(workspace::workspace_root());
    return delete_sealed_and_legacy(root, credential_ref, TOKEN_KIND_SEGMENT, LEGACY_TOKEN_SERVICE);
}

Result<std::string> load_provider_oauth_token_for_ruvek(const std::filesystem::path& root,
                                                        std::string_view credential_ref) {
    auto payload = TRY(load_token_at(root, credential_ref));
    if (!has_usable_access_token(payload)) return fail(std::string(NO_ACCESS_TOKEN));
    auto text = compact(payload);
    if (!text) return fail("Unable to serialize saved OAuth token payload: " + text.error());
    return std::move(*text);
}

Result<void> store_provider_oauth_token_for_ruvek(const std::filesystem::path& root, std::string_view credential_ref,
                                                  std::string_view payload_json) {
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, TOKEN_KIND_SEGMENT));
    auto parsed = json::parse_strict(payload_json);
    if (!parsed) return fail("Refreshed OAuth token payload is invalid.");
    if (!has_usable_access_token(*parsed)) return fail(std::string(NO_ACCESS_TOKEN));
    const auto cipher = TRY(provider_oauth_cipher(identity.owner_account_id));
    return store_provider_oauth_token_at_with_cipher(root, identity.owner_account_id, credential_ref, *parsed, cipher);
}

}  // namespace talix::providers::oauth
