#include "providers/provider_cleanup.h"

#include <optional>
#include <utility>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "keyring/credential_store.h"
#include "providers/provider_secret.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::providers {
namespace {

std::optional<std::string> reference_of(const ProviderSetupState& setup) {
    if (!setup.credential_ref || unicode::trim_whitespace(*setup.credential_ref).empty()) return std::nullopt;
    return setup.credential_ref;
}

std::optional<std::int64_t> valid_owner(const ProviderSetupState& setup) {
    if (setup.owner_account_id && *setup.owner_account_id > 0) return setup.owner_account_id;
    return std::nullopt;
}

std::string last_segment(std::string_view reference) {
    const std::size_t colon = reference.rfind(':');
    return std::string(colon == std::string_view::npos ? reference : reference.substr(colon + 1));
}

void warn(std::vector<std::string>& warnings, const Result<void>& step) {
    if (!step) warnings.push_back(step.error());
}

struct SealedRow {
    std::string credential_id;
    std::string secret_kind;
};

struct KindNames {
    const char* kind;
    const char* segment;
    const char* legacy_service;
};
constexpr KindNames SEALED_KINDS[] = {{"token", "oauth-token", "TALIX_OS_PROVIDER_OAUTH_TOKEN"},
                                      {"pending", "oauth-pending", "TALIX_OS_PROVIDER_OAUTH_PENDING"},
                                      {"callback", "oauth-callback", "TALIX_OS_PROVIDER_OAUTH_CALLBACK"}};

Result<std::vector<SealedRow>> sealed_rows(const std::filesystem::path& root, std::int64_t owner,
                                           const std::string& slug) {
    storage::Connection db = TRY(workspace::open_database(root));
    if (auto made = oauth::migrate_provider_oauth_sealed_secrets(db); !made)
        return fail("Unable to create encrypted provider OAuth storage: " + made.error());
    auto rows = db.query_all(
        "SELECT credential_id, secret_kind FROM provider_oauth_sealed_secrets WHERE owner_account_id = ?1 AND "
        "provider = ?2",
        [](const storage::Statement& row) { return SealedRow{row.column_text(0), row.column_text(1)}; }, owner, slug);
    if (!rows) return fail("Unable to inspect encrypted provider credentials: " + rows.error());
    return std::move(*rows);
}

}  // namespace

Result<void> stage_provider_cleanup(storage::Connection& db, const ProviderSetupState& setup) {
    const auto reference = reference_of(setup);
    if (!reference) return {};
    const auto owner = valid_owner(setup);
    if (!owner) return fail(std::string(CLEANUP_OWNER_INVALID));
    if (!provider_credential_ref_is_account_bound(setup, *reference)) return fail(std::string(CLEANUP_STAGE_NOT_BOUND));
    auto staged = db.execute(
        "INSERT INTO provider_cleanup_status (owner_account_id, credential_ref, provider, status, detail, updated_at) "
        "VALUES (?1, ?2, ?3, 'pending', 'account_scoped_cleanup_queued', ?4) "
        "ON CONFLICT(owner_account_id, credential_ref) DO UPDATE SET provider = excluded.provider, "
        "status = 'pending', detail = 'account_scoped_cleanup_queued', updated_at = excluded.updated_at",
        *owner, *reference, setup.provider, now_rfc3339());
    if (!staged) return fail("Unable to stage provider cleanup: " + staged.error());
    return {};
}

Result<void> record_provider_cleanup_outcome(storage::Connection& db, const ProviderSetupState& setup,
                                             std::size_t failed_steps) {
    const auto reference = reference_of(setup);
    if (!reference) return {};
    const auto owner = valid_owner(setup);
    if (!owner) return fail(std::string(CLEANUP_OWNER_INVALID));
    if (!provider_credential_ref_is_account_bound(setup, *reference))
        return fail(std::string(CLEANUP_RECORD_NOT_BOUND));
    const bool failed = failed_steps > 0;
    const std::string status = failed ? "cleanup_failed" : "cleaned";
    const std::string detail = failed ? "account_scoped_cleanup_failed_steps=" + std::to_string(failed_steps)
                                      : "account_scoped_cleanup_complete";

    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to start provider cleanup receipt: " + transaction.error());
    auto updated = db.execute(
        "UPDATE provider_cleanup_status SET provider = ?3, status = ?4, detail = ?5, updated_at = ?6 "
        "WHERE owner_account_id = ?1 AND credential_ref = ?2",
        *owner, *reference, setup.provider, status, detail, now_rfc3339());
    if (!updated) return fail("Unable to persist provider cleanup status: " + updated.error());
    if (db.changes() != 1) return fail(std::string(CLEANUP_NOT_STAGED));
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit provider cleanup receipt: " + committed.error());
    return {};
}

