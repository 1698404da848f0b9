#include "accounts/account_authority.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "common/account_ref.h"
#include "runtime_agents/account_change.h"
#include "storage/sqlite.h"

namespace talix::accounts::ref {

namespace {
constexpr std::string_view PREFIX = "account.";
}

Result<std::int64_t> validate_account_ref(std::string_view reference) { return common::validate_account_ref(reference); }

Result<std::string> canonical_account_ref(std::int64_t account_id) {
    if (account_id <= 0) return fail(std::string(ACCOUNT_ID_NOT_POSITIVE));
    return fmt::format("{}{}", PREFIX, account_id);
}

}  // namespace talix::accounts::ref

namespace talix::accounts::authority {

namespace {

constexpr std::int64_t MAX_REVISION = std::numeric_limits<std::int64_t>::max();

// The two fields of the account state row the authority depends on.
struct SignInState {
    bool signed_in = false;
    std::optional<std::int64_t> account_id;
};

struct DurableRow {
    std::optional<std::string> active_account_ref;
    std::int64_t authority_revision = 0;
    std::string transition_state;
};

// UTC now with whole seconds and "Z", the form every write of the row uses.
std::string now_utc_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, size);
}

std::string expected_ref(std::int64_t account_id) { return fmt::format("account.{}", account_id); }

// The account state row as the account state loader selects it (same
// statement, so the same database errors); no row means signed out. Only
// `signed_in` = 1 counts as signed in.
Result<SignInState> load_sign_in_state(storage::Connection& database) {
    // Kept prepared: every account-bound operation asks this several times.
    auto row = TRY(database.query_one_cached(
        "SELECT status, account_id, email, display_name, session_credential_id, message, signed_in, updated_at "
        "FROM account_state WHERE id = 'default'",
        [](const storage::Statement& r) {
            return SignInState{r.column_int64(6) == 1, r.column_optional_int64(1)};
        }));
    return row.value_or(SignInState{});
}

// The durable row "default", or none when it does not exist; database
// errors are SQLite's text.
Result<std::optional<DurableRow>> read_durable_row(storage::Connection& database) {
    return database.query_one_cached(
        "SELECT active_account_ref, authority_revision, transition_state FROM ondova_account_authority "
        "WHERE id = 'default'",
        [](const storage::Statement& r) {
            return DurableRow{r.column_optional_text(0), r.column_int64(1), r.column_text(2)};
        });
}

Result<std::optional<std::int64_t>> read_durable_revision(storage::Connection& database) {
    return database.query_one_cached("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'",
                                     [](const storage::Statement& r) { return r.column_int64(0); });
}

// The durable row for the authority checks: missing is "record missing",
// any database error carries the repair-required prefix.
Result<DurableRow> require_durable_row(storage::Connection& database) {
    auto row = read_durable_row(database);
    if (!row) return fail(fmt::format("{}{}", REPAIR_REQUIRED_PREFIX, row.error()));
    if (!*row) return fail(std::string(DURABLE_RECORD_MISSING));
    return std::move(**row);
}

// The account state's two fields and the durable row read by one statement,
// so from one snapshot of the database: two statements outside a
// transaction could see a sign-in committed between them (the state signed
// in, the durable row still signed out) and call a consistent workspace
// damaged. Fails when either table cannot be read.
struct Snapshot {
    SignInState state;
    std::optional<DurableRow> durable;
};

Result<Snapshot> read_snapshot(storage::Connection& database) {
    auto row = TRY(database.query_one_cached(
        "SELECT s.signed_in, s.account_id, d.id IS NOT NULL, d.active_account_ref, d.authority_revision, "
        "d.transition_state FROM (SELECT 1) AS one "
        "LEFT JOIN account_state AS s ON s.id = 'default' "
        "LEFT JOIN ondova_account_authority AS d ON d.id = 'default'",
        [](const storage::Statement& r) {
            Snapshot snapshot;
            snapshot.state = SignInState{r.column_optional_int64(0).value_or(0) == 1, r.column_optional_int64(1)};
            if (r.column_int64(2) == 1)
                snapshot.durable = DurableRow{r.column_optional_text(3), r.column_int64(4), r.column_text(5)};
            return snapshot;
        }));
    return row.value_or(Snapshot{});
}

