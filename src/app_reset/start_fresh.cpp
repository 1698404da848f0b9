#include "app_reset/start_fresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "knowledge/folders/store.h"
#include "ondova/pairing/expiry.h"
#include "ondova/sync/ledger/store.h"
#include "storage/commit_hold.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/continuity_lock.h"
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

constexpr std::array<std::string_view, 17> RUVEK_TABLES = {
    "ruvek_conversation_imports", "ruvek_conversation_drafts", "ruvek_memory_to_follow", "ruvek_search_terms", "ruvek_search_pending", "ruvek_search_docs", "ruvek_search_accounts",
    "ruvek_message_attachments", "ruvek_tool_approvals", "ruvek_run_iterations", "ruvek_request_id_reconciliations",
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

// The memory tables the account's memory database actually has, in the
// listed order (its schema is the memory store's, not the workspace's).
Result<std::vector<std::string_view>> account_memory_tables_present(storage::Connection& memory) {
    const std::vector<std::string> present = TRY(memory.query_all(
        "SELECT name FROM sqlite_master WHERE type = 'table'",
        [](const storage::Statement& row) { return row.column_text(0); }));
    std::vector<std::string_view> out;
    for (std::string_view table : MEMORY_TABLES)
        for (const std::string& name : present)
            if (name == table) out.push_back(table);
    return out;
}

// Brain search's index keeps each record's text lower-cased beside the
// records, and its queue names every record just deleted: both are emptied
// with the records, not left for the next search to fold away. A database
// older than the index has neither.
Result<void> clear_brain_search_index(storage::Connection& db) {
    auto present = TRY(db.query_one(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'memory_search_text'",
        [](const storage::Statement&) { return 1; }));
    if (!present) return {};
    auto done = db.exec(
        "DELETE FROM memory_search_queue; DELETE FROM memory_search_docs;"
        " INSERT INTO memory_search_text (memory_search_text) VALUES ('delete-all')");
    if (!done) return fail("Unable to clear the memory search index: " + done.error());
    auto words = TRY(db.query_one(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'memory_search_words'",
        [](const storage::Statement&) { return 1; }));
    if (words) done = db.exec("INSERT INTO memory_search_words (memory_search_words) VALUES ('delete-all')");
    if (!done) return fail("Unable to clear the memory search index: " + done.error());
    return {};
}

Result<std::int64_t> delete_account_memory_rows(storage::Connection& memory) {
    std::int64_t total = 0;
    for (std::string_view table : TRY(account_memory_tables_present(memory))) {
        auto done = memory.execute("DELETE FROM " + std::string(table));
        if (!done) return fail("Unable to clear " + std::string(table) + ": " + done.error());
        total = saturating_add(total, memory.changes());
    }
    TRY(clear_brain_search_index(memory));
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

std::int64_t cleared_total(const std::vector<StartFreshClearedScope>& cleared) {
    std::int64_t total = 0;
    for (const StartFreshClearedScope& scope : cleared) total = saturating_add(total, scope.row_count);
    return total;
}

std::string proof_text(const StartFreshAppReceipt& receipt) {
    return "backup=" + receipt.backup_path + "\nsha256=" + receipt.backup_sha256 +
           "\ncleared_rows=" + std::to_string(cleared_total(receipt.cleared)) +
           "\nclear_ruvek=" + (receipt.clear_ruvek ? "true" : "false") +
           "\nclear_memory=" + (receipt.clear_memory ? "true" : "false") +
           "\naccount_credentials_preserved=true\nphone_data_untouched=true";
}

// The receipt row's result while the run's memory step is still to commit:
// the Workspace lists the run as what it is until then.
constexpr std::string_view MEMORY_STEP_WAITING = "waiting to clear the memory";

// With `memory_step_follows` the row says the run waits for its memory
// step; mark_start_fresh_receipt_completed turns it into "completed".
Result<void> insert_start_fresh_receipt(storage::Connection& db, const StartFreshAppReceipt& receipt,
                                        bool memory_step_follows) {
    return insert_receipt(db, Receipt{.id = receipt.receipt_id,
                                      .timestamp = receipt.reset_at,
                                      .action = "Start fresh",
                                      .target = "TALIX OS local continuity state",
                                      .result = memory_step_follows ? std::string(MEMORY_STEP_WAITING) : "completed",
                                      .proof = proof_text(receipt)});
}

Result<void> mark_start_fresh_receipt_completed(storage::Connection& db, const StartFreshAppReceipt& receipt) {
    auto done = db.execute("UPDATE receipts SET result = 'completed' WHERE id = ?1 AND result = ?2", receipt.receipt_id,
                           MEMORY_STEP_WAITING);
    if (!done) return fail("Unable to record the Start fresh receipt: " + done.error());
    return {};
}

// The deletions of the chosen scopes in the workspace database's open
// transaction; `account_memory_rows` (already deleted in the account's own
// memory database) counts in the memory scope.
Result<std::vector<StartFreshClearedScope>> clear_workspace_rows(storage::Connection& db, bool clear_ruvek,
                                                                 bool clear_memory, const std::string& ref,
                                                                 std::int64_t account_memory_rows) {
    std::vector<StartFreshClearedScope> cleared;
    cleared.push_back({std::string(CONTINUITY_SCOPE), TRY(delete_account_rows(db, CONTINUITY_TABLES, ref))});
    if (clear_ruvek) {
        // The search index's rows carry no account: they go by the account's
        // rows that number them, before those (a database older than a
        // table of the index has none of its rows). The earlier index
        // numbers them in its own table, the lean one by the rowids of the
        // messages and conversations.
        const struct {
            std::string_view table;
            std::string_view sql;
        } index_rows[] = {
            {"ruvek_search_index",
             "DELETE FROM ruvek_search_index WHERE rowid IN (SELECT doc FROM ruvek_search_docs"
             " WHERE owner_account_ref = ?1)"},
            {"ruvek_search_message_words",
             "DELETE FROM ruvek_search_message_words WHERE rowid IN (SELECT rowid FROM ruvek_messages"
             " WHERE owner_account_ref = ?1)"},
            {"ruvek_search_title_words",
             "DELETE FROM ruvek_search_title_words WHERE rowid IN (SELECT rowid FROM ruvek_conversations"
             " WHERE owner_account_ref = ?1)"},
        };
        for (const auto& rows : index_rows) {
            const auto present = TRY(db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                                  [](const storage::Statement&) { return 1; }, rows.table));
            if (!present) continue;
            auto index = db.execute(rows.sql, ref);
            if (!index) return fail("Unable to clear the Ruvek search index: " + index.error());
        }
        cleared.push_back({std::string(RUVEK_SCOPE), TRY(delete_account_rows(db, RUVEK_TABLES, ref))});
    }
    if (clear_memory) {
        std::int64_t count = TRY(delete_account_rows(db, MEMORY_ACCOUNT_TABLES, ref));
        count = saturating_add(count, TRY(delete_all_rows(db)));
        count = saturating_add(count, account_memory_rows);
        cleared.push_back({std::string(MEMORY_SCOPE), count});
    }
    return cleared;
}

// Step 10 of a run: every deletion, the re-seeding and the receipt row, all
// inside the open transaction. Fills in the receipt's id and cleared scopes.
Result<void> clear_inside_transaction(storage::Connection& db, const StartFreshAppInput& input,
                                      const accounts::authority::ActiveAccountAuthority& authority,
                                      std::int64_t account_memory_rows, bool memory_step_follows,
                                      StartFreshAppReceipt& receipt) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    receipt.cleared = TRY(clear_workspace_rows(db, input.clear_ruvek, input.clear_memory,
                                               authority.owner_account_ref, account_memory_rows));
    TRY(ondova::ledger::ensure_default_ondova_sync(db));
    TRY(accounts::authority::assert_unchanged(db, authority));
    receipt.receipt_id = "receipt.start-fresh." + crypto::Uuid::random_v4().compact();
    return insert_start_fresh_receipt(db, receipt, memory_step_follows);
}

