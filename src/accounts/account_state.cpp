#include "accounts/account_state.h"

#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::accounts {

void to_json(json::Ordered& out, const AccountState& state) {
    const auto optional = [](const auto& value) -> json::Ordered {
        if (!value) return nullptr;
        return *value;
    };
    out = json::Ordered::object();
    out["status"] = state.status;
    out["accountId"] = optional(state.account_id);
    out["email"] = optional(state.email);
    out["displayName"] = optional(state.display_name);
    out["accessSource"] = optional(state.access_source);
    out["sessionCredentialId"] = optional(state.session_credential_id);
    out["message"] = state.message;
    out["signedIn"] = state.signed_in;
    out["authorityRevision"] = state.authority_revision;
    out["updatedAt"] = state.updated_at;
}

AccountState default_account_state() {
    AccountState state;
    state.status = std::string(SIGNED_OUT_STATUS);
    state.message = std::string(SIGN_IN_REQUIRED_MESSAGE);
    state.updated_at = now_rfc3339();
    return state;
}

Result<AccountState> load_account_state(storage::Connection& database) {
    // Kept prepared: every account session check reads it.
    auto row = TRY(database.query_one_cached(
        "SELECT status, account_id, email, display_name, access_source, session_credential_id, message, signed_in, "
        "updated_at FROM account_state WHERE id = 'default'",
        [](const storage::Statement& r) {
            AccountState state;
            state.status = r.column_text(0);
            state.account_id = r.column_optional_int64(1);
            state.email = r.column_optional_text(2);
            state.display_name = r.column_optional_text(3);
            state.access_source = r.column_optional_text(4);
            state.session_credential_id = r.column_optional_text(5);
            state.message = r.column_text(6);
            state.signed_in = r.column_int64(7) == 1;
            state.updated_at = r.column_text(8);
            return state;
        }));
    AccountState state = row ? std::move(*row) : default_account_state();

    // The revision also for the default record; a workspace whose continuity
    // schema is not there yet has revision 0.
    const auto authority_table = TRY(database.query_one_cached(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ondova_account_authority'",
        [](const storage::Statement&) { return true; }));
    if (authority_table) {
        const auto revision =
            TRY(database.query_one_cached("SELECT authority_revision FROM ondova_account_authority WHERE id = "
                                          "'default'",
                                          [](const storage::Statement& r) { return r.column_int64(0); }));
        state.authority_revision = revision.value_or(0);
    }
    return state;
}

Result<void> upsert_account_state(storage::Connection& database, const AccountState& state) {
    return database.execute(
        "INSERT INTO account_state (id, status, account_id, email, display_name, access_source, "
        "session_credential_id, message, signed_in, updated_at) VALUES ('default', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT (id) DO UPDATE SET status = excluded.status, account_id = excluded.account_id, "
        "email = excluded.email, display_name = excluded.display_name, access_source = excluded.access_source, "
        "session_credential_id = excluded.session_credential_id, message = excluded.message, "
        "signed_in = excluded.signed_in, updated_at = excluded.updated_at",
        state.status, state.account_id, state.email, state.display_name, state.access_source,
        state.session_credential_id, state.message, std::int64_t{state.signed_in ? 1 : 0}, state.updated_at);
}

Result<bool> mark_account_reconnect_required(storage::Connection& database, std::int64_t account_id) {
    TRY(database.execute("UPDATE account_state SET status = ?1, message = ?2, updated_at = ?3 "
                         "WHERE id = 'default' AND signed_in = 1 AND account_id = ?4 AND status <> ?1",
                         RECONNECT_REQUIRED_STATUS, RECONNECT_REQUIRED_MESSAGE, now_rfc3339(), account_id));
    return database.changes() > 0;
}

Result<void> remove_local_account_placeholders(storage::Connection& database) {
    return database.execute(
        "DELETE FROM account_state WHERE signed_in = 1 "
        "AND (session_credential_id IS NULL OR session_credential_id = '')");
}

}  // namespace talix::accounts