// The authority when the durable row matches a signed-in account `id`.
Result<ActiveAccountAuthority> match_signed_in(const DurableRow& row, std::int64_t id) {
    const std::string reference = expected_ref(id);
    if (row.active_account_ref && *row.active_account_ref == reference && row.transition_state == "active")
        return ActiveAccountAuthority{reference, id, row.authority_revision};
    return fail(std::string(STATE_DISAGREES));
}

Result<bool> table_exists(storage::Connection& database, std::string_view name) {
    auto found = TRY(database.query_one_cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                               [](const storage::Statement&) { return true; }, name));
    return found.has_value();
}

}  // namespace

// Never destroyed: a detached session-cleanup pass may still take it while
// the process exits.
PoisonableMutex& transition_lock() {
    static auto* lock = new PoisonableMutex;
    return *lock;
}

Result<PoisonableMutex::Guard> transition() { return transition_lock().lock(TRANSITION_POISONED); }

Result<std::optional<ActiveAccountAuthority>> current(storage::Connection& database) {
    // When the one statement fails, the two reads one by one give the error
    // text of whichever table is unreadable.
    auto snapshot = read_snapshot(database);
    if (!snapshot) {
        TRY(load_sign_in_state(database));
        TRY(require_durable_row(database));
        return fail(fmt::format("{}{}", REPAIR_REQUIRED_PREFIX, snapshot.error()));
    }
    const SignInState& state = snapshot->state;
    if (state.signed_in && (!state.account_id || *state.account_id <= 0)) return fail(std::string(NO_DURABLE_ID));
    if (!snapshot->durable) return fail(std::string(DURABLE_RECORD_MISSING));
    const DurableRow& row = *snapshot->durable;
    if (!state.signed_in) {
        if (!row.active_account_ref && row.transition_state == "signed_out")
            return std::optional<ActiveAccountAuthority>();
        return fail(std::string(STATE_DISAGREES));
    }
    return std::optional<ActiveAccountAuthority>(TRY(match_signed_in(row, *state.account_id)));
}

Result<ActiveAccountAuthority> active(storage::Connection& database) {
    auto authority = TRY(current(database));
    if (!authority) return fail(std::string(NO_ACTIVE_ACCOUNT));
    return std::move(*authority);
}

Result<ActiveAccountAuthority> active_read_only(storage::Connection& database) {
    if (auto snapshot = read_snapshot(database)) {
        if (!snapshot->state.signed_in) return fail(std::string(NO_ACTIVE_ACCOUNT));
        const std::optional<std::int64_t> id = snapshot->state.account_id;
        if (!id || *id <= 0) return fail(std::string(NO_DURABLE_ID));
        if (!snapshot->durable) return fail(std::string(DURABLE_RECORD_MISSING));
        return match_signed_in(*snapshot->durable, *id);
    }
    // A workspace whose durable table is not made yet: signed out is told
    // without asking that table.
    struct Row {
        std::optional<std::int64_t> account_id;
        std::int64_t signed_in;
    };
    auto row = database.query_one("SELECT account_id, signed_in FROM account_state WHERE id = 'default'",
                                  [](const storage::Statement& r) {
                                      return Row{r.column_optional_int64(0), r.column_int64(1)};
                                  });
    if (!row) return fail(fmt::format("{}{}", REPAIR_REQUIRED_PREFIX, row.error()));
    if (!*row || (*row)->signed_in != 1) return fail(std::string(NO_ACTIVE_ACCOUNT));
    const std::optional<std::int64_t> id = (*row)->account_id;
    if (!id || *id <= 0) return fail(std::string(NO_DURABLE_ID));
    const DurableRow durable = TRY(require_durable_row(database));
    return match_signed_in(durable, *id);
}