// ------------------------------------------------------------ the journal
//
// The workspace database and the account's memory database commit one after
// the other (SQLite makes no commit across two write-ahead-logged databases
// atomic), so a run names what it is about to commit in this file first.
// The memory database commits first and the workspace database, which holds
// the receipt row, last; the receipt file follows and the journal goes. A
// start that finds the journal finishes the run from it.

fs::path start_fresh_journal_path(const fs::path& root) { return root / "system" / "start-fresh-journal.json"; }

// A journal is a few hundred bytes; anything far larger is not one.
constexpr std::size_t JOURNAL_LIMIT = 64 * 1024;

struct StartFreshJournal {
    fs::path folder;
    std::string account_ref;
    std::optional<fs::path> account_memory_database;
    StartFreshAppReceipt receipt;
};

Result<void> write_start_fresh_journal(const fs::path& root, const StartFreshJournal& journal) {
    json::Ordered out = json::Ordered::object();
    out["schemaVersion"] = std::int64_t{1};
    out["status"] = "committing";
    out["folder"] = journal.folder.string();
    out["accountRef"] = journal.account_ref;
    out["accountMemoryDatabase"] =
        journal.account_memory_database ? json::Ordered(journal.account_memory_database->string()) : json::Ordered();
    out["receipt"] = receipt_json(journal.receipt);
    auto pretty = json::write_pretty(out);
    if (!pretty) return fail("Unable to encode Start fresh backup metadata: " + pretty.error());
    if (auto written = files::atomic_write(start_fresh_journal_path(root), *pretty + "\n"); !written)
        return fail("Unable to record the Start fresh step: " + written.error());
    return {};
}

