#include "user_profiles/commands/profile_removal.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "accounts/account_session_secret.h"
#include "app_wipe/wipe.h"
#include "base/files.h"
#include "base/json.h"
#include "base/waiting_steps.h"
#include "keyring/credential_store.h"
#include "keyring/stores.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/retry_worker.h"
#include "user_profiles/registry.h"
#include "workspace/database.h"

namespace talix::user_profiles::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view RECORD_PREFIX = ".removing-";
constexpr std::string_view RECORD_SUFFIX = ".json";
// A record names a few dozen entries; anything far larger is not ours.
constexpr std::size_t RECORD_MAX_BYTES = 1 << 20;

fs::path users_folder(const fs::path& install_root) { return install_root / "users"; }

json::Ordered locator_json(const app_wipe::CredentialLocator& locator) {
    json::Ordered one = json::Ordered::object();
    one["service"] = locator.first;
    one["user"] = locator.second;
    return one;
}

Result<PendingRemoval> read_removal_record(const fs::path& path) {
    const std::string text = TRY(files::read_file_trusted(path, RECORD_MAX_BYTES));
    const json::Value value = TRY(json::parse_strict(text));
    const auto bad = [] { return fail(std::string("the removal record is not one this program wrote")); };
    if (!value.is_object()) return bad();
    const auto text_of = [](const json::Value& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    PendingRemoval out;
    out.waiting_for_keyring = text_of(value, "waitingFor") == std::optional<std::string>("keyring");
    std::optional<std::string> id = text_of(value, "profileId");
    if (!id || !validate_profile_id(*id)) return bad();
    out.profile_id = std::move(*id);
    out.label = text_of(value, "label");
    for (const char* list : {"owned", "kept"}) {
        auto it = value.find(list);
        if (it == value.end() || !it->is_array()) return bad();
        for (const json::Value& item : *it) {
            if (!item.is_object()) return bad();
            std::optional<std::string> service = text_of(item, "service");
            std::optional<std::string> user = text_of(item, "user");
            if (!service || !user) return bad();
            // Only the program's own services: no record can make a start-up
            // delete another program's secret.
            if (!app_wipe::is_program_keyring_service(*service)) return bad();
            app_wipe::CredentialLocator locator{std::move(*service), std::move(*user)};
            if (std::string_view(list) == "owned") {
                out.entries.owned.push_back(std::move(locator));
            } else {
                std::optional<std::string> reason = text_of(item, "reason");
                if (!reason) return bad();
                // Records written before the words were kept name the key
                // by its kind alone.
                std::string words = text_of(item, "entry").value_or(app_wipe::keyring_entry_words(locator));
                out.entries.kept.push_back({std::move(locator), std::move(*reason), std::move(words)});
            }
        }
    }
    return out;
}

// The removed profile's session is signed out at the account service as a
// sign-out does it: queued in the running workspace (the removed one is
// gone) for the cleanup worker to revoke. "queued", "none" without a
// session, or the reason the session entry stays instead of being deleted.
struct SessionSignOut {
    std::string outcome;
    std::optional<std::string> kept_reason;
};

SessionSignOut sign_out_removed_session(const std::string& id, const std::optional<fs::path>& running_root) {
    const std::string user = accounts::session::account_session_credential_id_for(id);
    // The receipt shows the reason to a person: what went wrong in words,
    // not the keyring's or the database's own text.
    auto keep = [](std::string_view why) {
        return SessionSignOut{"not_queued", "It could not be queued for sign-out at the account service (" +
                                                std::string(why) + "), so it stays for a later sign-out."};
    };
    constexpr std::string_view UNREADABLE = "the keyring could not be read";
    if (!keyring::initialize()) return keep("the keyring could not be opened");
    auto entry = keyring::linux::Entry::create(accounts::session::ACCOUNT_SESSION_SERVICE, user);
    if (!entry) return keep(UNREADABLE);
    auto stored = entry->get_password();
    if (!stored) {
        if (stored.error().is_no_entry()) return {"none", std::nullopt};
        // Locked, its prompt dismissed or unanswered: the sign-out waits
        // for the keyring to open, with the rest of the removal's keys.
        if (stored.error().kind() == keyring::CredentialErrorKind::NoStorageAccess)
            return {std::string(SIGN_OUT_WAITING_FOR_KEYRING), std::nullopt};
        return keep(UNREADABLE);
    }
    // A record nobody can read can sign nothing out; it goes with the rest.
    auto session = accounts::session::account_session_from_json(stored->reveal());
    if (!session || session->account_id <= 0) return {"none", std::nullopt};
    if (!running_root) return keep("no workspace is open to queue it in");
    constexpr std::string_view NOT_RECORDED = "the open workspace could not record it";
    auto db = workspace::open_database(*running_root);
    if (!db) return keep(NOT_RECORDED);
    // Queued again by a start-up that finishes a removal: the row is keyed
    // by the session, so a second queueing changes nothing.
    if (auto queued = session_cleanup::persist_account_session_cleanup_without_revocation(
            *db, *session, session_cleanup::REASON_SIGN_OUT);
        !queued)
        return keep(NOT_RECORDED);
    // The queued row is durable: the worker finds it at the next start too.
    (void)session_cleanup::schedule_account_session_cleanup_retry(*running_root);
    return {"queued", std::nullopt};
}

// A folder that could not be deleted, for the start-up note.
struct FolderLeft {
    fs::path folder;
    std::error_code ec;
};

// Deletes whatever is left of the profile's folder, moved aside or not.
std::optional<FolderLeft> delete_profile_folders(const fs::path& install_root, std::string_view id) {
    for (const fs::path& folder : {removal_holding_folder(install_root, id), profile_dir(install_root, id)}) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) return FolderLeft{folder, ec};
    }
    return std::nullopt;
}

