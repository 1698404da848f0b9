#include "providers/oauth/oauth_store.h"

#include "storage/sqlite.h"

namespace talix::providers::oauth {

Result<ProviderOAuthPendingSecret> load_provider_oauth_pending(std::string_view) {
    return fail(std::string(PENDING_NOT_FOUND));
}

Result<void> delete_provider_oauth_pending(std::string_view) { return {}; }

Result<void> delete_provider_oauth_token(std::string_view) { return {}; }

Result<void> delete_provider_oauth_callback_identity(std::string_view, std::int64_t, std::string_view) { return {}; }

Result<json::Value> load_and_validate_provider_oauth_token(std::string_view) {
    return fail(std::string(TOKEN_NOT_FOUND));
}

Result<void> migrate_provider_oauth_sealed_secrets(storage::Connection& db) {
    return db.exec(
        "CREATE TABLE IF NOT EXISTS provider_oauth_sealed_secrets ("
        "owner_account_id INTEGER NOT NULL CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0), "
        "provider TEXT NOT NULL CHECK (length(provider) > 0), "
        "credential_id TEXT NOT NULL CHECK (length(credential_id) > 0), "
        "secret_kind TEXT NOT NULL CHECK (secret_kind IN ('token', 'pending', 'callback')), "
        "revision INTEGER NOT NULL CHECK (revision > 0), algorithm TEXT NOT NULL, key_id TEXT NOT NULL, "
        "nonce TEXT NOT NULL, ciphertext TEXT NOT NULL, ciphertext_hash TEXT NOT NULL, updated_at TEXT NOT NULL, "
        "PRIMARY KEY (owner_account_id, provider, credential_id));"
        "CREATE INDEX IF NOT EXISTS idx_provider_oauth_sealed_secrets_account_kind "
        "ON provider_oauth_sealed_secrets (owner_account_id, secret_kind, updated_at)");
}

Result<void> delete_provider_oauth_sealed_payload_at(const std::filesystem::path&, std::int64_t, std::string_view,
                                                     std::string_view) {
    return {};
}

Result<void> delete_legacy_provider_oauth_secret(std::string_view, std::string_view) { return {}; }

void stop_oauth_callback_listener(std::string_view, std::int64_t, std::string_view) {}

void stop_oauth_callback_listeners_for_provider_owner(std::string_view, std::int64_t) {}

}  // namespace talix::providers::oauth