Result<void> assert_unchanged(storage::Connection& database, const ActiveAccountAuthority& captured) {
    auto authority = TRY(current(database));
    if (!authority) return fail(std::string(NO_ACTIVE_ACCOUNT));
    if (*authority != captured) return fail(std::string(AUTHORITY_CHANGED));
    return {};
}

Result<void> require_account_ref(const ActiveAccountAuthority& authority, std::string_view reference) {
    TRY(accounts::ref::validate_account_ref(reference));
    if (reference != authority.owner_account_ref) return fail(std::string(OTHER_ACCOUNT));
    return {};
}

Result<std::int64_t> synchronize_with_account_state(storage::Connection& database) {
    const SignInState state = TRY(load_sign_in_state(database));
    std::optional<std::string> desired;
    if (state.signed_in) {
        if (!state.account_id || *state.account_id <= 0) return fail(std::string(NO_DURABLE_ID));
        desired = expected_ref(*state.account_id);
    }

    const std::optional<DurableRow> row = TRY(read_durable_row(database));
    const std::optional<std::string> previous = row ? row->active_account_ref : std::nullopt;
    const std::int64_t old_revision = row ? row->authority_revision : 0;

    const bool changed = previous != desired;
    std::int64_t revision = old_revision;
    if (changed && revision < MAX_REVISION) ++revision;
    if (revision < 1) revision = 1;

    const std::string now = now_utc_seconds();
    if (changed) {
        const bool has_remote_turns = TRY(table_exists(database, "velmarr_remote_turns"));
        if (previous) {
            runtime_agents::cancel_for_account_change(database, *previous);
            if (has_remote_turns) {
                TRY(database.execute(
                    "UPDATE velmarr_remote_turns SET state = 'voided_by_revocation', terminal_at = ?1, "
                    "updated_at = ?1, error_summary = ?2 WHERE owner_account_ref = ?3 AND state = 'queued'",
                    now, VOIDED_TURN_SUMMARY, *previous));
            }
        }
    }

    TRY(database.execute(
        "INSERT INTO ondova_account_authority (id, active_account_ref, authority_revision, transition_state, "
        "updated_at) VALUES ('default', ?1, ?2, ?3, ?4) ON CONFLICT (id) DO UPDATE SET "
        "active_account_ref = excluded.active_account_ref, authority_revision = excluded.authority_revision, "
        "transition_state = excluded.transition_state, updated_at = excluded.updated_at",
        desired, revision, std::string_view(desired ? "active" : "signed_out"), now));
    return revision;
}

Result<std::int64_t> advance_revision(storage::Connection& database) {
    const std::optional<std::int64_t> revision = TRY(read_durable_revision(database));
    if (!revision) return fail(std::string(DURABLE_RECORD_MISSING));
    if (*revision == MAX_REVISION) return fail(std::string(REVISION_EXHAUSTED));
    // Only where the revision is still the one read: a writer that moved it
    // in between wins, and this caller is told to retry.
    TRY(database.execute(
        "UPDATE ondova_account_authority SET authority_revision = ?1, updated_at = ?2 "
        "WHERE id = 'default' AND authority_revision = ?3",
        *revision + 1, now_utc_seconds(), *revision));
    if (database.changes() != 1) return fail(std::string(AUTHORITY_CHANGED));
    return *revision + 1;
}

Result<AccountAuthorityLease> capture_account_authority_lease(storage::Connection& database) {
    std::optional<ActiveAccountAuthority> authority = TRY(current(database));
    const std::optional<std::int64_t> revision = TRY(read_durable_revision(database));
    if (!revision) return fail(std::string(DURABLE_RECORD_MISSING));
    if (authority && authority->authority_revision != *revision)
        return fail(std::string(REVISION_CHANGED_DURING_CAPTURE));
    return AccountAuthorityLease{std::move(authority), *revision};
}

Result<void> assert_account_authority_lease(storage::Connection& database, const AccountAuthorityLease& lease) {
    const AccountAuthorityLease now = TRY(capture_account_authority_lease(database));
    if (now != lease) return fail(std::string(AUTHORITY_CHANGED));
    return {};
}

}  // namespace talix::accounts::authority