Result<void> remove_start_fresh_journal(const fs::path& root) {
    const fs::path path = start_fresh_journal_path(root);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fresh_os_failure("Unable to remove the Start fresh journal: ", errno);
    return sync_folder(path.parent_path());
}

Result<StartFreshAppReceipt> receipt_from_json(const json::Value& value) {
    if (!value.is_object()) return fail("the receipt is not an object");
    StartFreshAppReceipt out;
    try {
        out.receipt_id = value.at("receiptId").get<std::string>();
        out.status = value.at("status").get<std::string>();
        out.backup_path = value.at("backupPath").get<std::string>();
        out.backup_sha256 = value.at("backupSha256").get<std::string>();
        out.backup_byte_length = value.at("backupByteLength").get<std::uint64_t>();
        out.sqlite_integrity = value.at("sqliteIntegrity").get<std::string>();
        for (const json::Value& scope : value.at("cleared"))
            out.cleared.push_back({scope.at("scope").get<std::string>(), scope.at("rowCount").get<std::int64_t>()});
        out.clear_ruvek = value.at("clearRuvek").get<bool>();
        out.clear_memory = value.at("clearMemory").get<bool>();
        out.reset_at = value.at("resetAt").get<std::string>();
    } catch (const json::Value::exception& error) {
        return fail(std::string("the receipt is incomplete: ") + error.what());
    }
    return out;
}

// None when no run was left unfinished.
Result<std::optional<StartFreshJournal>> read_start_fresh_journal(const fs::path& root) {
    const fs::path path = start_fresh_journal_path(root);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<StartFreshJournal>();
        return fresh_os_failure("Unable to read the Start fresh journal: ", errno);
    }
    auto text = files::read_file_trusted(path, JOURNAL_LIMIT);
    if (!text) return fail("Unable to read the Start fresh journal: " + text.error());
    auto value = json::parse_strict(*text);
    if (!value) return fail("Unable to read the Start fresh journal: " + value.error());
    StartFreshJournal journal;
    try {
        if (value->at("schemaVersion").get<std::int64_t>() != 1)
            return fail("Unable to read the Start fresh journal: its version is not known.");
        journal.folder = value->at("folder").get<std::string>();
        journal.account_ref = value->at("accountRef").get<std::string>();
        const json::Value& memory = value->at("accountMemoryDatabase");
        if (!memory.is_null()) journal.account_memory_database = fs::path(memory.get<std::string>());
        auto receipt = receipt_from_json(value->at("receipt"));
        if (!receipt) return fail("Unable to read the Start fresh journal: " + receipt.error());
        journal.receipt = std::move(*receipt);
    } catch (const json::Value::exception& error) {
        return fail(std::string("Unable to read the Start fresh journal: ") + error.what());
    }
    return std::optional<StartFreshJournal>(std::move(journal));
}

Result<void> commit_or_roll_back(storage::Connection& db) {
    if (auto committed = db.exec("COMMIT"); !committed) {
        (void)db.exec("ROLLBACK");
        return fail("Unable to commit Start fresh reset: " + committed.error());
    }
    return {};
}

Result<storage::Connection> open_account_memory(const fs::path& path) {
    auto memory = storage::Connection::open(path.string(), {.mode = storage::OpenMode::ReadWrite});
    if (!memory) return fail("Unable to open the account's memory database for Start fresh: " + memory.error());
    TRY(memory->set_busy_timeout(5000));
    return std::move(*memory);
}

