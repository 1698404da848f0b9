#include "app_reset/start_fresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "accounts/account_authority.h"
#include "app_reset/online_backup.h"
#include "base/failpoint.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "common/ids.h"
#include "common/receipt.h"
#include "crypto/uuid.h"
#include "ondova/pairing/expiry.h"
#include "ondova/sync/ledger/store.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::app_reset {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 34> CONTINUITY_TABLES = {
    "zurirorer_work_events",
    "zurirorer_account_sequences",
    "ondova_session_requests",
    "ondova_device_sessions",
    "ondova_continuity_served_cursors",
    "ondova_continuity_cursors",
    "ondova_continuity_idempotency",
    "ondova_continuity_gaps",
    "ondova_continuity_conflicts",
    "ondova_continuity_receipts",
    "ondova_continuity_blob_manifests",
    "ondova_continuity_avatar_assets",
    "ondova_continuity_active_thinking_cards",
    "ondova_continuity_attachments",
    "ondova_continuity_tool_cards",
    "ondova_continuity_rich_message_blocks",
    "ondova_continuity_receipt_projection",
    "ondova_continuity_conversation_participants",
    "ondova_continuity_messages",
    "ondova_continuity_conversation_stream_bindings",
    "ondova_continuity_conversations",
    "ondova_continuity_contacts_agents",
    "ondova_continuity_entities",
    "ondova_continuity_ledger",
    "ondova_continuity_ledger_archive",
    "ondova_export_receipts",
    "ondova_imported_agents",
    "ondova_sync_cursors",
    "ondova_sync_domains",
    "ondova_pairing_sessions",
    "ondova_pairing_bootstraps",
    "ondova_devices",
    "ondova_trusted_devices",
    "ondova_sync_state",
};

constexpr std::array<std::string_view, 9> RUVEK_TABLES = {
    "ruvek_tool_approvals", "ruvek_run_iterations", "ruvek_request_id_reconciliations",
    "ruvek_provider_history_repairs", "ruvek_receipts", "ruvek_tool_calls",
    "ruvek_runs", "ruvek_messages", "ruvek_conversations",
};

constexpr std::array<std::string_view, 5> MEMORY_ACCOUNT_TABLES = {
    "ondova_talix_node_edges", "ondova_talix_node_events", "ondova_talix_node_nodes",
    "ondova_talix_node_summary", "ruvek_legacy_memory_documents",
};

constexpr std::array<std::string_view, 19> MEMORY_TABLES = {
    "memory_node_embeddings", "memory_node_edges", "memory_node_context_boundaries", "memory_node_cognition_tasks",
    "memory_node_runtime_state", "memory_node_events", "memory_sealed_fields", "memory_event_candidates",
    "memory_event_collisions", "memory_conflicts", "memory_agent_shares", "memory_cognition_jobs",
    "memory_receipts", "memory_record_versions", "memory_events", "memory_records",
    "memory_agent_links", "memory_notes", "memory_vault",
};

constexpr std::array<std::string_view, 6> PRESERVED_SCOPES = {
    "Corvantis account state and OS credential-store entries",
    "TALIX Core provider configuration, API Vault entries, tools, skills, and MCP configuration",
    "TALIX installation identity and signing key",
    "Local machines, agents, dashboards, projects, files, and artifacts",
    "Phone-side Ondova data",
    "Timestamped reset backups",
};

// The account's own memory database is attached under this name for the
// reset's one transaction.
constexpr std::string_view ACCOUNT_MEMORY_SCHEMA = "reset_account_memory";

std::int64_t saturating_add(std::int64_t total, std::int64_t more) {
    if (more > 0 && total > std::numeric_limits<std::int64_t>::max() - more)
        return std::numeric_limits<std::int64_t>::max();
    return total + more;
}

Error fresh_os_failure(std::string_view prefix, int error) {
    return fail(std::string(prefix) + files::describe_os_error(error));
}

json::Ordered preserved_json() {
    json::Ordered out = json::Ordered::array();
    for (std::string_view label : PRESERVED_SCOPES) out.push_back(std::string(label));
    return out;
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

Result<void> sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return fresh_os_failure("Unable to make Start fresh backup metadata durable: ", errno);
    return {};
}

// The database file the account's memory session opens.
fs::path account_memory_database(const fs::path& root, std::string_view account_ref) {
    return root / "system" / "memory" / "accounts" / std::string(account_ref) / "talix.db";
}

