#include "app_wipe/wipe.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <algorithm>
#include <system_error>

#include "accounts/account_session_secret.h"
#include "app_reset/online_backup.h"
#include "app_wipe/pending_wipe.h"
#include "base/files.h"
#include "common/ids.h"
#include "crypto/uuid.h"
#include "keyring/credential_store.h"
#include "storage/sqlite.h"
#include "vault/native_secret_store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "user_profiles/active_workspace.h"
#include "workspace/workspace_root.h"

namespace talix::app_wipe {
namespace {

namespace fs = std::filesystem;

std::string wipe_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The local user this workspace belongs to and the ones that stay: the
// entries every local user shares, and those of an account another one
// still holds, stay with them.
WorkspaceKeyringOwner wipe_owner(const fs::path& root) {
    WorkspaceKeyringOwner owner{.root = root, .profile_id = user_profiles::active_profile_id(), .last_local_user = false};
    auto install = workspace::install_root();
    if (!install) {
        owner.others_unknown = true;
        return owner;
    }
    auto profiles = user_profiles::profiles_at_read_only(*install);
    if (!profiles) {
        owner.others_unknown = true;
        return owner;
    }
    owner.others = other_local_users(*install, *profiles, owner.profile_id, root);
    owner.last_local_user = owner.others.empty();
    owner.account_labels = account_labels(*profiles);
    return owner;
}

// The account memory databases beside the workspace copy, proven and
// hashed the same way, so the wipe's backup holds the memory too.
Result<std::vector<AccountMemoryBackup>> copy_account_memories(const fs::path& root, const fs::path& folder) {
    std::vector<AccountMemoryBackup> out;
    std::error_code ec;
    std::vector<fs::path> accounts;
    for (fs::directory_iterator it(root / "system" / "memory" / "accounts", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().starts_with("account.")) accounts.push_back(it->path());
    }
    std::sort(accounts.begin(), accounts.end());
    for (const fs::path& account : accounts) {
        const fs::path source = account / "talix.db";
        std::error_code file_ec;
        if (!fs::is_regular_file(source, file_ec)) continue;
        auto db = storage::Connection::open(source.string());
        if (!db) return fail("Unable to open the account memory database for the wipe backup: " + db.error());
        const std::string account_ref = account.filename().string();
        AccountMemoryBackup copy{.account_ref = account_ref,
                                 .source_database = source.string(),
                                 .backup_database = (folder / ("memory-" + account_ref + "-before-wipe.sqlite3")).string(),
                                 .backup_sha256 = {}};
        TRY(app_reset::create_verified_online_backup(*db, copy.backup_database));
        TRY(app_reset::verify_sqlite_snapshot(copy.backup_database));
        copy.backup_sha256 = TRY(app_reset::sha256_file(copy.backup_database));
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace

const dispatcher::RecordTable& record_table(const WipeEverythingInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&WipeEverythingInput::confirmation>("confirmation", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"WipeEverythingInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, WipeEverythingInput& out) {
    out = dispatcher::read_or_throw<WipeEverythingInput>(value);
}

json::Ordered receipt_json(const WipeEverythingReceipt& receipt) {
    json::Ordered out = json::Ordered::object();
    out["receiptId"] = receipt.receipt_id;
    out["status"] = receipt.status;
    out["backupPath"] = receipt.backup_path;
    out["backupSha256"] = receipt.backup_sha256;
    out["backupByteLength"] = receipt.backup_byte_length;
    out["sqliteIntegrity"] = receipt.sqlite_integrity;
    out["credentialEntriesDeleted"] = receipt.credential_entries_deleted;
    json::Ordered failed = json::Ordered::array();
    for (const std::string& sentence : receipt.credential_entries_failed) failed.push_back(sentence);
    out["credentialEntriesFailed"] = std::move(failed);
    out["workspaceRoot"] = receipt.workspace_root;
    out["requestedAt"] = receipt.requested_at;
    json::Ordered memories = json::Ordered::array();
    for (const AccountMemoryBackup& memory : receipt.account_memory_backups) {
        json::Ordered one = json::Ordered::object();
        one["accountRef"] = memory.account_ref;
        one["sourceDatabase"] = memory.source_database;
        one["backupDatabase"] = memory.backup_database;
        one["backupSha256"] = memory.backup_sha256;
        memories.push_back(std::move(one));
    }
    out["accountMemoryBackups"] = std::move(memories);
    out["credentialEntriesKept"] = kept_entries_json(receipt.credential_entries_kept);
    return out;
}

json::Ordered kept_entries_json(const std::vector<KeptKeyringEntry>& kept) {
    json::Ordered out = json::Ordered::array();
    for (const KeptKeyringEntry& entry : kept) {
        json::Ordered one = json::Ordered::object();
        one["service"] = entry.locator.first;
        one["user"] = entry.locator.second;
        one["reason"] = entry.reason;
        one["entry"] = entry.entry;
        out.push_back(std::move(one));
    }
    return out;
}

Result<WipeEverythingReceipt> wipe_everything(const WipeEverythingInput& input) {
    if (input.confirmation != "WIPE") return fail(std::string(TYPE_WIPE));
    const fs::path first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first_root));
    const fs::path root = TRY(workspace::workspace_root());
    // The copy and the request must survive the workspace's removal, so
    // they need a folder around it.
    const fs::path parent = root.parent_path();
    if (parent.empty() || parent == root) return fail(std::string(NO_PARENT_FOLDER));
    auto db = TRY(workspace::open_database(root));

    const std::string requested_at = now_rfc3339();
    const std::string stamp = wipe_stamp();
    const fs::path folder = parent / "TALIX_OS-wipe-backups" /
                            ("wipe-" + stamp + "-" + crypto::Uuid::random_v4().compact().substr(0, 8));
    // The copy holds every secret reference of the workspace: owner-only.
    if (auto made = files::ensure_private_dir(folder); !made)
        return fail("Unable to create the wipe backup folder: " + made.error());
    const fs::path copy = folder / "talix-before-wipe.sqlite3";
    TRY(app_reset::create_verified_online_backup(db, copy));
    const std::string integrity = TRY(app_reset::verify_sqlite_snapshot(copy));
    const std::string digest = TRY(app_reset::sha256_file(copy));
    struct stat info {};
    if (::stat(copy.c_str(), &info) != 0)
        return fail("Unable to inspect the wipe backup: " + files::describe_os_error(errno));

    // The memory is kept in the backup as Start fresh keeps it.
    auto memories = TRY(copy_account_memories(root, folder));

    (void)vault::initialize_native_secret_store();
    WorkspaceKeyringEntries entries = sort_workspace_keyring_entries(db, wipe_owner(root));
    { auto closing = std::move(db); }

    // The request is written before any keyring entry goes: a workspace
    // whose secrets are deleted must not be left without its scheduled
    // removal. When the request cannot be written, nothing is deleted.
    const WipeMarker marker{.schema_version = 1,
                            .requested_at = requested_at,
                            .workspace_root = root.string(),
                            .backup_path = copy.string()};
    auto marker_text = encode_marker(marker);
    if (!marker_text) return fail("Unable to encode the wipe marker: " + marker_text.error());
    if (auto written = files::atomic_write(marker_path(root), *marker_text, 0600); !written)
        return fail("Unable to write the wipe marker: " + written.error());

    WipeEverythingReceipt receipt{.receipt_id = "receipt.wipe-everything." + crypto::Uuid::random_v4().compact(),
                                  .status = "wipe_scheduled_on_relaunch",
                                  .backup_path = copy.string(),
                                  .backup_sha256 = digest,
                                  .backup_byte_length = static_cast<std::uint64_t>(info.st_size),
                                  .sqlite_integrity = integrity,
                                  .credential_entries_deleted = 0,
                                  .credential_entries_failed = {},
                                  .workspace_root = root.string(),
                                  .requested_at = requested_at,
                                  .account_memory_backups = std::move(memories),
                                  .credential_entries_kept = std::move(entries.kept)};
    // Only an entry that was there and is gone counts as deleted.
    KeyringDeletion deletion = delete_keyring_entries(entries.owned);
    receipt.credential_entries_deleted = deletion.deleted;
    receipt.credential_entries_failed = std::move(deletion.failed);

    auto receipt_text = json::write_pretty(receipt_json(receipt));
    if (!receipt_text) return fail("Unable to encode the wipe receipt: " + receipt_text.error());
    if (auto written = files::atomic_write(folder / "wipe-receipt.json", *receipt_text + "\n", 0600); !written)
        return fail("Unable to write the wipe receipt: " + written.error());
    return receipt;
}

namespace {

Result<json::Ordered> wipe_everything_command(const WipeEverythingInput& input) {
    return receipt_json(TRY(wipe_everything(input)));
}

std::function<void()>& restart_cell() {
    static std::function<void()> restart;
    return restart;
}

Result<void> restart_app_command() {
    if (restart_cell()) restart_cell()();
    return fail(std::string("TALIX OS could not restart itself; close it and open it again."));
}

}  // namespace

dispatcher::CommandTable command_table(std::function<void()> restart) {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_lane;
    restart_cell() = std::move(restart);
    dispatcher::CommandTable table;
    table.push_back(command<&wipe_everything_command>("wipe_everything", on_lane(dispatcher::lanes::WORKSPACE_RESET),
                                                      arg<WipeEverythingInput>("input")));
    // The exit steps and the new program run on the main thread.
    table.push_back(command<&restart_app_command>("restart_app"));
    return table;
}

}  // namespace talix::app_wipe