void retry_waiting_start_fresh(const fs::path& root, const fs::path& memory_database);

// A sentence of this module after an error sentence, which SQLite's and
// the system's texts end without a full stop.
std::string then_say(std::string error, std::string_view next) {
    if (!error.empty() && error.back() != '.') error += '.';
    return error + " " + std::string(next);
}

// What a run that waits answers: `then` after the failure, which a full
// disk's sentence replaces (the system's text would say nothing was kept).
std::string waiting_answer(std::string error, std::string_view then) {
    if (files::names_full_disk(error)) return std::string(START_FRESH_DISK_FULL) + " " + std::string(then);
    return then_say(std::move(error), then);
}

// From the run's first commit until it is finished, no other writer of
// this process commits to the account's memory database; the scheduler's
// tick retries the run meanwhile.
void hold_account_memory(const fs::path& root, const fs::path& path) {
    storage::hold_commits(path, std::string(START_FRESH_HOLDS_MEMORY),
                          [root, path] { retry_waiting_start_fresh(root, path); });
}

void release_account_memory(const fs::path& path) { storage::release_commits(path); }

// Whether the disk that holds `path` has room for its deletion now: its
// write-ahead log can take up to the file's own size.
bool room_for_memory_step(const fs::path& path) {
    struct stat info {};
    struct statvfs disk {};
    if (::stat(path.c_str(), &info) != 0 || ::statvfs(path.parent_path().c_str(), &disk) != 0) return true;
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize > static_cast<std::uint64_t>(info.st_size);
}

// Only once the disk has room again: on a full disk each try would delete
// and roll back the whole memory for nothing.
void retry_waiting_start_fresh(const fs::path& root, const fs::path& memory_database) {
    if (room_for_memory_step(memory_database)) (void)finish_interrupted_start_fresh(root);
}

// Whether the workspace database holds the run's receipt row: its commit,
// the first of the two, has landed.
Result<bool> workspace_step_committed(storage::Connection& db, const StartFreshAppReceipt& receipt) {
    return TRY(db.query_one("SELECT 1 FROM receipts WHERE id = ?1", [](const storage::Statement&) { return 1; },
                            receipt.receipt_id))
        .has_value();
}

// The commit of the run's memory step, the one commit the hold lets pass.
Result<void> commit_account_memory(storage::Connection& memory) {
    storage::CommitHoldPass pass;
    if (TALIX_FAILPOINT_FAILS("start_fresh.memory_commit")) {
        (void)memory.exec("ROLLBACK");
        return fresh_os_failure("Unable to commit Start fresh reset: ", errno);
    }
    return commit_or_roll_back(memory);
}

// Whether the run's memory commit has landed, told by the account's memory
// database itself: it deleted every row of the memory tables and of the
// search index in one transaction, and the hold has kept every other writer
// of this process out since the run's first commit, so those tables are all
// empty exactly when it landed (or when there was nothing to delete, which
// is the same outcome). Reads only: on a full disk the answer needs no room.
Result<bool> account_memory_cleared(storage::Connection& memory) {
    std::vector<std::string_view> tables = TRY(account_memory_tables_present(memory));
    for (std::string_view index : {std::string_view("memory_search_docs"), std::string_view("memory_search_queue")}) {
        auto present = TRY(memory.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                            [](const storage::Statement&) { return 1; }, index));
        if (present) tables.push_back(index);
    }
    for (std::string_view table : tables) {
        // Table names come from the fixed lists above, never from input.
        auto row = memory.query_one("SELECT 1 FROM " + std::string(table) + " LIMIT 1",
                                    [](const storage::Statement&) { return 1; });
        if (!row) return fail("Unable to read " + std::string(table) + ": " + row.error());
        if (*row) return false;
    }
    return true;
}

// The account's memory database emptied and committed past the hold that
// keeps every other writer out until the run is finished. One the run's
// own commit emptied already is left as it is: writing it again would only
// need room the disk may not have. `known_intact` turns true once the
// memory was read as not yet cleared: a failure after that leaves it as it
// was (its transaction rolls back); one before it (the database could not
// even be opened or read, as on a full disk) leaves it unknown.
Result<void> clear_account_memory_now(const fs::path& path, bool& known_intact) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    storage::Connection memory = TRY(open_account_memory(path));
    if (TRY(account_memory_cleared(memory))) return {};
    known_intact = true;
    if (auto begun = memory.exec("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin Start fresh reset: " + begun.error());
    if (auto cleared = delete_account_memory_rows(memory); !cleared) {
        (void)memory.exec("ROLLBACK");
        return fail(cleared.error());
    }
    return commit_account_memory(memory);
}