// The memory tables the attached account database actually has, in the
// listed order (its schema is the memory store's, not the workspace's).
Result<std::vector<std::string_view>> attached_memory_tables(storage::Connection& db) {
    const std::vector<std::string> present = TRY(db.query_all(
        "SELECT name FROM " + std::string(ACCOUNT_MEMORY_SCHEMA) + ".sqlite_master WHERE type = 'table'",
        [](const storage::Statement& row) { return row.column_text(0); }));
    std::vector<std::string_view> out;
    for (std::string_view table : MEMORY_TABLES)
        for (const std::string& name : present)
            if (name == table) out.push_back(table);
    return out;
}

Result<std::int64_t> delete_attached_memory_rows(storage::Connection& db) {
    std::int64_t total = 0;
    for (std::string_view table : TRY(attached_memory_tables(db))) {
        auto done = db.execute("DELETE FROM " + std::string(ACCOUNT_MEMORY_SCHEMA) + "." + std::string(table));
        if (!done) return fail("Unable to clear " + std::string(table) + ": " + done.error());
        total = saturating_add(total, db.changes());
    }
    return total;
}

// A copy of the account's memory database beside the workspace copy,
// proven and hashed the same way.
struct MemoryCopy {
    fs::path source;
    fs::path copy;
    std::string sha256;
};

Result<MemoryCopy> copy_account_memory(const fs::path& source, const fs::path& folder) {
    auto db = storage::Connection::open(source.string());
    if (!db) return fail("Unable to open the Start fresh backup database: " + db.error());
    MemoryCopy out{.source = source, .copy = folder / "memory-before-reset.sqlite3", .sha256 = {}};
    TRY(create_verified_online_backup(*db, out.copy));
    TRY(verify_sqlite_snapshot(out.copy));
    out.sha256 = TRY(sha256_file(out.copy));
    return out;
}

// Step 10 of a run: every deletion, the re-seeding and the receipt row, all
// inside the open transaction.
struct ClearedWork {
    std::vector<StartFreshClearedScope> cleared;
    std::string receipt_id;
};

Result<ClearedWork> clear_inside_transaction(storage::Connection& db, const StartFreshAppInput& input,
                                             const accounts::authority::ActiveAccountAuthority& authority,
                                             bool account_memory_attached, const fs::path& backup_path,
                                             const std::string& digest, const std::string& reset_at) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    ClearedWork work;
    const std::string& ref = authority.owner_account_ref;
    work.cleared.push_back({std::string(CONTINUITY_SCOPE), TRY(delete_account_rows(db, CONTINUITY_TABLES, ref))});
    if (input.clear_ruvek)
        work.cleared.push_back({std::string(RUVEK_SCOPE), TRY(delete_account_rows(db, RUVEK_TABLES, ref))});
    if (input.clear_memory) {
        std::int64_t count = TRY(delete_account_rows(db, MEMORY_ACCOUNT_TABLES, ref));
        count = saturating_add(count, TRY(delete_all_rows(db)));
        if (account_memory_attached) count = saturating_add(count, TRY(delete_attached_memory_rows(db)));
        work.cleared.push_back({std::string(MEMORY_SCOPE), count});
    }
    TRY(ondova::ledger::ensure_default_ondova_sync(db));
    TRY(accounts::authority::assert_unchanged(db, authority));

    std::int64_t cleared_rows = 0;
    for (const StartFreshClearedScope& scope : work.cleared) cleared_rows = saturating_add(cleared_rows, scope.row_count);
    work.receipt_id = "receipt.start-fresh." + crypto::Uuid::random_v4().compact();
    const std::string proof = "backup=" + backup_path.string() + "\nsha256=" + digest +
                              "\ncleared_rows=" + std::to_string(cleared_rows) +
                              "\nclear_ruvek=" + (input.clear_ruvek ? "true" : "false") +
                              "\nclear_memory=" + (input.clear_memory ? "true" : "false") +
                              "\naccount_credentials_preserved=true\nphone_data_untouched=true";
    TRY(insert_receipt(db, Receipt{.id = work.receipt_id,
                                   .timestamp = reset_at,
                                   .action = "Start fresh",
                                   .target = "TALIX OS local continuity state",
                                   .result = "completed",
                                   .proof = proof}));
    return work;
}

// Leaves the attached account database on every path, so the connection
// goes back to the kept set as it was made.
struct AttachedMemory {
    storage::Connection* db = nullptr;
    ~AttachedMemory() {
        if (db) (void)db->exec("DETACH DATABASE " + std::string(ACCOUNT_MEMORY_SCHEMA));
    }
};

