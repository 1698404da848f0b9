// The store's halves of a live verification: prepare and load the secret
// (binding it by a nonce and a digest), then, after the check ran with no
// lock held, publish the outcome only while entry and secret are unchanged.
#include <nlohmann/json.hpp>

#include "base/secret.h"
#include "base/unicode.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "storage/sqlite.h"
#include "vault/store.h"
#include "vault/vocabulary.h"

namespace talix::vault {

VerificationSecretBinding::~VerificationSecretBinding() {
    secure_zero(nonce.data(), nonce.size());
    secure_zero(digest.data(), digest.size());
}

std::array<std::uint8_t, 32> verification_secret_digest(std::string_view secret,
                                                        const std::array<std::uint8_t, 32>& nonce) {
    crypto::Sha256 hash;
    hash.update(crypto::ByteView(nonce.data(), nonce.size()));
    hash.update(secret);
    return hash.finish();
}

VerificationSecretBinding verification_secret_binding(std::string_view secret) {
    VerificationSecretBinding binding;
    crypto::fill_random(binding.nonce);
    binding.digest = verification_secret_digest(secret, binding.nonce);
    return binding;
}

std::string quota_state_from_verification(bool ok, std::string_view message) {
    if (ok) return "available";
    const std::string lower = unicode::ascii_lower(message);
    const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (has("quota") && (has("exhaust") || has("exceed"))) return "exhausted";
    if (has("rate limit") || has("too many requests")) return "limited";
    return "unknown";
}

Result<std::variant<ApiVaultMutationOutcome, PreparedVaultVerification>> VaultStore::prepare_verification(
    std::string_view request_id, std::string_view entry_id, std::int64_t expected_revision) {
    using Prepared = std::variant<ApiVaultMutationOutcome, PreparedVaultVerification>;
    TRY(validate_request_id(request_id));
    TRY(validate_entry_id(entry_id));
    json::Value request = {{"action", "verify"}, {"entryId", entry_id}, {"expectedRevision", expected_revision}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(existing_operation(request_id, request_hash, "verify")))
        return Prepared(TRY(idempotent_outcome(*stored)));
    const VaultEntryRecord record = TRY(entry_record(entry_id));
    if (record.entry.status != "active" || record.entry.revision != expected_revision)
        return fail("vault_entry_revision_or_status_changed");
    PreparedVaultVerification prepared;
    prepared.entry_id = std::string(entry_id);
    prepared.provider_id = record.entry.provider_id;
    prepared.provider_label = record.entry.provider_label;
    prepared.credential_kind = record.entry.credential_kind;
    prepared.secret_service = record.secret_service;
    prepared.secret_ref = record.secret_ref;
    prepared.expected_revision = expected_revision;
    prepared.request_id = std::string(request_id);
    prepared.request_hash = request_hash;
    return Prepared(std::move(prepared));
}

Result<SecretString> VaultStore::load_verification_secret(PreparedVaultVerification& prepared) {
    const VaultEntryRecord record = TRY(entry_record(prepared.entry_id));
    if (record.entry.status != "active" || record.entry.revision != prepared.expected_revision ||
        record.secret_service != prepared.secret_service || record.secret_ref != prepared.secret_ref)
        return fail("vault_entry_changed_before_verification");
    SecretString secret = TRY(m_secrets->load(prepared.secret_service, prepared.secret_ref));
    prepared.binding = verification_secret_binding(secret.reveal());
    return secret;
}

Result<ApiVaultMutationOutcome> VaultStore::complete_verification(const PreparedVaultVerification& prepared, bool ok,
                                                                  std::string_view quota_state,
                                                                  std::optional<std::string> reason) {
    if (quota_state != "available" && quota_state != "exhausted" && quota_state != "unknown" &&
        quota_state != "limited")
        return fail("vault_quota_state_invalid");
    if (auto stored = TRY(existing_operation(prepared.request_id, prepared.request_hash, "verify")))
        return idempotent_outcome(*stored);
    auto record = entry_record(prepared.entry_id);
    if (!record || record->entry.status != "active" || record->entry.revision != prepared.expected_revision ||
        record->secret_service != prepared.secret_service || record->secret_ref != prepared.secret_ref)
        return fail("vault_entry_changed_during_verification");

    const std::string time = now();
    const std::string receipt_id = new_receipt_id();
    auto tx = storage::Transaction::begin(*m_db);
    if (!tx) return fail("Unable to begin Vault verification commit: " + tx.error());
    if (!prepared.binding) return fail("vault_verification_secret_binding_missing");
    {
        auto secret = m_secrets->load(prepared.secret_service, prepared.secret_ref);
        if (!secret) return fail("vault_entry_secret_changed_during_verification");
        auto digest = verification_secret_digest(secret->reveal(), prepared.binding->nonce);
        const bool same = constant_time_digest_eq(digest, prepared.binding->digest);
        secure_zero(digest.data(), digest.size());
        if (!same) return fail("vault_entry_secret_changed_during_verification");
    }
    const std::string health = ok ? "verified" : "degraded";
    const std::optional<std::string> health_reason = ok ? std::nullopt : reason;
    if (auto done = m_db->execute(
            "UPDATE vault_entries SET health_state = ?4, quota_state = ?5, quota_detail = NULL, revision = revision + 1,"
            " last_verified_at = ?6, updated_at = ?6, health_reason = ?7"
            " WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3 AND status = 'active'",
            m_owner, prepared.entry_id, prepared.expected_revision, health, quota_state, time, health_reason);
        !done)
        return fail("Unable to update Vault verification: " + done.error());
    if (m_db->changes() != 1) return fail("vault_entry_changed_during_verification");
    TRY(insert_receipt(*m_db, m_owner, receipt_id, prepared.request_id, prepared.request_hash, "verify",
                       prepared.entry_id, prepared.provider_id, ok ? "verified" : "degraded",
                       ok ? "vault_provider_live_verification_succeeded" : "vault_provider_live_verification_failed",
                       time));
    if (auto committed = tx->commit(); !committed)
        return fail("Unable to commit Vault verification: " + committed.error());
    return fresh_outcome(receipt_id);
}

}  // namespace talix::vault