// Takes the profile off the registry, if it is still listed. A next start
// that would have opened it opens the first profile that stays.
Result<void> unlist_profile(const fs::path& install_root, std::string_view id) {
    std::optional<ProfileRegistry> registry = TRY(read_registry(install_root));
    if (!registry) return {};
    const auto before = registry->profiles.size();
    std::erase_if(registry->profiles, [&](const UserProfile& p) { return p.id == id; });
    if (registry->profiles.size() == before) return {};
    if (registry->active_profile_id == id && !registry->profiles.empty())
        registry->active_profile_id = registry->profiles.front().id;
    return write_registry(install_root, *registry);
}

// Whether `name` is the staging file atomic_write leaves when a stop comes
// between a removal record's write and its rename: "." + the record's name
// + ".tmp-" + sixteen hexadecimal digits, for a well-formed profile id. It
// holds the names of a user's keyring entries, so it must not stay, and
// nothing of another shape is taken for it.
bool is_removal_record_staging_name(std::string_view name) {
    if (!files::is_any_atomic_write_temp_name(name)) return false;
    const auto infix = name.rfind(".tmp-");
    if (infix == std::string_view::npos || infix < 1) return false;
    const std::string_view target = name.substr(1, infix - 1);
    if (!target.starts_with(RECORD_PREFIX) || !target.ends_with(RECORD_SUFFIX)) return false;
    const std::string id(target.substr(RECORD_PREFIX.size(), target.size() - RECORD_PREFIX.size() - RECORD_SUFFIX.size()));
    return validate_profile_id(id).has_value() && files::is_atomic_write_temp_name(name, target);
}

