#include "app_wipe/wipe.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <set>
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
#include "workspace/workspace_root.h"

namespace talix::app_wipe {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROVIDER_SERVICES[] = {
    "TALIX_OS_PROVIDER_SECRET",
    "TALIX_OS_PROVIDER_OAUTH_TOKEN",
    "TALIX_OS_PROVIDER_OAUTH_PENDING",
    "TALIX_OS_PROVIDER_OAUTH_CALLBACK",
};

std::string wipe_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The text values of the first column; nothing when the statement cannot
// be prepared or run, and no entry for a value that is not text.
std::vector<std::string> text_column(storage::Connection& db, std::string_view sql) {
    std::vector<std::string> out;
    auto statement = db.prepare(sql);
    if (!statement) return out;
    for (;;) {
        auto step = statement->step();
        if (!step || *step == storage::Step::Done) break;
        if (statement->is_null(0)) continue;
        out.push_back(statement->column_text(0));
    }
    return out;
}

// Pairs of text columns, as text_column.
std::vector<CredentialLocator> text_pairs(storage::Connection& db, std::string_view sql) {
    std::vector<CredentialLocator> out;
    auto statement = db.prepare(sql);
    if (!statement) return out;
    for (;;) {
        auto step = statement->step();
        if (!step || *step == storage::Step::Done) break;
        if (statement->is_null(0) || statement->is_null(1)) continue;
        out.emplace_back(statement->column_text(0), statement->column_text(1));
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
    return out;
}

std::vector<CredentialLocator> collect_credential_locators(storage::Connection& db) {
    std::set<CredentialLocator> found;
    for (auto& pair : text_pairs(db, "SELECT secret_service, secret_ref FROM vault_entries")) found.insert(pair);
    for (auto& pair : text_pairs(db, "SELECT secret_service, secret_ref FROM vault_cleanup_queue")) found.insert(pair);
    for (auto& id : text_column(db, "SELECT sudo_credential_id FROM machines WHERE sudo_credential_id IS NOT NULL"))
        found.emplace("TALIX_OS_MACHINE_SUDO", id);
    std::vector<std::string> credential_refs =
        text_column(db, "SELECT credential_ref FROM provider_state WHERE credential_ref IS NOT NULL");
    for (auto& ref : text_column(db, "SELECT credential_ref FROM provider_state_quarantine WHERE credential_ref IS NOT NULL"))
        credential_refs.push_back(std::move(ref));
    for (const std::string& ref : credential_refs)
        for (std::string_view service : PROVIDER_SERVICES) found.emplace(std::string(service), ref);
    std::vector<std::string> account_ids = text_column(db, "SELECT DISTINCT CAST(owner_account_id AS TEXT) FROM provider_state");
    for (auto& id : text_column(db, "SELECT CAST(account_id AS TEXT) FROM account_state WHERE account_id IS NOT NULL"))
        account_ids.push_back(std::move(id));
    for (const std::string& id : account_ids) {
        found.emplace("TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:" + id + ":provider-oauth");
        found.emplace("TALIX_OS_CONTINUITY_IDENTITY", "account." + id);
    }
    found.emplace(std::string(accounts::session::ACCOUNT_SESSION_SERVICE),
                  accounts::session::account_session_credential_id());
    // std::set of std::string pairs orders by service, then user, byte by byte.
    return {found.begin(), found.end()};
}

Result<void> delete_credential_entry(std::string_view service, std::string_view user) {
    auto entry = keyring::linux::Entry::create(service, user);
    if (!entry) return fail(std::string(service) + ": unable to open OS credential store: " + entry.error().text());
    auto deleted = entry->delete_credential();
    if (!deleted && !deleted.error().is_no_entry()) return fail(std::string(service) + ": " + deleted.error().text());
    return {};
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

    (void)vault::initialize_native_secret_store();
    const std::vector<CredentialLocator> locators = collect_credential_locators(db);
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
                                  .requested_at = requested_at};
    for (const auto& [service, user] : locators) {
        auto deleted = delete_credential_entry(service, user);
        if (deleted)
            ++receipt.credential_entries_deleted;
        else
            receipt.credential_entries_failed.push_back(deleted.error());
    }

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