Result<StartFreshAppReceipt> start_fresh_locked(storage::Connection& db, const fs::path& root,
                                                const StartFreshAppInput& input) {
    const accounts::authority::ActiveAccountAuthority authority = TRY(accounts::authority::active(db));
    TRY(accounts::authority::assert_unchanged(db, authority));

    const std::string reset_at = now_rfc3339();
    const std::string stamp = utc_stamp();
    const fs::path folder =
        root / "backups" / ("start-fresh-" + stamp + "-" + crypto::Uuid::random_v4().compact().substr(0, 8));
    // The copy holds every account's data: the folders on the way are
    // owner-only, like the workspace.
    if (auto made = files::ensure_private_dir(folder); !made)
        return fail("Unable to create the Start fresh backup folder: " + made.error());

    const fs::path copy = folder / "talix-before-reset.sqlite3";
    TRY(create_verified_online_backup(db, copy));
    const std::string integrity = TRY(verify_sqlite_snapshot(copy));
    const std::string digest = TRY(sha256_file(copy));
    struct stat info {};
    if (::stat(copy.c_str(), &info) != 0) return fresh_os_failure("Unable to inspect the Start fresh backup: ", errno);
    const auto size = static_cast<std::uint64_t>(info.st_size);

    // "clearMemory" also empties the account's own memory database, so it
    // is copied first, beside the workspace copy.
    std::optional<MemoryCopy> memory_copy;
    if (input.clear_memory) {
        const fs::path source = account_memory_database(root, authority.owner_account_ref);
        std::error_code ec;
        if (fs::is_regular_file(source, ec)) memory_copy = TRY(copy_account_memory(source, folder));
    }

    json::Ordered manifest = json::Ordered::object();
    manifest["schemaVersion"] = std::int64_t{1};
    manifest["status"] = "backup-complete-before-reset";
    manifest["accountRef"] = authority.owner_account_ref;
    manifest["sourceDatabase"] = (root / "system" / "talix.db").string();
    manifest["backupDatabase"] = copy.string();
    manifest["backupSha256"] = digest;
    manifest["backupByteLength"] = size;
    manifest["sqliteIntegrity"] = integrity;
    manifest["requestedClearRuvek"] = input.clear_ruvek;
    manifest["requestedClearMemory"] = input.clear_memory;
    manifest["preserved"] = preserved_json();
    manifest["capturedAt"] = reset_at;
    if (memory_copy) {
        manifest["accountMemorySourceDatabase"] = memory_copy->source.string();
        manifest["accountMemoryBackupDatabase"] = memory_copy->copy.string();
        manifest["accountMemoryBackupSha256"] = memory_copy->sha256;
    }
    TRY(write_json_file(folder / "manifest-before-reset.json", manifest));

    AttachedMemory attached;
    if (memory_copy) {
        auto done = db.execute("ATTACH DATABASE ?1 AS " + std::string(ACCOUNT_MEMORY_SCHEMA), memory_copy->source.string());
        if (!done) return fail("Unable to begin Start fresh reset: " + done.error());
        attached.db = &db;
    }

    if (auto begun = db.exec("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"); !begun)
        return fail("Unable to begin Start fresh reset: " + begun.error());
    auto work = clear_inside_transaction(db, input, authority, memory_copy.has_value(), copy, digest, reset_at);
    if (!work) {
        (void)db.exec("ROLLBACK");
        return fail(work.error());
    }
    TALIX_FAILPOINT("start_fresh.before_commit");
    if (auto committed = db.exec("COMMIT"); !committed) {
        // Nothing was committed; the rollback ends the open transaction so
        // the connection is not handed on with it.
        (void)db.exec("ROLLBACK");
        return fail("Unable to commit Start fresh reset: " + committed.error());
    }
    TRY(ondova::pairing::clear_pairing_setup_code_cache());

    StartFreshAppReceipt receipt{.receipt_id = work->receipt_id,
                                 .status = "completed",
                                 .backup_path = copy.string(),
                                 .backup_sha256 = digest,
                                 .backup_byte_length = size,
                                 .sqlite_integrity = integrity,
                                 .cleared = std::move(work->cleared),
                                 .clear_ruvek = input.clear_ruvek,
                                 .clear_memory = input.clear_memory,
                                 .reset_at = reset_at};
    TRY(write_json_file(folder / "reset-receipt.json", receipt_json(receipt)));
    return receipt;
}

}  // namespace

std::span<const std::string_view> continuity_tables() { return CONTINUITY_TABLES; }
std::span<const std::string_view> ruvek_tables() { return RUVEK_TABLES; }
std::span<const std::string_view> memory_account_tables() { return MEMORY_ACCOUNT_TABLES; }
std::span<const std::string_view> memory_tables() { return MEMORY_TABLES; }
std::span<const std::string_view> preserved_scopes() { return PRESERVED_SCOPES; }

