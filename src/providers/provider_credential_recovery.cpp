#include "providers/provider_credential_recovery.h"

#include "providers/compatible_servers.h"

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "providers/oauth/oauth_store.h"
#include "providers/oauth/poll.h"
#include "providers/provider_cleanup.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::providers {
namespace {

constexpr std::string_view CREATE_ENTRIES =
    "CREATE TABLE IF NOT EXISTS provider_secret_entries ("
    "owner_account_id INTEGER NOT NULL CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0), "
    "credential_ref TEXT NOT NULL, "
    "provider TEXT NOT NULL, "
    "recorded_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_id, credential_ref))";

// The credential-id forms the staged clean-up can remove by themselves.
constexpr std::string_view API_KEY_FORM = ":secret-";
constexpr std::string_view TOKEN_FORM = ":oauth-token:";
constexpr std::string_view ATTEMPT_FORM = ":oauth-pending:";

struct InFlight {
    std::mutex mutex;
    std::multiset<std::string> refs;
};
InFlight& in_flight() {
    static InFlight registry;
    return registry;
}

bool save_in_flight(const std::string& ref) {
    InFlight& registry = in_flight();
    const std::lock_guard guard(registry.mutex);
    return registry.refs.contains(ref);
}

struct Row {
    std::string credential_ref;
    std::string provider;
};

// The setup the staged clean-up needs to remove one credential of `owner`.
ProviderSetupState setup_for(std::int64_t owner, const Row& row, const char* method, const char* status) {
    ProviderSetupState setup = default_provider_state_for_account(owner);
    setup.provider = row.provider;
    setup.method = method;
    setup.status = status;
    setup.credential_ref = row.credential_ref;
    return setup;
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
    for (std::string& line : from) to.push_back(std::move(line));
}

}  // namespace

Result<void> ensure_provider_secret_entries_table(storage::Connection& db) {
    if (auto made = db.exec(CREATE_ENTRIES); !made) return fail("Unable to create provider secret records: " + made.error());
    // The saved servers' keys are named by the servers' table, which the
    // sweep reads beside this one.
    if (auto made = ensure_compatible_servers_table(db); !made)
        return fail("Unable to create provider secret records: " + made.error());
    return {};
}

Result<void> record_provider_secret_entry(const std::filesystem::path& root, std::int64_t owner,
                                          std::string_view provider, std::string_view credential_ref) {
    return under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
        if (auto made = db.exec(CREATE_ENTRIES); !made)
            return fail("Unable to record provider secret: " + made.error());
        auto recorded = db.execute(
            "INSERT OR IGNORE INTO provider_secret_entries (owner_account_id, credential_ref, provider, recorded_at) "
            "VALUES (?1, ?2, ?3, ?4)",
            owner, credential_ref, provider, now_rfc3339());
        if (!recorded) return fail("Unable to record provider secret: " + recorded.error());
        return {};
    });
}

ProviderSaveInFlight::ProviderSaveInFlight(std::string credential_ref) : m_credential_ref(std::move(credential_ref)) {
    InFlight& registry = in_flight();
    const std::lock_guard guard(registry.mutex);
    registry.refs.insert(m_credential_ref);
}

ProviderSaveInFlight::~ProviderSaveInFlight() {
    InFlight& registry = in_flight();
    const std::lock_guard guard(registry.mutex);
    if (auto it = registry.refs.find(m_credential_ref); it != registry.refs.end()) registry.refs.erase(it);
}