// The ids of the removal records under users/. With `sweep` (only at
// start-up, when no removal can be writing its record) the staging files a
// stop left are deleted on the way.
std::vector<std::string> recorded_removal_ids(const fs::path& install_root, bool sweep) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(users_folder(install_root), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (sweep && is_removal_record_staging_name(name)) {
            std::error_code kind_ec;
            if (fs::is_regular_file(fs::symlink_status(it->path(), kind_ec)) && !kind_ec) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
            continue;
        }
        if (!name.starts_with(RECORD_PREFIX) || !name.ends_with(RECORD_SUFFIX)) continue;
        std::string id = name.substr(RECORD_PREFIX.size(), name.size() - RECORD_PREFIX.size() - RECORD_SUFFIX.size());
        if (validate_profile_id(id)) ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The local users that stay once `id` is off the registry, as the removal's
// keyring decision needs them now; the list unknown when the registry
// cannot be read. Takes the registry lock.
app_wipe::WorkspaceKeyringOwner remaining_owner(const fs::path& install_root, const std::string& id) {
    app_wipe::WorkspaceKeyringOwner owner{.root = removal_holding_folder(install_root, id),
                                          .profile_id = id,
                                          .last_local_user = false};
    auto guard = registry_lock().lock(REGISTRY_LOCK_POISONED);
    auto registry = guard ? read_registry(install_root) : Result<std::optional<ProfileRegistry>>(fail(guard.error()));
    if (!registry || !*registry) {
        owner.others_unknown = true;
        return owner;
    }
    owner.others = app_wipe::other_local_users(install_root, (*registry)->profiles, id, owner.root);
    owner.account_labels = app_wipe::account_labels((*registry)->profiles);
    return owner;
}

// The cause of a start-up note, after its sentence: the window shows the
// sentence and keeps the cause, the core's own text, under Details.
std::string with_cause(std::string sentence, std::string_view code, std::string_view cause) {
    return sentence + " user_removal." + std::string(code) + ": " + std::string(cause);
}

// What a person reads as the reason the files could not be deleted.
std::string_view deletion_refusal_words(int error) {
    switch (error) {
        case EPERM:
        case EACCES:
            return "permission was refused";
        case EBUSY:
        case ETXTBSY:
            return "a file in it is in use";
        case EROFS:
            return "the disk it is on can only be read";
        case EIO:
            return "the disk reported an error";
        default:
            return "the system did not allow it";
    }
}

// What the start-up notes call each recorded removal: what Users on this
// PC called it before this start, its label or "User <n>" by its place in
// that list (the registry's users, then the removals it no longer lists).
std::map<std::string, std::string> names_as_listed(const fs::path& install_root, const std::vector<std::string>& ids) {
    std::vector<UserProfile> listed;
    {
        auto guard = registry_lock().lock(REGISTRY_LOCK_POISONED);
        if (guard) {
            if (auto registry = read_registry(install_root); registry && *registry) listed = (*registry)->profiles;
        }
    }
    std::map<std::string, std::string> out;
    std::size_t place = 0;
    for (const UserProfile& profile : listed) {
        if (std::find(ids.begin(), ids.end(), profile.id) != ids.end())
            out.emplace(profile.id, user_name(profile.label, place));
        ++place;
    }
    for (const std::string& id : ids) {
        if (out.contains(id)) continue;
        std::optional<std::string> label;
        auto removal = read_removal_record(removal_record_path(install_root, id));
        if (removal && removal->profile_id == id) label = removal->label;
        out.emplace(id, user_name(label, place++));
    }
    return out;
}

// The names of the notes, quoted: two users may share a name, and their
// notes must not read the same, so each after the first of a name is told
// by its place among them.
std::map<std::string, std::string> quoted_names(const std::map<std::string, std::string>& names,
                                                const std::vector<std::string>& ids) {
    std::map<std::string, std::string> out;
    std::map<std::string, int> seen;
    for (const std::string& id : ids) {
        const std::string& name = names.at(id);
        const int nth = ++seen[name];
        std::string quoted = "\"" + name + "\"";
        if (nth == 2) quoted += " (the second of that name)";
        if (nth > 2) quoted += " (number " + std::to_string(nth) + " of that name)";
        out.emplace(id, std::move(quoted));
    }
    return out;
}

}  // namespace

fs::path removal_record_path(const fs::path& install_root, std::string_view id) {
    return users_folder(install_root) / (std::string(RECORD_PREFIX) + std::string(id) + std::string(RECORD_SUFFIX));
}

fs::path removal_holding_folder(const fs::path& install_root, std::string_view id) {
    return users_folder(install_root) / (std::string(RECORD_PREFIX) + std::string(id));
}

bool removal_pending(const fs::path& install_root, std::string_view id) {
    std::error_code ec;
    return fs::exists(removal_record_path(install_root, id), ec) && !ec;
}

std::vector<RemovalInProgress> removals_in_progress(const fs::path& install_root) {
    std::vector<RemovalInProgress> out;
    for (const std::string& id : recorded_removal_ids(install_root, false)) {
        RemovalInProgress one{.profile_id = id, .label = std::nullopt, .files_left = false};
        if (auto removal = read_removal_record(removal_record_path(install_root, id)); removal && removal->profile_id == id) {
            one.label = removal->label;
            one.waiting_for_keyring = removal->waiting_for_keyring;
        }
        for (const fs::path& folder : {removal_holding_folder(install_root, id), profile_dir(install_root, id)}) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(folder, ec)) && !ec) one.files_left = true;
        }
        out.push_back(std::move(one));
    }
    return out;
}

Result<void> write_removal_record(const fs::path& install_root, const PendingRemoval& removal) {
    json::Ordered out = json::Ordered::object();
    out["profileId"] = removal.profile_id;
    out["label"] = json::or_null(removal.label);
    json::Ordered owned = json::Ordered::array();
    for (const auto& locator : removal.entries.owned) owned.push_back(locator_json(locator));
    out["owned"] = std::move(owned);
    out["kept"] = app_wipe::kept_entries_json(removal.entries.kept);
    if (removal.waiting_for_keyring) out["waitingFor"] = "keyring";
    return files::atomic_write(removal_record_path(install_root, removal.profile_id), out.dump(), 0600);
}

