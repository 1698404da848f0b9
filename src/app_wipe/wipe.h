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
};
json::Ordered receipt_json(const WipeEverythingReceipt& receipt);

// (service, user) of one keyring entry.
using CredentialLocator = std::pair<std::string, std::string>;

// Every keyring entry the workspace database names, unique and sorted by
// service then user (byte order). A query that cannot run, or a value that
// is not text, contributes nothing.
std::vector<CredentialLocator> collect_credential_locators(storage::Connection& db);

// Deletes one keyring entry; an entry that is not there counts as deleted.
[[nodiscard]] Result<void> delete_credential_entry(std::string_view service, std::string_view user);

// The whole request on the workspace `workspace::workspace_root` names.
[[nodiscard]] Result<WipeEverythingReceipt> wipe_everything(const WipeEverythingInput& input);

// "wipe_everything", and "restart_app" on the main thread, which runs
// `restart` (the shell's exit steps, then the same program again).
dispatcher::CommandTable command_table(std::function<void()> restart);

}  // namespace talix::app_wipe