Result<bool> vault_holds_provider_credential(storage::Connection& db, const ProviderSetupState& setup) {
    const auto reference = reference_of(setup);
    const auto owner = valid_owner(setup);
    if (!reference || !owner || (setup.method != "oauth" && setup.method != "api_key")) return false;
    auto table = db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vault_entries'",
                              [](const storage::Statement&) { return true; });
    if (!table) return fail("Unable to inspect the Vault before the provider cleanup: " + table.error());
    if (!*table) return false;
    const std::string_view service =
        setup.method == "oauth" ? std::string_view("TALIX_OS_PROVIDER_OAUTH_TOKEN") : PROVIDER_SECRET_SERVICE;
    auto held = db.query_one(
        "SELECT 1 FROM vault_entries WHERE owner_account_ref = ?1 AND secret_service = ?2 AND secret_ref = ?3"
        " AND status <> 'tombstoned'",
        [](const storage::Statement&) { return true; }, "account." + std::to_string(*owner), service, *reference);
    if (!held) return fail("Unable to inspect the Vault before the provider cleanup: " + held.error());
    return held->has_value();
}

std::vector<std::string> cleanup_provider_runtime_and_credentials(const ProviderSetupState& setup,
                                                                  bool keep_credential) {
    std::vector<std::string> warnings;
    const auto reference = reference_of(setup);
    const auto owner = valid_owner(setup);
    const bool bound = reference && provider_credential_ref_is_account_bound(setup, *reference);

    if (setup.status == PROVIDER_OAUTH_PENDING) {
        std::optional<oauth::ProviderOAuthPendingSecret> trusted;
        if (reference) {
            auto pending = oauth::load_provider_oauth_pending(*reference);
            if (!pending) {
                warnings.push_back(pending.error());
            } else if (owner && pending->owner_account_id == *owner && pending->provider == setup.provider) {
                trusted = std::move(*pending);
            } else {
                warnings.emplace_back("Provider cleanup refused an OAuth transaction with mismatched account ownership");
            }
        }
        std::optional<std::string> state;
        if (trusted)
            state = trusted->state;
        else if (bound)
            state = last_segment(*reference);
        if (owner && state) {
            oauth::stop_oauth_callback_listener(setup.provider, *owner, *state);
            warn(warnings, oauth::delete_provider_oauth_callback_identity(setup.provider, *owner, *state));
            warn(warnings, oauth::delete_provider_oauth_token("account:" + std::to_string(*owner) + ":provider:" +
                                                              provider_slug(setup.provider) + ":oauth-token:" + *state));
        } else {
            warnings.emplace_back("Provider cleanup refused to stop listeners without an exact account owner and OAuth state");
        }
        if (bound)
            warn(warnings, oauth::delete_provider_oauth_pending(*reference));
        else if (reference)
            warnings.emplace_back(
                "Legacy provider credential cleanup requires explicit repair because account ownership cannot be proven");
        return warnings;
    }
    if (!reference || keep_credential) return warnings;
    if (setup.method == "oauth") {
        if (bound)
            warn(warnings, oauth::delete_provider_oauth_token(*reference));
        else
            warnings.emplace_back(
                "Legacy OAuth credential cleanup requires explicit repair because account ownership cannot be proven");
    } else if (setup.method == "api_key") {
        if (!bound) {
            warnings.emplace_back(
                "Legacy API credential cleanup requires explicit repair because account ownership cannot be proven");
        } else if (auto ready = keyring::initialize(); !ready) {
            warnings.push_back("Unable to initialize OS credential store: " + ready.error().text());
        } else if (auto entry = keyring::linux::Entry::create(PROVIDER_SECRET_SERVICE, *reference); !entry) {
            warnings.push_back("Unable to open OS credential store: " + entry.error().text());
        } else {
            warn(warnings, keyring::delete_keyring_entry(*entry, "Unable to delete provider secret from OS credential store"));
        }
    }
    return warnings;
}

