#include "user_profiles/commands/profile_commands.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "accounts/account_session_secret.h"
#include "app_wipe/keyring_entries.h"
#include "app_wipe/wipe.h"
#include "base/failpoint.h"
#include "base/files.h"
#include "common/ids.h"
#include "crypto/uuid.h"
#include "keyring/credential_store.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/retry_worker.h"
#include "storage/sqlite.h"
#include "user_profiles/commands/profile_removal.h"
#include "user_profiles/registry.h"
#include "workspace/database.h"

namespace talix::user_profiles::commands {
namespace {

namespace fs = std::filesystem;

Error profile_os_failure(std::string_view prefix, const std::error_code& ec) {
    return fail(std::string(prefix) + files::describe_os_error(ec.value()));
}

Result<ProfileRegistry> registry_or_bootstrap(const fs::path& install_root) {
    std::optional<ProfileRegistry> stored = TRY(read_registry(install_root));
    if (stored) return std::move(*stored);
    return bootstrap_registry(install_root, now_rfc3339());
}

json::Ordered switch_reply(const std::string& id) {
    json::Ordered out = json::Ordered::object();
    out["profileId"] = id;
    out["restartRequired"] = true;
    return out;
}

// The keyring entries of a profile that is about to go: its session and
// everything its workspace database names, less what the profiles that stay
// still need. Read before the folder goes, since the database is the only
// record of them.
app_wipe::WorkspaceKeyringEntries profile_keyring_entries(const fs::path& install_root, const fs::path& folder,
                                                         const std::string& id,
                                                         const std::vector<UserProfile>& remaining,
                                                         std::map<std::int64_t, std::string> account_labels) {
    app_wipe::WorkspaceKeyringOwner owner{.root = folder,
                                          .profile_id = id,
                                          .last_local_user = false,
                                          .others = app_wipe::other_local_users(install_root, remaining, id, folder),
                                          .others_unknown = false,
                                          .account_labels = std::move(account_labels)};
    const fs::path database = folder / "system" / "talix.db";
    std::error_code ec;
    if (fs::is_regular_file(database, ec)) {
        auto db = storage::Connection::open(database.string(), {.mode = storage::OpenMode::ReadOnly});
        if (db) return app_wipe::sort_workspace_keyring_entries(*db, owner);
    }
    auto none = storage::Connection::open(":memory:");
    if (!none) return {.owned = {{"TALIX_OS_ACCOUNT_SESSION", accounts::session::account_session_credential_id_for(id)}}, .kept = {}};
    return app_wipe::sort_workspace_keyring_entries(*none, owner);
}

bool database_exists(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / "system" / "talix.db", ec) && !ec;
}

Result<void> require_enabled(const ProfileCommands& commands) {
    if (!commands.bindings().commands_enabled()) return fail(std::string(COMMANDS_DISABLED));
    return {};
}

Result<json::Ordered> list_user_profiles(const ProfileCommands& commands) {
    return list_profiles_at(TRY(commands.bindings().install_root()));
}

Result<json::Ordered> add_user_profile(const ProfileCommands& commands) {
    TRY(require_enabled(commands));
    return add_profile_at(TRY(commands.bindings().install_root()));
}

Result<json::Ordered> switch_user_profile(const std::string& profile_id, const ProfileCommands& commands) {
    TRY(require_enabled(commands));
    return switch_profile_at(TRY(commands.bindings().install_root()), profile_id);
}

Result<json::Ordered> remove_user_profile(const RemoveUserProfileInput& input, const ProfileCommands& commands) {
    TRY(require_enabled(commands));
    std::optional<fs::path> running_root;
    if (commands.bindings().running_workspace_root) {
        if (auto root = commands.bindings().running_workspace_root()) running_root = std::move(*root);
    }
    return remove_profile_at(TRY(commands.bindings().install_root()), input, commands.bindings().running_profile_id(),
                             running_root);
}

}  // namespace