std::vector<std::string> finish_pending_provider_cleanups(const std::filesystem::path& root,
                                                          const ProviderAuthorityLease& lease) {
    // Attempts first, as their cancel would have finished them.
    std::vector<std::string> warnings = oauth::resume_staged_oauth_attempt_cleanups(root, lease);

    const std::int64_t owner = lease.authority.account_id;
    const auto staged = under_transition_lock(root, [&](storage::Connection& db) {
        return db.query_all(
            "SELECT credential_ref, provider FROM provider_cleanup_status WHERE owner_account_id = ?1 AND "
            "status = 'pending' AND instr(credential_ref, ?2) = 0 ORDER BY updated_at, credential_ref",
            [](const storage::Statement& row) { return Row{row.column_text(0), row.column_text(1)}; }, owner,
            ATTEMPT_FORM);
    });
    if (!staged) {
        warnings.push_back("Unable to read staged provider cleanup: " + staged.error());
        return warnings;
    }

    // What the state still uses: its own credential and, while an attempt is
    // pending, the connection that a cancel would restore and the token the
    // attempt would bring. When the attempt cannot be read, no token is
    // known to be unused.
    const ProviderSetupState& state = lease.state;
    std::set<std::string> in_use;
    bool tokens_unknown = false;
    if (state.credential_ref) in_use.insert(*state.credential_ref);
    if (state.status == PROVIDER_OAUTH_PENDING && state.credential_ref) {
        auto pending = oauth::load_provider_oauth_pending(*state.credential_ref);
        if (pending) {
            if (pending->previous_credential_ref) in_use.insert(*pending->previous_credential_ref);
            in_use.insert(oauth::provider_oauth_token_id(owner, pending->provider, pending->state));
        } else {
            tokens_unknown = true;
        }
    }

    for (const Row& row : *staged) {
        if (in_use.contains(row.credential_ref) || save_in_flight(row.credential_ref)) continue;
        std::optional<ProviderSetupState> setup;
        if (row.credential_ref.find(API_KEY_FORM) != std::string::npos)
            setup = setup_for(owner, row, "api_key", PROVIDER_STORED_UNVERIFIED);
        else if (row.credential_ref.find(TOKEN_FORM) != std::string::npos && !tokens_unknown)
            setup = setup_for(owner, row, "oauth", PROVIDER_OAUTH_CONNECTED);
        // Any other form has no removal of its own here; its row stays.
        if (setup) append(warnings, cleanup_staged_provider_state(root, *setup));
    }
    return warnings;
}

std::vector<std::string> sweep_unnamed_provider_secrets(const std::filesystem::path& root,
                                                        const ProviderAuthorityLease& lease) {
    const std::int64_t owner = lease.authority.account_id;
    struct Found {
        std::vector<Row> unnamed;
    };
    const auto found = under_transition_lock(root, [&](storage::Connection& db) -> Result<Found> {
        if (auto made = db.exec(CREATE_ENTRIES); !made) return fail(made.error());
        TRY(ensure_compatible_servers_table(db));
        // Named by any provider row (of any owner, legacy rows included), a
        // saved OpenAI-compatible server, or a clean-up still pending: not
        // this sweep's to remove.
        auto rows = TRY(db.query_all(
            "SELECT e.credential_ref, e.provider FROM provider_secret_entries e WHERE e.owner_account_id = ?1 "
            "AND NOT EXISTS (SELECT 1 FROM provider_state s WHERE s.credential_ref = e.credential_ref) "
            "AND NOT EXISTS (SELECT 1 FROM provider_state_quarantine q WHERE q.credential_ref = e.credential_ref) "
            "AND NOT EXISTS (SELECT 1 FROM openai_compatible_servers v WHERE v.credential_ref = e.credential_ref) "
            "AND NOT EXISTS (SELECT 1 FROM provider_cleanup_status c WHERE c.owner_account_id = e.owner_account_id "
            "AND c.credential_ref = e.credential_ref AND c.status = 'pending') "
            "ORDER BY e.recorded_at, e.credential_ref",
            [](const storage::Statement& row) { return Row{row.column_text(0), row.column_text(1)}; }, owner));
        return Found{std::move(rows)};
    });
    if (!found) return {"Unable to read recorded provider secrets: " + found.error()};

    std::vector<std::string> warnings;
    for (const Row& row : found->unnamed) {
        if (save_in_flight(row.credential_ref)) continue;
        const ProviderSetupState setup = setup_for(owner, row, "api_key", PROVIDER_STORED_UNVERIFIED);
        std::vector<std::string> failed = cleanup_staged_provider_state(root, setup);
        if (!failed.empty()) {
            append(warnings, std::move(failed));
            continue;
        }
        auto forgotten = under_transition_lock(root, [&](storage::Connection& db) {
            return db.execute("DELETE FROM provider_secret_entries WHERE owner_account_id = ?1 AND credential_ref = ?2",
                              owner, row.credential_ref);
        });
        if (!forgotten) warnings.push_back("Unable to forget removed provider secret: " + forgotten.error());
    }
    return warnings;
}

std::vector<std::string> reconcile_provider_credentials(const std::filesystem::path& root) {
    const auto lease = under_transition_lock(root, [](storage::Connection& db) -> Result<std::optional<ProviderAuthorityLease>> {
        const auto current = TRY(accounts::authority::current(db));
        if (!current) return std::optional<ProviderAuthorityLease>();
        return std::optional<ProviderAuthorityLease>(TRY(capture_provider_authority(db)));
    });
    if (!lease) return {lease.error()};
    if (!*lease) return {};
    std::vector<std::string> warnings = finish_pending_provider_cleanups(root, **lease);
    append(warnings, sweep_unnamed_provider_secrets(root, **lease));
    return warnings;
}

}  // namespace talix::providers