std::vector<std::string> cleanup_all_provider_runtime_and_credentials(const std::filesystem::path& root,
                                                                      const ProviderSetupState& setup) {
    std::vector<std::string> warnings;
    std::vector<SealedRow> rows;
    const auto owner = valid_owner(setup);
    // What cannot be proven free of the vault stays: a left-over item costs
    // nothing, a vault key deleted under its entry is lost.
    bool keep_credential = true;
    if (auto db = workspace::open_database(root); db) {
        if (auto held = vault_holds_provider_credential(*db, setup); held) keep_credential = *held;
        else warnings.push_back(held.error());
    } else {
        warnings.push_back(db.error());
    }
    if (owner) {
        if (!unicode::trim_whitespace(setup.provider).empty()) {
            auto found = sealed_rows(root, *owner, provider_slug(setup.provider));
            if (found)
                rows = std::move(*found);
            else
                warnings.push_back(found.error());
        }
        oauth::stop_oauth_callback_listeners_for_provider_owner(setup.provider, *owner);
    }
    for (std::string& warning : cleanup_provider_runtime_and_credentials(setup, keep_credential))
        warnings.push_back(std::move(warning));
    for (const SealedRow& row : rows) {
        if (keep_credential && setup.method == "oauth" && row.secret_kind == "token" && setup.credential_ref &&
            row.credential_id == *setup.credential_ref)
            continue;
        const KindNames* names = nullptr;
        for (const KindNames& candidate : SEALED_KINDS)
            if (row.secret_kind == candidate.kind) names = &candidate;
        if (names == nullptr) {
            warnings.emplace_back("Unsupported encrypted provider secret kind.");
            continue;
        }
        auto sealed = oauth::delete_provider_oauth_sealed_payload_at(root, *owner, row.credential_id, names->segment);
        auto legacy = oauth::delete_legacy_provider_oauth_secret(names->legacy_service, row.credential_id);
        if (!sealed && !legacy)
            warnings.push_back(sealed.error() + " Legacy cleanup also failed: " + legacy.error());
        else if (!sealed)
            warnings.push_back(sealed.error());
        else if (!legacy)
            warnings.push_back(legacy.error());
    }
    return warnings;
}

std::vector<std::string> cleanup_staged_provider_state(const std::filesystem::path& root,
                                                       const ProviderSetupState& setup) {
    auto staged = under_transition_lock(root, [&](storage::Connection& db) -> Result<bool> {
        TRY(stage_provider_cleanup(db, setup));
        return vault_holds_provider_credential(db, setup);
    });
    if (!staged) return {staged.error()};
    TALIX_FAILPOINT("provider_cleanup.staged");
    std::vector<std::string> warnings = cleanup_provider_runtime_and_credentials(setup, *staged);
    const std::size_t failed = warnings.size();
    if (auto recorded = under_transition_lock(
            root, [&](storage::Connection& db) { return record_provider_cleanup_outcome(db, setup, failed); });
        !recorded)
        warnings.push_back(recorded.error());
    return warnings;
}

void suspend_provider_runtime(const ProviderSetupState& setup) {
    const auto reference = reference_of(setup);
    const auto owner = valid_owner(setup);
    if (setup.status != PROVIDER_OAUTH_PENDING || !owner || !reference ||
        !provider_credential_ref_is_account_bound(setup, *reference))
        return;
    oauth::stop_oauth_callback_listener(setup.provider, *owner, last_segment(*reference));
}

Result<ProviderSetupState> disconnected_provider_state(std::int64_t previous_revision, std::int64_t owner) {
    const std::int64_t revision = TRY(next_provider_state_revision(previous_revision));
    ProviderSetupState state = default_provider_state_for_account(owner);
    state.state_revision = revision;
    return state;
}

Result<ProviderSetupState> provider_state_after_oauth_cancel(const ProviderSetupState& current,
                                                             const oauth::ProviderOAuthPendingSecret& pending,
                                                             std::int64_t owner) {
    if (pending.previous_credential_ref && !unicode::trim_whitespace(*pending.previous_credential_ref).empty()) {
        ProviderSetupState restored = current;
        restored.owner_account_id = owner;
        restored.configured = true;
        restored.credential_ref = pending.previous_credential_ref;
        restored.oauth_auth_url.reset();
        restored.oauth_error.reset();
        restored.oauth_listener_ready = false;
        restored.oauth_expires_at_epoch_ms.reset();
        restored.status = PROVIDER_OAUTH_CONNECTED;
        restored.assistant_available = true;
        restored.updated_at = now_rfc3339();
        return restored;
    }
    return disconnected_provider_state(current.state_revision, owner);
}

}  // namespace talix::providers
