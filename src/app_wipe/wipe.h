// Wipe everything: a verified copy of the workspace database outside the
// workspace, a pending-wipe marker beside it, then the deletion of every OS
// keyring entry the database points to; the workspace itself is removed by
// the next start (pending_wipe.h). Blocks the caller; any thread (the
// dispatcher runs it on the "workspace-reset" lane).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "app_wipe/keyring_entries.h"
#include "dispatcher/record_codec.h"

namespace talix::storage {
class Connection;
}

namespace talix::app_wipe {

inline constexpr std::string_view TYPE_WIPE = "Type WIPE exactly to erase everything.";
inline constexpr std::string_view NO_PARENT_FOLDER =
    "Wipe everything needs the workspace inside another folder, where its backup and the wipe request can wait.";

struct WipeEverythingInput {
    std::string confirmation;
};
const dispatcher::RecordTable& record_table(const WipeEverythingInput*);
void from_json(const json::Value& value, WipeEverythingInput& out);

// The copy of one account's memory database that a wipe keeps.
struct AccountMemoryBackup {
    std::string account_ref;
    std::string source_database;
    std::string backup_database;
    std::string backup_sha256;
};

struct WipeEverythingReceipt {
    std::string receipt_id;
    std::string status;
    std::string backup_path;
    std::string backup_sha256;
    std::uint64_t backup_byte_length = 0;
    std::string sqlite_integrity;
    std::int64_t credential_entries_deleted = 0;
    std::vector<std::string> credential_entries_failed;
    std::string workspace_root;
    std::string requested_at;
    std::vector<AccountMemoryBackup> account_memory_backups;
    // Entries another local user still needs, with the reason each stays.
    std::vector<KeptKeyringEntry> credential_entries_kept;
};
json::Ordered receipt_json(const WipeEverythingReceipt& receipt);

// Kept entries as receipts list them: objects of "service", "user",
// "reason" and "entry" (which key it is, in words), in order. The user names
// are entry names, never secrets.
json::Ordered kept_entries_json(const std::vector<KeptKeyringEntry>& kept);

// The whole request on the workspace `workspace::workspace_root` names.
[[nodiscard]] Result<WipeEverythingReceipt> wipe_everything(const WipeEverythingInput& input);

// "wipe_everything", and "restart_app" on the main thread, which runs
// `restart` (the shell's exit steps, then the same program again).
dispatcher::CommandTable command_table(std::function<void()> restart);

}  // namespace talix::app_wipe