// The rest of a run the journal names. Unless the workspace database holds
// the run's receipt row, its deletions run again and the row is added;
// then the account's memory database is emptied (again: the hold kept
// every other writer out since the run's first commit, so only what the
// run meant to delete can be there); then the receipt file, and the journal
// and the hold go.
Result<StartFreshAppReceipt> finish_from_journal(storage::Connection& db, const fs::path& root,
                                                 const StartFreshJournal& journal, bool& memory_cleared,
                                                 bool& memory_intact) {
    const StartFreshAppReceipt& receipt = journal.receipt;
    if (journal.account_memory_database)
        hold_account_memory(root, *journal.account_memory_database);
    if (!TRY(workspace_step_committed(db, receipt))) {
        const auto authority = TRY(accounts::authority::active(db));
        if (authority.owner_account_ref != journal.account_ref)
            return fail("Start fresh of " + journal.account_ref +
                        " did not finish, and another account is signed in now.");
        if (auto begun = db.exec("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"); !begun)
            return fail("Unable to begin Start fresh reset: " + begun.error());
        auto redone = [&]() -> Result<void> {
            TRY(accounts::authority::assert_unchanged(db, authority));
            (void)TRY(clear_workspace_rows(db, receipt.clear_ruvek, receipt.clear_memory, journal.account_ref, 0));
            TRY(ondova::ledger::ensure_default_ondova_sync(db));
            return insert_start_fresh_receipt(db, receipt, journal.account_memory_database.has_value());
        }();
        if (!redone) {
            (void)db.exec("ROLLBACK");
            return fail(redone.error());
        }
        TRY(commit_or_roll_back(db));
    }
    if (journal.account_memory_database)
        TRY(clear_account_memory_now(*journal.account_memory_database, memory_intact));
    // The index of the folders given as knowledge is made from the folders
    // again; it goes with the memory it lies beside.
    if (receipt.clear_memory)
        TRY(knowledge::folders::clear_index_file(knowledge::folders::index_path(root, journal.account_ref)));
    memory_cleared = true;
    if (TALIX_FAILPOINT_FAILS("start_fresh.finish_record"))
        return fresh_os_failure("Unable to record the Start fresh receipt: ", errno);
    TRY(mark_start_fresh_receipt_completed(db, receipt));
    const fs::path receipt_file = journal.folder / "reset-receipt.json";
    std::error_code ec;
    if (!fs::exists(receipt_file, ec)) TRY(write_json_file(receipt_file, receipt_json(receipt)));
    TRY(remove_start_fresh_journal(root));
    if (journal.account_memory_database) release_account_memory(*journal.account_memory_database);
    return receipt;
}

// A run that could not be finished now. When its first commit had not
// landed, nothing of it is in either database: the journal goes with the
// hold, so nothing written from now on is deleted by a later resumption,
// and the user runs it again. Otherwise the journal and the hold stay for
// the next try, and the answer says whether the memory is cleared already
// (`memory_cleared`: only the run's last records wait) or still waits, and
// says the memory stays as it was only when it was read so
// (`memory_intact`).
Error settle_unfinished(storage::Connection& db, const fs::path& root, const StartFreshJournal& journal,
                        std::string error, bool memory_cleared = false, bool memory_intact = true) {
    if (memory_cleared) {
        if (journal.account_memory_database) hold_account_memory(root, *journal.account_memory_database);
        return fail(waiting_answer(std::move(error), START_FRESH_CLEARED_NOT_RECORDED));
    }
    auto committed = workspace_step_committed(db, journal.receipt);
    if (!committed || *committed) {
        if (!journal.account_memory_database) return fail(then_say(std::move(error), START_FRESH_TRIED_AGAIN));
        hold_account_memory(root, *journal.account_memory_database);
        // The hold's retry finishes it once the disk has room.
        if (committed)
            return fail(waiting_answer(std::move(error),
                                       memory_intact ? START_FRESH_UNFINISHED : START_FRESH_MEMORY_UNREAD));
        return fail(then_say(std::move(error), START_FRESH_TRIED_AGAIN) + " " + std::string(START_FRESH_MEMORY_WAITS));
    }
    if (auto removed = remove_start_fresh_journal(root); !removed)
        return fail(then_say(std::move(error), removed.error()));
    if (journal.account_memory_database) release_account_memory(*journal.account_memory_database);
    return fail(then_say(std::move(error), START_FRESH_NOTHING_CLEARED));
}