RemovalKeys remove_profile_keys(const PendingRemoval& removal, const std::optional<fs::path>& running_root) {
    RemovalKeys out;
    std::vector<app_wipe::CredentialLocator> owned = removal.entries.owned;
    out.kept = removal.entries.kept;
    // The session is queued for its sign-out before its entry goes; one
    // that cannot be queued stays, so the server session is not left alive
    // with nothing left to end it.
    const SessionSignOut sign_out = sign_out_removed_session(removal.profile_id, running_root);
    if (sign_out.outcome == SIGN_OUT_WAITING_FOR_KEYRING) {
        out.session_sign_out = sign_out.outcome;
        out.waiting_for_keyring = true;
        return out;
    }
    if (sign_out.kept_reason) {
        const app_wipe::CredentialLocator session{
            std::string(accounts::session::ACCOUNT_SESSION_SERVICE),
            accounts::session::account_session_credential_id_for(removal.profile_id)};
        std::erase(owned, session);
        out.kept.push_back({session, *sign_out.kept_reason, app_wipe::keyring_entry_words(session)});
    }
    // The user's secrets go with the user; an entry that cannot be deleted
    // is named in the receipt instead of failing a removal already done.
    out.deletion = app_wipe::delete_keyring_entries(owned, /*wait_when_locked=*/true);
    out.session_sign_out = sign_out.outcome;
    out.waiting_for_keyring = !out.deletion.waiting.empty();
    return out;
}

std::mutex& removal_keys_mutex() {
    static std::mutex mutex;
    return mutex;
}

namespace {

constexpr std::string_view WAITING_STEP_PREFIX = "user-removal-keys:";

// Whether the locked keyring that a waiting removal met still answers
// locked, asked without prompting: its session entry and the entries it
// deletes are read from the store directly, which never unlocks. One entry
// that answers locked is enough (a removal that found no session still
// deletes the others).
bool keyring_still_locked(const PendingRemoval& removal) {
    if (!keyring::initialize()) return true;
    const std::shared_ptr<keyring::SecretStore> store = keyring::secret_service_store();
    std::vector<app_wipe::CredentialLocator> asked = removal.entries.owned;
    asked.insert(asked.begin(), {std::string(accounts::session::ACCOUNT_SESSION_SERVICE),
                                 accounts::session::account_session_credential_id_for(removal.profile_id)});
    for (const auto& [service, user] : asked) {
        auto read = store->read(service, user);
        if (!read && read.error().kind() == keyring::CredentialErrorKind::NoStorageAccess) return true;
    }
    return false;
}

bool keyring_still_locked_for(const fs::path& install_root, const std::string& profile_id) {
    auto removal = read_removal_record(removal_record_path(install_root, profile_id));
    return removal && keyring_still_locked(*removal);
}

std::mutex& finished_listener_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void()>& finished_listener() {
    static std::function<void()> listener;
    return listener;
}

void tell_waiting_removals_finished() {
    std::function<void()> listener;
    {
        std::lock_guard lock(finished_listener_mutex());
        listener = finished_listener();
    }
    if (listener) listener();
}

}  // namespace

void on_waiting_removals_finished(std::function<void()> listener) {
    std::lock_guard lock(finished_listener_mutex());
    finished_listener() = std::move(listener);
}

void finish_when_keyring_opens(const fs::path& install_root, const std::optional<std::string>& running_profile_id,
                               const std::optional<fs::path>& running_root) {
    waiting_steps::keep_trying(std::string(WAITING_STEP_PREFIX) + install_root.string(), [=] {
        std::vector<std::string> waiting;
        for (const RemovalInProgress& one : removals_in_progress(install_root))
            if (one.waiting_for_keyring) waiting.push_back(one.profile_id);
        if (waiting.empty()) return true;
        if (std::all_of(waiting.begin(), waiting.end(),
                        [&](const std::string& id) { return keyring_still_locked_for(install_root, id); }))
            return false;
        // A removal whose own keyring half runs now goes first; the next
        // tick looks again.
        std::unique_lock keys(removal_keys_mutex(), std::try_to_lock);
        if (!keys) return false;
        (void)finish_interrupted_profile_removals(install_root, running_profile_id, running_root, false);
        std::size_t still_waiting = 0;
        for (const RemovalInProgress& one : removals_in_progress(install_root))
            if (one.waiting_for_keyring) still_waiting += 1;
        // What shows the users reads them again.
        if (still_waiting < waiting.size()) tell_waiting_removals_finished();
        return still_waiting == 0;
    });
}

