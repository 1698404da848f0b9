// save_project: checks the input under the account-authority transition lock,
// writes the row and its receipt in one immediate transaction, re-asserts the
// authority and answers the reloaded state.
#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "workspace/projects.h"
#include "workspace/snapshots.h"
#include "workspace/commands/workspace_commands.h"
#include "ondova/identity.h"
#include "ondova/ledger/records.h"
#include "ondova/projects_bridge.h"
#include "storage/sqlite.h"

namespace talix::workspace::commands {

namespace {

constexpr std::size_t MAX_NAME_CHARACTERS = 200;
constexpr std::size_t MAX_GOAL_CHARACTERS = 1000;

// The stored revision of the account's own row plus one (saturating), and 1
// for a new project or a row this account does not own.
Result<std::int64_t> next_revision(storage::Connection& db, const std::string& id, const std::string& owner) {
    const std::optional<std::int64_t> stored = TRY(db.query_one(
        "SELECT revision FROM projects WHERE id = ?1 AND owner_account_ref = ?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, id, owner));
    if (!stored) return 1;
    const std::int64_t next = *stored == std::numeric_limits<std::int64_t>::max() ? *stored : *stored + 1;
    return next < 2 ? 1 : next;
}

}  // namespace

Result<AppState> save_project(const ProjectInput& input) {
    std::filesystem::path root;
    storage::Connection db = TRY(prepare_workspace(root));

    const auto transition = TRY(accounts::authority::transition());
    const std::optional<accounts::authority::ActiveAccountAuthority> authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    // The phone link publishes every project of this installation under its
    // id; an id it cannot carry would stop every sync, so it is refused here.
    if (input.id && !ondova::ledger::is_contract_identifier(*input.id))
        return fail(std::string(ondova::projects_bridge::PROJECT_ID_NOT_CONTRACT));

    ondova::identity::OsOndovaSigningKeyStore key_store;
    const ondova::identity::OndovaInstallationIdentity identity =
        TRY(ondova::identity::ensure_ondova_installation_identity_with_store(db, key_store));

    const std::string name(unicode::trim_whitespace(input.name));
    if (name.empty()) return fail("Project name is required.");
    if (unicode::scalar_count(name) > MAX_NAME_CHARACTERS)
        return fail("Project name must be 200 characters or fewer.");
    const std::optional<std::string> goal = clean_optional(input.goal_md);
    if (goal && unicode::scalar_count(*goal) > MAX_GOAL_CHARACTERS)
        return fail("Project goal must be 1,000 characters or fewer.");

    ProjectProfile project;
    project.id = input.id ? *input.id : next_id("project");
    project.revision = TRY(next_revision(db, project.id, authority->owner_account_ref));
    project.status = clean_optional(input.status).value_or("registered");
    TRY(validate_project_status(project.status));

    project.updated_at = now_rfc3339();
    project.name = name;
    project.kind = std::string(unicode::trim_whitespace(input.kind));
    project.source_path = clean_optional(input.source_path);
    project.source_host = clean_optional(input.source_host);
    project.remote_path = clean_optional(input.remote_path);
    project.url = clean_optional(input.url);
    project.goal_md = goal;
    project.logo_ref = clean_optional(input.logo_ref);
    project.owner_account_ref = authority->owner_account_ref;
    project.origin_device_id = identity.device_id;
    project.source_device_id = identity.device_id;

    {
        storage::Transaction transaction = TRY(storage::Transaction::begin(db));
        TRY(upsert_project(db, project));
        TRY(insert_receipt(db, Receipt{.id = next_id("receipt"),
                                       .timestamp = project.updated_at,
                                       .action = "project.saved",
                                       .target = project.id,
                                       .result = "succeeded",
                                       .proof = "Account-scoped project revision " + std::to_string(project.revision) +
                                                " saved for continuity."}));
        TRY(transaction.commit());
    }

    TRY(accounts::authority::assert_unchanged(db, *authority));
    AppState state = TRY(load_state(db, root));
    TRY(write_snapshot_files(root, state));
    return state;
}

}  // namespace talix::workspace::commands