Result<StartFreshAppReceipt> finish_or_settle(storage::Connection& db, const fs::path& root,
                                              const StartFreshJournal& journal) {
    bool memory_cleared = false;
    bool memory_intact = false;
    auto finished = finish_from_journal(db, root, journal, memory_cleared, memory_intact);
    if (!finished)
        return settle_unfinished(db, root, journal, std::move(finished).error(), memory_cleared, memory_intact);
    return finished;
}

// A run's backup folder holds a receipt file once the run is finished. One
// without it that no journal names is what a run left that ended before it
// cleared anything (killed, failed, or dropped at a start): its copy,
// perhaps cut off, is of no use and goes at the next start. The caller holds
// the transition lock, so no run is making its folder meanwhile.
void sweep_unfinished_backup_folders(const fs::path& root, const std::optional<fs::path>& journal_folder) {
    std::error_code ec;
    std::vector<fs::path> unfinished;
    for (fs::directory_iterator it(root / "backups", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& folder = it->path();
        if (!folder.filename().string().starts_with("start-fresh-")) continue;
        std::error_code kind;
        if (!fs::is_directory(fs::symlink_status(folder, kind))) continue;
        if (journal_folder && folder.lexically_normal() == journal_folder->lexically_normal()) continue;
        if (fs::exists(fs::symlink_status(folder / "reset-receipt.json", kind))) continue;
        unfinished.push_back(folder);
    }
    for (const fs::path& folder : unfinished) fs::remove_all(folder, ec);
}

Result<StartFreshAppReceipt> start_fresh_locked(storage::Connection& db, const fs::path& root,
                                                const StartFreshAppInput& input) {
    // A run that stopped between its commits is finished before a new one
    // begins, so the new copy holds the state the user asked for then.
    if (auto pending = TRY(read_start_fresh_journal(root))) TRY(finish_or_settle(db, root, *pending));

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

    // Both transactions stay open until the journal names them, so a failure
    // before it rolls back each database whole.
    std::optional<storage::Connection> memory;
    std::int64_t memory_rows = 0;
    if (memory_copy) {
        memory = TRY(open_account_memory(memory_copy->source));
        if (auto begun = memory->exec("BEGIN IMMEDIATE"); !begun)
            return fail("Unable to begin Start fresh reset: " + begun.error());
        auto cleared = delete_account_memory_rows(*memory);
        if (!cleared) {
            (void)memory->exec("ROLLBACK");
            return fail(cleared.error());
        }
        memory_rows = *cleared;
    }
    auto roll_back_memory = [&] {
        if (memory) (void)memory->exec("ROLLBACK");
    };

    if (auto begun = db.exec("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"); !begun) {
        roll_back_memory();
        return fail("Unable to begin Start fresh reset: " + begun.error());
    }
    StartFreshAppReceipt receipt{.receipt_id = {},
                                 .status = "completed",
                                 .backup_path = copy.string(),
                                 .backup_sha256 = digest,
                                 .backup_byte_length = size,
                                 .sqlite_integrity = integrity,
                                 .cleared = {},
                                 .clear_ruvek = input.clear_ruvek,
                                 .clear_memory = input.clear_memory,
                                 .reset_at = reset_at};
    if (auto work = clear_inside_transaction(db, input, authority, memory_rows, memory_copy.has_value(), receipt);
        !work) {
        (void)db.exec("ROLLBACK");
        roll_back_memory();
        return fail(work.error());
    }
    TALIX_FAILPOINT("start_fresh.before_commit");
    const StartFreshJournal journal{.folder = folder,
                                    .account_ref = authority.owner_account_ref,
                                    .account_memory_database =
                                        memory_copy ? std::optional(memory_copy->source) : std::nullopt,
                                    .receipt = receipt};
    if (auto recorded = write_start_fresh_journal(root, journal); !recorded) {
        (void)db.exec("ROLLBACK");
        roll_back_memory();
        return fail(recorded.error());
    }
    TALIX_FAILPOINT("start_fresh.journal_written");
    // The workspace commits first; from then on until the journal goes,
    // only this run may commit to the account's memory database, so its
    // step, done now or resumed later, deletes nothing written after the
    // reset.
    if (memory_copy) hold_account_memory(root, memory_copy->source);
    if (auto committed = commit_or_roll_back(db); !committed) {
        roll_back_memory();
        (void)remove_start_fresh_journal(root);
        if (memory_copy) release_account_memory(memory_copy->source);
        return fail(committed.error());
    }
    TALIX_FAILPOINT("start_fresh.between_commits");
    if (memory) {
        // The journal and the hold stay: the next start (or run) finishes
        // the memory's part.
        if (auto committed = commit_account_memory(*memory); !committed)
            return fail(waiting_answer(committed.error(), START_FRESH_UNFINISHED));
    }
    TALIX_FAILPOINT("start_fresh.committed");
    // Everything is cleared now: a failure of the last steps says so, and
    // the journal finishes them.
    auto recorded = [&]() -> Result<void> {
        if (input.clear_memory)
            TRY(knowledge::folders::clear_index_file(knowledge::folders::index_path(root, authority.owner_account_ref)));
        TRY(mark_start_fresh_receipt_completed(db, receipt));
        TRY(ondova::pairing::clear_pairing_setup_code_cache());
        TRY(write_json_file(folder / "reset-receipt.json", receipt_json(receipt)));
        return remove_start_fresh_journal(root);
    }();
    if (!recorded) return fail(waiting_answer(std::move(recorded).error(), START_FRESH_CLEARED_NOT_RECORDED));
    if (memory_copy) release_account_memory(memory_copy->source);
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
    TRY(clear_brain_search_index(db));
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

bool start_fresh_waiting(const fs::path& root) {
    struct stat info {};
    if (::lstat(start_fresh_journal_path(root).c_str(), &info) != 0) return false;
    auto journal = read_start_fresh_journal(root);
    // A journal that cannot be read is reported by the start that finds it.
    return journal && *journal && (*journal)->account_memory_database.has_value();
}

std::optional<std::string> finish_interrupted_start_fresh(const fs::path& root) {
    auto finished = [&]() -> Result<std::optional<StartFreshAppReceipt>> {
        auto guard = accounts::authority::transition();
        if (!guard) return fail(then_say(guard.error(), START_FRESH_TRIED_AGAIN));
        // Under the lock: a run that finished it meanwhile removed it, and
        // no run is making its folder while the sweep looks.
        auto pending = read_start_fresh_journal(root);
        if (!pending) return fail(then_say(pending.error(), START_FRESH_TRIED_AGAIN));
        if (!*pending) {
            sweep_unfinished_backup_folders(root, std::nullopt);
            return std::optional<StartFreshAppReceipt>();
        }
        auto db = workspace::open_database(root);
        if (!db) return fail(then_say(db.error(), START_FRESH_TRIED_AGAIN));
        auto done = finish_or_settle(*db, root, **pending);
        // The folder of a run kept to finish later stays with its journal.
        auto kept = read_start_fresh_journal(root);
        if (kept) sweep_unfinished_backup_folders(root, *kept ? std::optional((*kept)->folder) : std::nullopt);
        return std::optional<StartFreshAppReceipt>(TRY(std::move(done)));
    }();
    if (!finished) return std::string(START_FRESH_RESUMING) + ", but it could not: " + finished.error();
    if (!*finished) return std::nullopt;
    return std::string(START_FRESH_RESUMING) + ". It is complete now: receipt " + (*finished)->receipt_id + ".";
}


Result<StartFreshAppReceipt> start_fresh_in(storage::Connection& db, const fs::path& root,
                                            const StartFreshAppInput& input) {
    // Checked after the workspace is ready, before anything is copied.
    if (input.confirmation != "RESET") return fail(std::string(TYPE_RESET));

    Result<StartFreshAppReceipt> ran;
    {
        auto guard = TRY(accounts::authority::transition());
        ran = start_fresh_locked(db, root, input);
    }
    // Once its first commit landed, whatever came after, the run has deleted
    // the data synced with the phone: a damaged value among it no longer
    // locks anything.
    workspace::recheck_damaged_continuity_storage(db);
    StartFreshAppReceipt receipt = TRY(std::move(ran));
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
