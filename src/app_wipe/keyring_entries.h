// Every kind of OS keyring entry the program writes, in one table, and the
// collection of the entries one workspace (one local user) owns. Wipe
// everything and Remove user both delete what the collection finds, so a new
// kind of entry is wiped once it is listed here (a test fails until it is).
// Blocking (SQLite, the keyring for the sealed MCP settings); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
};

// The table, in service order.
std::span<const KeyringEntryKind> keyring_entry_kinds();

// True when `service` is listed.
bool is_program_keyring_service(std::string_view service);

// What the collection needs besides the open workspace database.
struct WorkspaceKeyringOwner {
    // The workspace folder (its per-account memory folders name accounts).
    std::filesystem::path root;
    // The local profile the workspace belongs to; none outside a profile.
    std::optional<std::string> profile_id;
    // No other local user remains, so the computer-wide entries go too.
    bool last_local_user = true;
};

// The entries of one workspace, unique and sorted by service then user
// (byte order). Rows that name their own service count only when that
// service is one of the program's, so no stored row can make a wipe delete
// another program's secret. A query that cannot run contributes nothing.
std::vector<CredentialLocator> collect_workspace_keyring_entries(storage::Connection& db,
                                                                 const WorkspaceKeyringOwner& owner);

struct KeyringDeletion {
    // Entries that existed and were deleted.
    std::int64_t deleted = 0;
    // Entries that were not there (nothing to do, not counted as deleted).
    std::int64_t absent = 0;
    // One sentence per entry that could not be deleted, in locator order.
    std::vector<std::string> failed;
};

// Deletes each entry in order; a failure is recorded and the loop goes on.
KeyringDeletion delete_keyring_entries(const std::vector<CredentialLocator>& locators);

}  // namespace talix::app_wipe
