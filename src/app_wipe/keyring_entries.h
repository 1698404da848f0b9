// Every kind of OS keyring entry the program writes, in one table, and the
// collection of the entries one workspace (one local user) owns. Wipe
// everything and Remove user both delete what the collection finds, so a new
// kind of entry is wiped once it is listed here (a test fails until it is).
// The keyring is one per OS user: an entry named by account belongs to every
// local user holding that account's data, so the collection keeps it while
// another one does, and says why. Blocking (SQLite, the other local users'
// databases, the keyring for the sealed MCP settings); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "user_profiles/registry.h"

namespace talix::storage {
class Connection;
}

namespace talix::app_wipe {

// (service, user) of one keyring entry.
using CredentialLocator = std::pair<std::string, std::string>;

enum class EntryScope {
    // Belongs to one workspace: found from its database and folders.
    workspace,
    // One entry for every local user of this computer: deleted only when no
    // other local user remains.
    computer,
    // Shared machinery of every local user (a session waiting for its
    // revocation between two steps); removed by its own worker, never here.
    in_flight,
};

struct KeyringEntryKind {
    std::string_view service;
    EntryScope scope;
    // Where the user names come from, for the reader of this table.
    std::string_view users;
    // How a receipt names one such entry to a person; "{account}" stands
    // for the account the entry's name holds.
    std::string_view words;
};

// The table, in service order.
std::span<const KeyringEntryKind> keyring_entry_kinds();

// True when `service` is listed.
bool is_program_keyring_service(std::string_view service);

// A local user of this computer that stays when the workspace goes.
struct OtherLocalUser {
    // What the receipt calls it: its label, else "User <n>" by its place
    // in the list (user_profiles::user_name).
    std::string name;
    // Its workspace folder (it may not exist yet).
    std::filesystem::path root;
    // The account the profile is bound to, if any.
    std::optional<std::int64_t> account_id;
};

// The profiles of `profiles` that stay: all but `leaving_id` and the one
// whose folder is `leaving_root` (a workspace opened by its path).
std::vector<OtherLocalUser> other_local_users(const std::filesystem::path& install_root,
                                              const std::vector<user_profiles::UserProfile>& profiles,
                                              const std::optional<std::string>& leaving_id,
                                              const std::filesystem::path& leaving_root);

// What the collection needs besides the open workspace database.
struct WorkspaceKeyringOwner {
    // The workspace folder (its per-account memory folders name accounts).
    std::filesystem::path root;
    // The local profile the workspace belongs to; none outside a profile.
    std::optional<std::string> profile_id;
    // No other local user remains, so the computer-wide entries go too.
    bool last_local_user = true;
    // The local users that stay: an account whose data one of them holds
    // keeps its per-account entries.
    std::vector<OtherLocalUser> others = {};
    // The list of local users could not be read: every per-account entry
    // stays, since any of them may still be needed.
    bool others_unknown = false;
    // What the receipts call an account: the label of a local user bound
    // to it (account_labels()); "another account" for one not named here.
    std::map<std::int64_t, std::string> account_labels = {};
};

// The labels of the profiles bound to an account, the first in registry
// order for each account; blank labels name nothing.
std::map<std::int64_t, std::string> account_labels(const std::vector<user_profiles::UserProfile>& profiles);

// An entry a wipe or removal leaves in place, and the sentence saying why.
struct KeptKeyringEntry {
    CredentialLocator locator;
    std::string reason;
    // Which key it is, in words a person reads ("The key to the protected
    // memory of ada@example.com"): the entry's name is no name for a person.
    std::string entry;
};

// The words of KeptKeyringEntry::entry for `locator`, naming an account by
// `labels` where it can.
std::string keyring_entry_words(const CredentialLocator& locator,
                                const std::map<std::int64_t, std::string>& labels = {});

struct WorkspaceKeyringEntries {
    // To delete, unique and sorted by service then user (byte order).
    std::vector<CredentialLocator> owned;
    // Shared with a local user that stays, in the same order.
    std::vector<KeptKeyringEntry> kept;
};

// The entries of one workspace. Rows that name their own service count only
// when that service is one of the program's, so no stored row can make a
// wipe delete another program's secret. A query that cannot run contributes
// nothing. What the local users that stay need is kept as
// keep_what_others_need decides.
WorkspaceKeyringEntries sort_workspace_keyring_entries(storage::Connection& db, const WorkspaceKeyringOwner& owner);

// The one decision of what stays for the local users that remain: moves
// from `entries.owned` to `entries.kept`, with the reason, every entry named
// by an account whose data one of `owner.others` holds (or might hold, when
// a workspace or the list cannot be read), and the computer-wide entries
// unless `owner.last_local_user`. A removal finished at a later start makes
// it again on the list it wrote down, since a user that stays may have come
// to need a key meanwhile (the account signed in there again). Reads the
// other users' databases; both lists stay sorted.
void keep_what_others_need(WorkspaceKeyringEntries& entries, const WorkspaceKeyringOwner& owner);

// sort_workspace_keyring_entries(db, owner).owned.
std::vector<CredentialLocator> collect_workspace_keyring_entries(storage::Connection& db,
                                                                 const WorkspaceKeyringOwner& owner);


struct KeyringDeletion {
    // Entries that existed and were deleted.
    std::int64_t deleted = 0;
    // Entries that were not there (nothing to do, not counted as deleted).
    std::int64_t absent = 0;
    // One sentence per entry that could not be deleted, in locator order.
    std::vector<std::string> failed;
    // With `wait_when_locked`: the entries left for when the keyring opens,
    // in locator order.
    std::vector<CredentialLocator> waiting;
};

// Deletes each entry in order; a failure is recorded and the loop goes on.
// With `wait_when_locked`, the first entry the locked keyring refuses (its
// unlock prompt dismissed or unanswered) and every one after it are left
// untried in `waiting`: each would only wait for the same prompt again.
KeyringDeletion delete_keyring_entries(const std::vector<CredentialLocator>& locators, bool wait_when_locked = false);

}  // namespace talix::app_wipe
