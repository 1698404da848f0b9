// The interface's commands on the local user profiles of this computer:
// "list_user_profiles", "add_user_profile", "switch_user_profile" and
// "remove_user_profile". They change the registry and the profile folders
// only; the running process keeps the workspace it resolved at start-up, so
// adding and switching answer that a restart is required. Each change holds
// the registry lock from its read to its write. Any thread (the dispatcher
// runs the list on its blocking pool, the removal on the "profile-removal"
// lane and the other changes on the "profiles" lane).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"

namespace talix::user_profiles::commands {

inline constexpr std::string_view COMMANDS_DISABLED =
    "TALIX OS account commands are disabled because this process does not own the single-instance authority guard.";
inline constexpr std::string_view NO_PROFILES = "There are no user workspaces on this PC yet.";
inline constexpr std::string_view PROFILE_NOT_HERE = "That user is not on this PC.";
inline constexpr std::string_view TYPE_REMOVE = "Type REMOVE exactly to take this user off this PC.";
inline constexpr std::string_view REMOVE_ACTIVE = "Switch to another user before removing this one.";
inline constexpr std::string_view ONLY_PROFILE = "This is the only user on this PC.";

struct RemoveUserProfileInput {
    std::string profile_id;
    std::string confirm;
};
const dispatcher::RecordTable& record_table(const RemoveUserProfileInput*);
void from_json(const json::Value& value, RemoveUserProfileInput& out);

// What the commands need from the running system; every member is set.
struct ProfileCommandBindings {
    // Whether this process holds the single-instance guard.
    std::function<bool()> commands_enabled;
    std::function<Result<std::filesystem::path>()> install_root;
    // The profile this process runs, when it runs one (none under the
    // workspace override).
    std::function<std::optional<std::string>()> running_profile_id;
    // The workspace this process runs, which takes the removed profile's
    // session for its sign-out at the account service.
    std::function<Result<std::filesystem::path>()> running_workspace_root;
};

// The managed state of the four commands.
class ProfileCommands {
public:
    explicit ProfileCommands(ProfileCommandBindings bindings) : m_bindings(std::move(bindings)) {}
    const ProfileCommandBindings& bindings() const { return m_bindings; }

private:
    ProfileCommandBindings m_bindings;
};

// The registry's profiles as UserProfileSummary rows; creates the registry
// on first use. A user whose removal is not finished carries "removal":
// {"filesLeft", "waitingForKeyring"} (some of its folder is still here; its
// sign-out and keys wait for the keyring to be unlocked), and one the registry no
// longer lists gets such a row after the others, with its record's label and
// null for what only the registry knew; the next start finishes it.
[[nodiscard]] Result<json::Ordered> list_profiles_at(const std::filesystem::path& install_root);
// Makes the first unclaimed, unopened "user-" profile (or a new one) the
// next start's profile; {"profileId", "restartRequired": true}.
[[nodiscard]] Result<json::Ordered> add_profile_at(const std::filesystem::path& install_root);
[[nodiscard]] Result<json::Ordered> switch_profile_at(const std::filesystem::path& install_root,
                                                      const std::string& profile_id);
// The checks in order: the typed word, the id, the registry, the next
// start's profile, the running profile, the only profile, the listing; then
// the folder is deleted, the registry written without the profile, its
// session queued in `running_root` for the sign-out at the account service,
// and the profile's keyring entries (its session and every entry its
// workspace names) deleted, except the per-account ones a remaining profile
// still needs. The receipt names an entry that cannot be deleted and each
// one kept, in words and with its reason.
[[nodiscard]] Result<json::Ordered> remove_profile_at(const std::filesystem::path& install_root,
                                                      const RemoveUserProfileInput& input,
                                                      const std::optional<std::string>& running_profile_id,
                                                      const std::optional<std::filesystem::path>& running_root =
                                                          std::nullopt);

dispatcher::CommandTable command_table();

}  // namespace talix::user_profiles::commands