const dispatcher::RecordTable& record_table(const StartFreshAppInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&StartFreshAppInput::confirmation>("confirmation", Presence::required),
        field<&StartFreshAppInput::clear_ruvek>("clearRuvek", Presence::defaulted),
        field<&StartFreshAppInput::clear_memory>("clearMemory", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"StartFreshAppInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, StartFreshAppInput& out) {
    out = dispatcher::read_or_throw<StartFreshAppInput>(value);
}

json::Ordered receipt_json(const StartFreshAppReceipt& receipt) {
    json::Ordered out = json::Ordered::object();
    out["receiptId"] = receipt.receipt_id;
    out["status"] = receipt.status;
    out["backupPath"] = receipt.backup_path;
    out["backupSha256"] = receipt.backup_sha256;
    out["backupByteLength"] = receipt.backup_byte_length;
    out["sqliteIntegrity"] = receipt.sqlite_integrity;
    json::Ordered cleared = json::Ordered::array();
    for (const StartFreshClearedScope& scope : receipt.cleared) {
        json::Ordered row = json::Ordered::object();
        row["scope"] = scope.scope;
        row["rowCount"] = scope.row_count;
        cleared.push_back(std::move(row));
    }
    out["cleared"] = std::move(cleared);
    out["preserved"] = preserved_json();
    out["clearRuvek"] = receipt.clear_ruvek;
    out["clearMemory"] = receipt.clear_memory;
    out["resetAt"] = receipt.reset_at;
    return out;
}

Result<std::int64_t> delete_account_rows(storage::Connection& db, std::span<const std::string_view> tables,
                                         std::string_view owner_account_ref) {
    std::int64_t total = 0;
    for (std::string_view table : tables) {
        // Table names come from the fixed lists above, never from input.
        auto done = db.execute("DELETE FROM " + std::string(table) + " WHERE owner_account_ref = ?1", owner_account_ref);
        if (!done) return fail("Unable to clear " + std::string(table) + ": " + done.error());
        total = saturating_add(total, db.changes());
    }
    return total;
}

Result<std::int64_t> delete_all_rows(storage::Connection& db) {
    std::int64_t total = 0;
    for (std::string_view table : MEMORY_TABLES) {
        auto done = db.execute("DELETE FROM " + std::string(table));
        if (!done) return fail("Unable to clear " + std::string(table) + ": " + done.error());
        total = saturating_add(total, db.changes());
    }
    return total;
}

Result<void> write_json_file(const fs::path& path, const json::Ordered& value) {
    auto pretty = json::write_pretty(value);
    if (!pretty) return fail("Unable to encode Start fresh backup metadata: " + pretty.error());
    const std::string text = *pretty + "\n";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fresh_os_failure("Unable to create Start fresh backup metadata: ", errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd.get(), rest.data(), rest.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return fresh_os_failure("Unable to make Start fresh backup metadata durable: ", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    if (TALIX_FAILPOINT_FAILS("start_fresh.metadata_sync") || ::fsync(fd.get()) != 0)
        return fresh_os_failure("Unable to make Start fresh backup metadata durable: ", errno);
    fd.reset();
    // The umask may only have narrowed the mode asked at creation; this
    // states it exactly.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0600, 0) != 0)
        return fresh_os_failure("Unable to create Start fresh backup metadata: ", errno);
    return sync_folder(path.parent_path());
}

Result<StartFreshAppReceipt> start_fresh_app(const StartFreshAppInput& input) {
    const fs::path first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first_root));
    const fs::path root = TRY(workspace::workspace_root());
    storage::Connection db = TRY(workspace::open_database(root));
    return start_fresh_in(db, root, input);
}

Result<StartFreshAppReceipt> start_fresh_in(storage::Connection& db, const fs::path& root,
                                            const StartFreshAppInput& input) {
    // Checked after the workspace is ready, before anything is copied.
    if (input.confirmation != "RESET") return fail(std::string(TYPE_RESET));

    StartFreshAppReceipt receipt;
    {
        auto guard = TRY(accounts::authority::transition());
        receipt = TRY(start_fresh_locked(db, root, input));
    }
    workspace::AppState state = TRY(workspace::load_state(db, root));
    TRY(workspace::write_snapshot_files(root, state));
    return receipt;
}

namespace {

Result<json::Ordered> start_fresh_command(const StartFreshAppInput& input) {
    return receipt_json(TRY(start_fresh_app(input)));
}

}  // namespace

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_lane;
    dispatcher::CommandTable table;
    // The copy and the transaction can take long on a large workspace; the
    // lane keeps a second run behind the first, and reads never wait on it.
    table.push_back(command<&start_fresh_command>("start_fresh_app", on_lane(dispatcher::lanes::WORKSPACE_RESET),
                                                  arg<StartFreshAppInput>("input")));
    return table;
}

}  // namespace talix::app_reset