std::vector<std::string> finish_interrupted_profile_removals(const fs::path& install_root,
                                                             const std::optional<std::string>& running_profile_id,
                                                             const std::optional<fs::path>& running_root,
                                                             bool at_start_up) {
    std::vector<std::string> lines;
    const std::vector<std::string> ids = recorded_removal_ids(install_root, at_start_up);
    const std::map<std::string, std::string> names = quoted_names(names_as_listed(install_root, ids), ids);
    for (const std::string& id : ids) {
        const fs::path record = removal_record_path(install_root, id);
        auto removal = read_removal_record(record);
        const std::string& name = names.at(id);
        if (!removal || removal->profile_id != id) {
            lines.push_back(with_cause(
                "The removal of the user " + name +
                    " could not be finished: TALIX OS could not read what it had written down about it, so what is "
                    "left of that user stays on this PC as it is.",
                "record_unreadable",
                (removal ? std::string("the record names another user") : removal.error()) + " (" + record.string() +
                    ")"));
            continue;
        }
        // After start-up only the removals that wait for the keyring are
        // finished here: any other is a removal under way on its own lane.
        if (!at_start_up && !removal->waiting_for_keyring) continue;
        if (running_profile_id && *running_profile_id == id) {
            lines.push_back("The removal of the user " + name +
                            " is not finished, and it cannot be finished while this user's workspace is open. Switch "
                            "to another user in Users on this PC, then restart TALIX OS: that start finishes it.");
            continue;
        }
        {
            auto guard = registry_lock().lock(REGISTRY_LOCK_POISONED);
            Result<void> unlisted = guard ? unlist_profile(install_root, id) : Result<void>(fail(guard.error()));
            if (!unlisted) {
                lines.push_back(with_cause("The removal of the user " + name +
                                               " could not be finished: the list of users of this PC could not be "
                                               "updated. TALIX OS tries again at the next start.",
                                           "list_not_updated", unlisted.error()));
                continue;
            }
            if (std::optional<FolderLeft> left = delete_profile_folders(install_root, id)) {
                lines.push_back(with_cause(
                    "The removal of the user " + name + " could not be finished: some of its files could not be " +
                        "deleted, because " + std::string(deletion_refusal_words(left->ec.value())) +
                        ". TALIX OS tries again at the next start; if this note comes back, delete the folder named " +
                        "under Details yourself.",
                    "files_not_deleted",
                    "Unable to remove the user workspace: " + files::describe_os_error(left->ec.value()) + " (" +
                        left->folder.string() + ")"));
                continue;
            }
        }
        // The record lists the keys as they stood when the removal began; a
        // user that stays may need one by now (the account signed in there
        // again), so who needs what is decided again before any goes.
        app_wipe::keep_what_others_need(removal->entries, remaining_owner(install_root, id));
        // A keyring that still answers locked is not asked to unlock again
        // (its prompt would hold the start for its whole wait): the removal
        // goes on waiting, and the tick finishes it once the keyring opens.
        const bool still_locked = removal->waiting_for_keyring && keyring_still_locked(*removal);
        const RemovalKeys keys = still_locked ? RemovalKeys{.waiting_for_keyring = true}
                                              : remove_profile_keys(*removal, running_root);
        if (keys.waiting_for_keyring) {
            // The record stays for when the keyring opens; it says so, for
            // the list and for the tick that finishes it.
            removal->waiting_for_keyring = true;
            (void)write_removal_record(install_root, *removal);
            finish_when_keyring_opens(install_root, running_profile_id, running_root);
            lines.push_back("The removal of the user " + name + " " + std::string(REMOVAL_WAITS_FOR_KEYRING_ENDING));
            continue;
        }
        std::error_code ec;
        fs::remove(record, ec);
        const std::string line = "The removal of the user " + name + " " + std::string(REMOVAL_FINISHED_ENDING);
        if (keys.deletion.failed.empty()) {
            lines.push_back(line);
            continue;
        }
        // The record is gone with the rest, so nothing deletes these later:
        // the note says where the person can.
        const std::size_t failed = keys.deletion.failed.size();
        std::string cause;
        for (const std::string& one : keys.deletion.failed) cause += (cause.empty() ? "" : "; ") + one;
        lines.push_back(with_cause(
            line.substr(0, line.size() - 1) + ", except for " + std::to_string(failed) +
                " of its keyring entries, which could not be deleted. " +
                (failed == 1 ? "You can delete it in your desktop's keyring; its name is under Details."
                             : "You can delete them in your desktop's keyring; their names are under Details."),
            "keys_not_deleted", cause));
    }
    return lines;
}

}  // namespace talix::user_profiles::commands
