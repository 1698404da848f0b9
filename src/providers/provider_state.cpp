#include "providers/provider_state.h"

#include <array>
#include <limits>
#include <utility>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "crypto/uuid.h"
#include "providers/oauth/settings.h"
#include "storage/sqlite.h"

namespace talix::providers {
namespace {

constexpr std::string_view SELECT_STATE =
    "SELECT configured, provider, method, owner_account_id, credential_ref, oauth_auth_url, oauth_redirect_uri, "
    "oauth_scopes_json, oauth_error, status, assistant_available, state_revision, updated_at "
    "FROM provider_state WHERE owner_account_id = ?1 AND id = 'default'";

constexpr std::string_view UPSERT_STATE =
    "INSERT INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, "
    "oauth_auth_url, oauth_redirect_uri, oauth_scopes_json, oauth_error, status, assistant_available, "
    "state_revision, updated_at) VALUES ('default', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(owner_account_id, id) DO UPDATE SET configured = excluded.configured, "
    "provider = excluded.provider, method = excluded.method, credential_ref = excluded.credential_ref, "
    "oauth_auth_url = excluded.oauth_auth_url, oauth_redirect_uri = excluded.oauth_redirect_uri, "
    "oauth_scopes_json = excluded.oauth_scopes_json, oauth_error = excluded.oauth_error, "
    "status = excluded.status, assistant_available = excluded.assistant_available, "
    "state_revision = excluded.state_revision, updated_at = excluded.updated_at";

constexpr std::string_view CREATE_QUARANTINE =
    "CREATE TABLE IF NOT EXISTS provider_state_quarantine ("
    "source_key TEXT PRIMARY KEY, legacy_id TEXT NOT NULL, owner_account_id INTEGER, provider TEXT NOT NULL, "
    "method TEXT NOT NULL, credential_ref TEXT, status TEXT NOT NULL, source_updated_at TEXT NOT NULL, "
    "reason TEXT NOT NULL, quarantined_at TEXT NOT NULL)";

// The rebuild: the old table is renamed, the current one created, unowned or
// off-slot rows quarantined, the rest copied, the old table dropped.
constexpr std::string_view MIGRATION_BATCH =
    "ALTER TABLE provider_state RENAME TO provider_state_legacy_authority;"
    "CREATE TABLE provider_state ("
    "id TEXT NOT NULL CHECK (id = 'default'), configured INTEGER NOT NULL, provider TEXT NOT NULL, "
    "method TEXT NOT NULL, owner_account_id INTEGER NOT NULL "
    "CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0), credential_ref TEXT, "
    "oauth_auth_url TEXT, oauth_redirect_uri TEXT, oauth_scopes_json TEXT NOT NULL DEFAULT '[]', "
    "oauth_error TEXT, status TEXT NOT NULL, assistant_available INTEGER NOT NULL, state_revision INTEGER NOT NULL "
    "CHECK (typeof(state_revision) = 'integer' AND state_revision > 0), updated_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_id, id));"
    "INSERT OR IGNORE INTO provider_state_quarantine (source_key, legacy_id, owner_account_id, provider, method, "
    "credential_ref, status, source_updated_at, reason, quarantined_at) "
    "SELECT 'provider_state:' || COALESCE(id, '<null>') || ':' || "
    "COALESCE(CAST(owner_account_id AS TEXT), 'unowned'), COALESCE(id, '<null>'), owner_account_id, provider, "
    "method, credential_ref, status, updated_at, "
    "CASE WHEN owner_account_id IS NULL OR typeof(owner_account_id) <> 'integer' OR owner_account_id <= 0 "
    "THEN 'legacy_owner_missing' ELSE 'legacy_noncanonical_slot' END, "
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM provider_state_legacy_authority "
    "WHERE owner_account_id IS NULL OR typeof(owner_account_id) <> 'integer' OR owner_account_id <= 0 "
    "OR id IS NOT 'default';"
    "INSERT INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, "
    "oauth_auth_url, oauth_redirect_uri, oauth_scopes_json, oauth_error, status, assistant_available, "
    "state_revision, updated_at) "
    "SELECT id, configured, provider, method, owner_account_id, credential_ref, oauth_auth_url, "
    "oauth_redirect_uri, oauth_scopes_json, oauth_error, status, assistant_available, "
    "CASE WHEN typeof(state_revision) = 'integer' AND state_revision > 0 THEN state_revision ELSE 1 END, "
    "updated_at FROM provider_state_legacy_authority "
    "WHERE typeof(owner_account_id) = 'integer' AND owner_account_id > 0 AND id = 'default';"
    "DROP TABLE provider_state_legacy_authority";

std::vector<std::string> read_scopes(std::string_view text) {
    std::vector<std::string> scopes;
    for (const auto& item : parse_json_vec(text)) {
        if (!item.is_string()) return {};
        scopes.push_back(item.get<std::string>());
    }
    return scopes;
}

ProviderSetupState read_row(const storage::Statement& row) {
    ProviderSetupState state;
    state.configured = row.column_int64(0) == 1;
    state.provider = row.column_text(1);
    state.method = row.column_text(2);
    state.owner_account_id = row.column_optional_int64(3);
    state.credential_ref = row.column_optional_text(4);
    state.oauth_auth_url = row.column_optional_text(5);
    state.oauth_redirect_uri = row.column_optional_text(6);
    state.oauth_scopes = read_scopes(row.column_text(7));
    state.oauth_error = row.column_optional_text(8);
    state.status = row.column_text(9);
    state.assistant_available = row.column_int64(10) == 1;
    state.state_revision = row.column_int64(11);
    state.updated_at = row.column_text(12);
    return state;
}

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

void to_json(json::Ordered& out, const ProviderSetupState& v) {
    out = json::Ordered::object();
    out["configured"] = v.configured;
    out["provider"] = v.provider;
    out["method"] = v.method;
    out["ownerAccountId"] = json::or_null(v.owner_account_id);
    out["credentialRef"] = json::or_null(v.credential_ref);
    out["oauthAuthUrl"] = json::or_null(v.oauth_auth_url);
    out["oauthRedirectUri"] = json::or_null(v.oauth_redirect_uri);
    out["oauthScopes"] = v.oauth_scopes;
    out["oauthError"] = json::or_null(v.oauth_error);
    out["oauthListenerReady"] = v.oauth_listener_ready;
    out["oauthExpiresAtEpochMs"] = json::or_null(v.oauth_expires_at_epoch_ms);
    out["status"] = v.status;
    out["assistantAvailable"] = v.assistant_available;
    out["stateRevision"] = v.state_revision;
    out["updatedAt"] = v.updated_at;
}

ProviderSetupState default_provider_state() {
    ProviderSetupState state;
    state.status = PROVIDER_NOT_CONFIGURED;
    state.updated_at = now_rfc3339();
    return state;
}

ProviderSetupState default_provider_state_for_account(std::int64_t account_id) {
    ProviderSetupState state = default_provider_state();
    state.owner_account_id = account_id;
    return state;
}

Result<ProviderSetupState> load_provider_state(storage::Connection& db) {
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return default_provider_state();
    return load_provider_state_for_account(db, authority->account_id);
}

Result<ProviderSetupState> load_provider_state_for_account(storage::Connection& db, std::int64_t account_id) {
    if (account_id <= 0) return fail(std::string(OWNER_NOT_POSITIVE));
    auto row = TRY(db.query_one(SELECT_STATE, read_row, account_id));
    if (!row) return default_provider_state_for_account(account_id);
    return std::move(*row);
}

Result<void> upsert_provider_state(storage::Connection& db, const ProviderSetupState& state) {
    if (!state.owner_account_id || *state.owner_account_id <= 0) return fail(std::string(OWNER_REQUIRED));
    const std::string scopes = json::Value(state.oauth_scopes).dump();
    const std::int64_t revision = state.state_revision < 1 ? 1 : state.state_revision;
    return db.execute(UPSERT_STATE, state.configured, state.provider, state.method, *state.owner_account_id,
                      state.credential_ref, state.oauth_auth_url, state.oauth_redirect_uri, scopes, state.oauth_error,
                      state.status, state.assistant_available, revision, state.updated_at);
}

Result<std::int64_t> next_provider_state_revision(std::int64_t revision) {
    if (revision < 0 || revision == std::numeric_limits<std::int64_t>::max())
        return fail(std::string(REVISION_EXHAUSTED));
    return revision + 1;
}

Result<void> migrate_provider_state_account_authority(storage::Connection& db) {
    TRY(db.exec(CREATE_QUARANTINE));

    struct Column {
        std::string name;
        std::int64_t notnull;
        std::int64_t pk;
    };
    const auto columns = TRY(db.query_all("PRAGMA table_info(provider_state)", [](const storage::Statement& row) {
        return Column{row.column_text(1), row.column_int64(3), row.column_int64(5)};
    }));
    bool owner_ok = false;
    bool id_ok = false;
    for (const Column& column : columns) {
        if (column.name == "owner_account_id") owner_ok = column.notnull == 1 && column.pk == 1;
        if (column.name == "id") id_ok = column.notnull == 1 && column.pk == 2;
    }
    if (owner_ok && id_ok) return {};

    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin provider authority migration: " + transaction.error());
    if (auto batch = db.exec(MIGRATION_BATCH); !batch) {
        (void)transaction->rollback();
        return fail("Unable to migrate provider state authority: " + batch.error());
    }
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit provider authority migration: " + committed.error());
    return {};
}

std::string provider_slug(std::string_view provider) {
    std::string out;
    out.reserve(provider.size());
    for (std::size_t i = 0; i < provider.size();) {
        const auto c = static_cast<unsigned char>(provider[i]);
        if (c < 0x80) {
            out.push_back(is_ascii_alnum(c) ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '-');
            ++i;
            continue;
        }
        // One character, one dash: skip the continuation bytes of a
        // multi-byte sequence (a stray one counts as a character of its own).
        out.push_back('-');
        ++i;
        if (c >= 0xC0)
            while (i < provider.size() && (static_cast<unsigned char>(provider[i]) & 0xC0) == 0x80) ++i;
    }
    const std::size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

std::string provider_credential_prefix(std::int64_t owner, std::string_view provider) {
    return "account:" + std::to_string(owner) + ":provider:" + provider_slug(provider) + ":";
}

std::string provider_credential_id(std::string_view provider, std::int64_t account_id) {
    return provider_credential_prefix(account_id, provider) + "secret-" + crypto::Uuid::random_v4().compact();
}

bool provider_credential_ref_is_account_bound(const ProviderSetupState& state, std::string_view reference) {
    if (!state.owner_account_id || *state.owner_account_id <= 0) return false;
    return reference.starts_with(provider_credential_prefix(*state.owner_account_id, state.provider));
}

bool is_xai_provider(std::string_view provider) {
    const std::string lowered = unicode::ascii_lower(provider);
    const std::string domain = oauth::xai_trusted_domain();
    return lowered.find("grok") != std::string::npos || lowered.find("xai") != std::string::npos ||
           (!domain.empty() && lowered.find(domain) != std::string::npos);
}

bool is_native_talix_runtime(std::string_view runtime) {
    std::string name = unicode::ascii_lower(unicode::trim_whitespace(runtime));
    for (char& c : name)
        if (c == ' ' || c == '-') c = '_';
    return name == "talix" || name == "native" || name == "talix_native" || name == "builtin_talix";
}

}  // namespace talix::providers