const dispatcher::RecordTable& record_table(const RemoveUserProfileInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&RemoveUserProfileInput::profile_id>("profileId", Presence::required),
        field<&RemoveUserProfileInput::confirm>("confirm", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RemoveUserProfileInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, RemoveUserProfileInput& out) {
    out = dispatcher::read_or_throw<RemoveUserProfileInput>(value);
}

Result<json::Ordered> list_profiles_at(const fs::path& install_root) {
    ProfileRegistry registry;
    {
        auto guard = TRY(registry_lock().lock(REGISTRY_LOCK_POISONED));
        registry = TRY(registry_or_bootstrap(install_root));
    }
    // A user whose removal is not finished is no user to open: its row says
    // what is left. A removal that failed after the registry was written
    // left no registry row, so it gets one of its own after the others.
    std::vector<RemovalInProgress> removals = removals_in_progress(install_root);
    auto removal_of = [&](const std::string& id) -> const RemovalInProgress* {
        for (const RemovalInProgress& one : removals)
            if (one.profile_id == id) return &one;
        return nullptr;
    };
    auto removal_json = [](const RemovalInProgress& removal) {
        json::Ordered out = json::Ordered::object();
        out["filesLeft"] = removal.files_left;
        out["waitingForKeyring"] = removal.waiting_for_keyring;
        return out;
    };
    json::Ordered rows = json::Ordered::array();
    for (const UserProfile& profile : registry.profiles) {
        json::Ordered row = json::Ordered::object();
        row["id"] = profile.id;
        row["accountRef"] = json::or_null(profile.account_ref);
        row["accountId"] = json::or_null(profile.account_id);
        row["label"] = json::or_null(profile.label);
        row["claimed"] = profile.account_ref.has_value();
        row["isActive"] = profile.id == registry.active_profile_id;
        row["createdAt"] = profile.created_at;
        row["lastActiveAt"] = profile.last_active_at;
        if (const RemovalInProgress* removal = removal_of(profile.id)) row["removal"] = removal_json(*removal);
        rows.push_back(std::move(row));
    }
    for (const RemovalInProgress& removal : removals) {
        const bool listed = std::any_of(registry.profiles.begin(), registry.profiles.end(),
                                        [&](const UserProfile& p) { return p.id == removal.profile_id; });
        if (listed) continue;
        json::Ordered row = json::Ordered::object();
        row["id"] = removal.profile_id;
        row["accountRef"] = nullptr;
        row["accountId"] = nullptr;
        row["label"] = json::or_null(removal.label);
        row["claimed"] = false;
        row["isActive"] = false;
        row["createdAt"] = nullptr;
        row["lastActiveAt"] = nullptr;
        row["removal"] = removal_json(removal);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<json::Ordered> add_profile_at(const fs::path& install_root) {
    auto guard = TRY(registry_lock().lock(REGISTRY_LOCK_POISONED));
    ProfileRegistry registry = TRY(registry_or_bootstrap(install_root));
    // A profile added earlier and never opened nor claimed is offered again
    // instead of piling up empty ones.
    for (const UserProfile& profile : registry.profiles) {
        if (profile.account_ref || profile.id == DEFAULT_PROFILE_ID) continue;
        const fs::path folder = profile_dir(install_root, profile.id);
        if (database_exists(folder)) continue;
        registry.active_profile_id = profile.id;
        if (std::error_code ec = make_private_folders(install_root, folder))
            return profile_os_failure("Unable to create the new user workspace: ", ec);
        TRY(write_registry(install_root, registry));
        return switch_reply(profile.id);
    }
    const std::string id = "user-" + crypto::Uuid::random_v4().compact().substr(0, 16);
    TRY(validate_profile_id(id));
    if (std::error_code ec = make_private_folders(install_root, profile_dir(install_root, id)))
        return profile_os_failure("Unable to create the new user workspace: ", ec);
    registry.profiles.push_back(new_profile(id, now_rfc3339()));
    registry.active_profile_id = id;
    TRY(write_registry(install_root, registry));
    return switch_reply(id);
}

Result<json::Ordered> switch_profile_at(const fs::path& install_root, const std::string& profile_id) {
    TRY(validate_profile_id(profile_id));
    auto guard = TRY(registry_lock().lock(REGISTRY_LOCK_POISONED));
    std::optional<ProfileRegistry> registry = TRY(read_registry(install_root));
    if (!registry) return fail(std::string(NO_PROFILES));
    // What is left of a removal that could not be finished is never opened
    // as if it were the whole user, listed or not: the sentence says how it
    // ends.
    if (removal_pending(install_root, profile_id)) return fail(std::string(REMOVAL_UNFINISHED));
    bool listed = false;
    for (const UserProfile& profile : registry->profiles) listed = listed || profile.id == profile_id;
    if (!listed) return fail(std::string(PROFILE_NOT_HERE));
    if (std::error_code ec = make_private_folders(install_root, profile_dir(install_root, profile_id)))
        return profile_os_failure("Unable to open the user workspace: ", ec);
    registry->active_profile_id = profile_id;
    TRY(write_registry(install_root, *registry));
    return switch_reply(profile_id);
}

Result<json::Ordered> remove_profile_at(const fs::path& install_root, const RemoveUserProfileInput& input,
                                        const std::optional<std::string>& running_profile_id,
                                        const std::optional<fs::path>& running_root) {
    if (input.confirm != "REMOVE") return fail(std::string(TYPE_REMOVE));
    TRY(validate_profile_id(input.profile_id));
    PendingRemoval removal;
    bool is_folder = false;
    {
        // The registry lock is a leaf: the session's sign-out below, which
        // reaches other subsystems, runs after it is released.
        auto guard = TRY(registry_lock().lock(REGISTRY_LOCK_POISONED));
        std::optional<ProfileRegistry> registry = TRY(read_registry(install_root));
        if (!registry) return fail(std::string(NO_PROFILES));
        if (input.profile_id == registry->active_profile_id) return fail(std::string(REMOVE_ACTIVE));
        // The process still runs on the profile it opened at start-up, even
        // after a switch: deleting its folder would delete the live database.
        if (running_profile_id && *running_profile_id == input.profile_id) return fail(std::string(REMOVE_ACTIVE));
        if (registry->profiles.size() <= 1) return fail(std::string(ONLY_PROFILE));
        auto found = registry->profiles.end();
        for (auto it = registry->profiles.begin(); it != registry->profiles.end(); ++it)
            if (it->id == input.profile_id) found = it;
        if (found == registry->profiles.end()) return fail(std::string(PROFILE_NOT_HERE));
        removal.profile_id = found->id;
        removal.label = found->label;
        // The removed user's own label names its account in the receipt.
        std::map<std::int64_t, std::string> labels = app_wipe::account_labels(registry->profiles);
        registry->profiles.erase(found);

        const fs::path folder = profile_dir(install_root, input.profile_id);
        const fs::path holding = removal_holding_folder(install_root, input.profile_id);
        std::error_code ec;
        is_folder = fs::is_directory(fs::symlink_status(folder, ec));
        // Read before the folder goes, since its database is the only record
        // of them; written down with the rest before anything changes, so a
        // stop at any step below is finished by the next start.
        removal.entries =
            profile_keyring_entries(install_root, folder, input.profile_id, registry->profiles, std::move(labels));
        TRY(write_removal_record(install_root, removal));
        TALIX_FAILPOINT("user_profiles.remove_recorded");
        // One rename takes the whole folder out of the profile's place: a
        // stop never leaves a listed profile holding part of its files.
        if (is_folder) {
            fs::remove_all(holding, ec);
            if (!ec) fs::rename(folder, holding, ec);
            if (ec) {
                std::error_code ignored;
                fs::remove(removal_record_path(install_root, input.profile_id), ignored);
                return profile_os_failure("Unable to remove the user workspace: ", ec);
            }
        }
        TALIX_FAILPOINT("user_profiles.remove_folder_moved");
        if (auto written = write_registry(install_root, *registry); !written) {
            // Nothing is gone yet: the folder goes back where it was.
            std::error_code back;
            if (is_folder) fs::rename(holding, folder, back);
            if (!back) {
                std::error_code ignored;
                fs::remove(removal_record_path(install_root, input.profile_id), ignored);
            }
            return fail(written.error());
        }
        TALIX_FAILPOINT("user_profiles.remove_unlisted");
        fs::remove_all(holding, ec);
        // The user is off the list; what is left of its folder and its keys
        // go at the next start, which finds the record.
        if (ec)
            return fail("Unable to remove the user workspace: " + files::describe_os_error(ec.value()) +
                        " TALIX OS finishes the removal when it next starts.");
        TALIX_FAILPOINT("user_profiles.remove_folder_deleted");
    }

    RemovalKeys keys;
    {
        const std::lock_guard serial(removal_keys_mutex());
        keys = remove_profile_keys(removal, running_root);
        TALIX_FAILPOINT("user_profiles.remove_keys_deleted");
        if (keys.waiting_for_keyring) {
            // The record stays, marked, and the sign-out and the deletions
            // happen once the keyring opens, by the scheduler's tick or the
            // next start, whichever comes first.
            removal.waiting_for_keyring = true;
            (void)write_removal_record(install_root, removal);
            finish_when_keyring_opens(install_root, running_profile_id, running_root);
        } else {
            std::error_code ignored;
            fs::remove(removal_record_path(install_root, input.profile_id), ignored);
        }
    }

    json::Ordered out = json::Ordered::object();
    out["receiptId"] = "receipt.remove-user." + crypto::Uuid::random_v4().compact();
    out["profileId"] = removal.profile_id;
    out["label"] = json::or_null(removal.label);
    out["directoryRemoved"] = is_folder;
    out["removedAt"] = now_rfc3339();
    out["credentialEntriesDeleted"] = keys.deletion.deleted;
    json::Ordered failed = json::Ordered::array();
    for (const std::string& sentence : keys.deletion.failed) failed.push_back(sentence);
    out["credentialEntriesFailed"] = std::move(failed);
    out["credentialEntriesKept"] = app_wipe::kept_entries_json(keys.kept);
    out["sessionSignOut"] = keys.session_sign_out;
    return out;
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::state;
    dispatcher::CommandTable table;
    // The list reads (and on first use creates) the registry on disk; the
    // changes keep their order on the profiles lane, all but a removal,
    // whose keyring half can wait for a person: the registry lock orders
    // its change of the list against the others.
    table.push_back(command<&list_user_profiles>("list_user_profiles", on_blocking_pool,
                                                 state<ProfileCommands>("profileCommands")));
    table.push_back(command<&add_user_profile>("add_user_profile", on_lane(dispatcher::lanes::PROFILES),
                                               state<ProfileCommands>("profileCommands")));
    table.push_back(command<&switch_user_profile>("switch_user_profile", on_lane(dispatcher::lanes::PROFILES),
                                                  arg<std::string>("profileId"),
                                                  state<ProfileCommands>("profileCommands")));
    table.push_back(command<&remove_user_profile>("remove_user_profile", on_lane(dispatcher::lanes::PROFILE_REMOVAL),
                                                  arg<RemoveUserProfileInput>("input"),
                                                  state<ProfileCommands>("profileCommands")));
    return table;
}

}  // namespace talix::user_profiles::commands
