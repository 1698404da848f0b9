#include "workspace/database.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_authority.h"
#include "artifacts/migrations.h"
#include "background/storage.h"
#include "accounts/account_state.h"
#include "base/step_progress.h"
#include "workspace/app_state.h"
#include "workspace/continuity_lock.h"
#include "workspace/core_schema.h"
#include "workspace/default_records.h"
#include "workspace/machines.h"
#include "memory/default_vault.h"
#include "ondova/sync_defaults.h"
#include "local_control/approvals_schema.h"
#include "providers/provider_credential_recovery.h"
#include "providers/provider_state.h"
#include "workspace/snapshots.h"
#include "workspace/startup_initialization.h"
#include "workspace/workspace_layout.h"
#include "workspace/workspace_root.h"
#include "memory/migrations.h"
#include "native_lanes/schema.h"
#include "providers/oauth/sealed_storage.h"
#include "ondova/at_rest/migration.h"
#include "ondova/at_rest/verification_mark.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/export_gate/export_domains.h"
#include "ondova/migrations/runner.h"
#include "ruvek/migrations/run.h"
#include "scheduler/storage.h"
#include "session_cleanup/cleanup_ref.h"
#include "second_brain/store.h"
#include "skills_catalog/import.h"
#include "skills_catalog/schema.h"
#include "storage/file_schema_mark.h"
#include "storage/unsynced_commits.h"
#include "user_profiles/legacy_backup.h"
#include "vault/schema.h"
#include "voice/storage.h"
#include "zurirorer/schema.h"

namespace talix::workspace {
namespace {

// SQLite reads a file name that begins with "file:" as a URI when URI names
// are allowed, so a relative workspace root named "file:…" would open some
// other file (or an in-memory database, given "?mode=memory"). "./" in front
// names the same file and keeps it a plain path. Absolute paths begin with
// "/" and are never affected.
std::string sqlite_file_name(const std::filesystem::path& file) {
    std::string name = file.string();
    if (name.starts_with("file:")) name.insert(0, "./");
    return name;
}

bool is_identifier_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

constexpr std::array<AddedColumn, 36> ADDED_COLUMNS = {{
    {"machines", "sudo_credential_id", "ALTER TABLE machines ADD COLUMN sudo_credential_id TEXT"},
    {"machines", "kind", "ALTER TABLE machines ADD COLUMN kind TEXT NOT NULL DEFAULT 'ssh'"},
    {"machines", "sudo_access", "ALTER TABLE machines ADD COLUMN sudo_access INTEGER NOT NULL DEFAULT 0"},
    {"agents", "working_directory", "ALTER TABLE agents ADD COLUMN working_directory TEXT"},
    {"agents", "message_command", "ALTER TABLE agents ADD COLUMN message_command TEXT"},
    {"projects", "owner_account_ref", "ALTER TABLE projects ADD COLUMN owner_account_ref TEXT"},
    {"projects", "revision", "ALTER TABLE projects ADD COLUMN revision INTEGER NOT NULL DEFAULT 1"},
    {"projects", "origin_device_id", "ALTER TABLE projects ADD COLUMN origin_device_id TEXT"},
    {"projects", "source_device_id", "ALTER TABLE projects ADD COLUMN source_device_id TEXT"},
    {"projects", "goal_md", "ALTER TABLE projects ADD COLUMN goal_md TEXT"},
    {"projects", "source_host", "ALTER TABLE projects ADD COLUMN source_host TEXT"},
    {"projects", "logo_ref", "ALTER TABLE projects ADD COLUMN logo_ref TEXT"},
    {"projects", "tombstone", "ALTER TABLE projects ADD COLUMN tombstone INTEGER NOT NULL DEFAULT 0"},
    {"account_state", "account_id", "ALTER TABLE account_state ADD COLUMN account_id INTEGER"},
    {"account_state", "access_source", "ALTER TABLE account_state ADD COLUMN access_source TEXT"},
    {"account_state", "session_credential_id", "ALTER TABLE account_state ADD COLUMN session_credential_id TEXT"},
    {"provider_state", "owner_account_id", "ALTER TABLE provider_state ADD COLUMN owner_account_id INTEGER"},
    {"provider_state", "oauth_auth_url", "ALTER TABLE provider_state ADD COLUMN oauth_auth_url TEXT"},
    {"provider_state", "oauth_redirect_uri", "ALTER TABLE provider_state ADD COLUMN oauth_redirect_uri TEXT"},
    {"provider_state", "oauth_scopes_json",
     "ALTER TABLE provider_state ADD COLUMN oauth_scopes_json TEXT NOT NULL DEFAULT '[]'"},
    {"provider_state", "oauth_error", "ALTER TABLE provider_state ADD COLUMN oauth_error TEXT"},
    {"provider_state", "state_revision",
     "ALTER TABLE provider_state ADD COLUMN state_revision INTEGER NOT NULL DEFAULT 1"},
    {"memory_vault", "name", "ALTER TABLE memory_vault ADD COLUMN name TEXT NOT NULL DEFAULT 'TALIX Vault'"},
    {"memory_vault", "connector_kind",
     "ALTER TABLE memory_vault ADD COLUMN connector_kind TEXT NOT NULL DEFAULT 'local_folder'"},
    {"memory_vault", "machine_id", "ALTER TABLE memory_vault ADD COLUMN machine_id TEXT"},
    {"memory_vault", "skipped_note_count",
     "ALTER TABLE memory_vault ADD COLUMN skipped_note_count INTEGER NOT NULL DEFAULT 0"},
    {"memory_vault", "skipped_notes_json",
     "ALTER TABLE memory_vault ADD COLUMN skipped_notes_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "relative_path", "ALTER TABLE memory_notes ADD COLUMN relative_path TEXT NOT NULL DEFAULT ''"},
    {"memory_notes", "hash", "ALTER TABLE memory_notes ADD COLUMN hash TEXT NOT NULL DEFAULT ''"},
    {"memory_notes", "backlinks_json",
     "ALTER TABLE memory_notes ADD COLUMN backlinks_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "frontmatter_json",
     "ALTER TABLE memory_notes ADD COLUMN frontmatter_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "attachments_json",
     "ALTER TABLE memory_notes ADD COLUMN attachments_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "project_refs_json",
     "ALTER TABLE memory_notes ADD COLUMN project_refs_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "agent_refs_json",
     "ALTER TABLE memory_notes ADD COLUMN agent_refs_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_agent_links", "access_mode",
     "ALTER TABLE memory_agent_links ADD COLUMN access_mode TEXT NOT NULL DEFAULT 'shared_mesh'"},
    {"memory_agent_links", "scopes_json",
     "ALTER TABLE memory_agent_links ADD COLUMN scopes_json TEXT NOT NULL DEFAULT '[]'"},
}};

// Index of the first memory_vault addition: the repairs of the account and
// provider tables belong between the provider_state additions and it.
constexpr std::size_t FIRST_MEMORY_VAULT_COLUMN = 22;

// The steps apply_schema_steps counts: its own eight, then the seventeen of
// apply_subsystem_schemas.
constexpr std::uint64_t SCHEMA_STEP_COUNT = 25;

// One initialisation at a time in this process: a column check and its
// addition are two statements, so two runs racing on an old database would
// otherwise both try to add the same column and one would fail.
std::mutex& initialization_mutex() {
    static std::mutex mutex;
    return mutex;
}

// What an initialisation that ran to its end left: the database file it
// worked on with the schema it left, and the account signed in at the time.
struct InitializationMark {
    storage::FileSchemaMark file;
    std::optional<std::string> account;
    friend bool operator==(const InitializationMark&, const InitializationMark&) = default;
};

// The marks of this process, by database path; guarded by its own leaf lock.
struct InitializationMarks {
    std::mutex mutex;
    std::map<std::string, InitializationMark> by_database;
};

InitializationMarks& initialization_marks() {
    static auto* marks = new InitializationMarks();
    return *marks;
}

std::string mark_key(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(database_path(root), ec);
    if (ec) absolute = database_path(root);
    return absolute.lexically_normal().native();
}

// None when the file, the schema version or the account cannot be read.
std::optional<InitializationMark> read_mark(const std::filesystem::path& root, storage::Connection& db) {
    auto file = storage::read_file_schema_mark(database_path(root), db);
    if (!file) return std::nullopt;
    auto authority = accounts::authority::current(db);
    if (!authority) return std::nullopt;
    InitializationMark mark{.file = *file, .account = std::nullopt};
    if (*authority) mark.account = (*authority)->owner_account_ref;
    return mark;
}

void forget_initialization(const std::filesystem::path& root) {
    auto& marks = initialization_marks();
    const std::lock_guard guard(marks.mutex);
    marks.by_database.erase(mark_key(root));
}

bool mark_holds(const std::filesystem::path& root, storage::Connection& db) {
    const auto mark = read_mark(root, db);
    if (!mark) return false;
    auto& marks = initialization_marks();
    const std::lock_guard guard(marks.mutex);
    const auto found = marks.by_database.find(mark_key(root));
    return found != marks.by_database.end() && found->second == *mark;
}

// As mark_holds, whatever schema changes came since: the file and the
// account are still the ones the initialisation left.
bool initialized_file_holds(const std::filesystem::path& root, storage::Connection& db) {
    auto mark = read_mark(root, db);
    if (!mark) return false;
    auto& marks = initialization_marks();
    const std::lock_guard guard(marks.mutex);
    const auto found = marks.by_database.find(mark_key(root));
    if (found == marks.by_database.end()) return false;
    mark->file.schema_version = found->second.file.schema_version;
    return found->second == *mark;
}

void remember_initialization(const std::filesystem::path& root, storage::Connection& db) {
    auto mark = read_mark(root, db);
    auto& marks = initialization_marks();
    const std::lock_guard guard(marks.mutex);
    if (mark)
        marks.by_database.insert_or_assign(mark_key(root), *mark);
    else
        marks.by_database.erase(mark_key(root));
}

Result<void> ensure_added_columns(storage::Connection& db, std::span<const AddedColumn> columns) {
    for (const AddedColumn& added : columns) TRY(ensure_column(db, added.table, added.column, added.statement));
    return {};
}

// The skills folder is imported only for a signed-in account; without one
// (or when the authority cannot be read) the import is skipped.
Result<void> import_native_skills(storage::Connection& db, const std::filesystem::path& root) {
    if (auto authority = accounts::authority::active(db))
        TRY(skills_catalog::import::import_native(&db, authority->owner_account_ref, root));
    return {};
}

// The sentence of the last verification that left the sealed continuity
// values locked (a data key it could not load, a value that does not open),
// for start-up's line.
struct ContinuityLock {
    std::mutex mutex;
    std::optional<std::string> sentence;
};

ContinuityLock& continuity_lock() {
    static ContinuityLock lock;
    return lock;
}

void note_continuity_lock(const std::optional<std::string>& sentence) {
    auto& lock = continuity_lock();
    const std::lock_guard guard(lock.mutex);
    lock.sentence = sentence;
}

// Whether `sentence` says a stored value does not open or is not sealed
// (not that its data key could not be loaded).
bool names_damaged_value(std::string_view sentence) {
    const std::string code = ondova::crypto::diagnostic_code(sentence);
    return code == ondova::crypto::diagnostic_code(ondova::crypto::AUTHENTICATION_FAILED) ||
           code == ondova::crypto::diagnostic_code(ondova::crypto::VERIFICATION_FAILED);
}

// After the schema steps: the mark the first check left is carried over
// them, and the storage is checked again here, while start-up shows its
// progress, so that what comes later in the start finds it verified. A check
// this finds needed (what changed since, or everything when the mark could
// not be carried) is shown like the first.
Result<void> recheck_continuity_storage(storage::Connection& db, ondova::crypto::ContinuityKeyStore& key_store,
                                        ondova::migrations::ContinuityAtRestCryptoMigration& at_rest,
                                        const std::optional<ondova::crypto::HeldContinuityMark>& held,
                                        bool ruvek_locked) {
    if (at_rest.locked_by() || ruvek_locked) return {};
    if (held) (void)ondova::crypto::carry_continuity_mark_forward(db, key_store, *held);
    TRY(at_rest.verify_completed(db));
    if (at_rest.locked_by()) note_continuity_lock(at_rest.locked_by());
    return {};
}

struct RegisteredSchemaSteps {
    std::mutex mutex;
    std::vector<SchemaStep> steps;
};

RegisteredSchemaSteps& registered_schema_steps() {
    static auto* steps = new RegisteredSchemaSteps();
    return *steps;
}

Result<void> apply_registered_schema_steps(storage::Connection& db) {
    std::vector<SchemaStep> steps;
    {
        auto& registered = registered_schema_steps();
        const std::lock_guard guard(registered.mutex);
        steps = registered.steps;
    }
    for (const SchemaStep& step : steps) TRY(step(db));
    return {};
}

// Every subsystem's own schema step, in the fixed order, each counted in
// `progress` as it ends.
Result<void> apply_subsystem_schemas(storage::Connection& db, const std::filesystem::path& root,
                                     ondova::crypto::ContinuityKeyStore& key_store, step_progress::Report& progress) {
    const auto step = [&](Result<void> done) -> Result<void> {
        TRY(std::move(done));
        progress.advance();
        return {};
    };
    ondova::migrations::ContinuityAtRestCryptoMigration at_rest(key_store);
    at_rest.tolerate_locked_sealed_values();
    TRY(step(ondova::migrations::apply(db, &at_rest)));
    note_continuity_lock(at_rest.locked_by());
    // Taken before the steps below change the schema: each such change
    // unbinds the mark the check has just left, and the next check of the
    // storage (the Ruvek state's, later in this start) would verify every
    // stored value again.
    const auto held = at_rest.locked_by() ? std::nullopt : ondova::crypto::held_continuity_mark(db);
    TRY(step(ondova::migrations::ensure_lookup_indexes(db)));
    TRY(step(artifacts::migrations::apply(db)));
    TRY(step(vault::initialize_schema(db)));
    std::optional<std::string> ruvek_locked;
    TRY(step(ruvek::migrations::apply_with_account_crypto_failpoint(db, true, key_store, &ruvek_locked)));
    if (!at_rest.locked_by() && ruvek_locked) note_continuity_lock(ruvek_locked);
    TRY(step(memory::migrations::apply(db)));
    TRY(step(skills_catalog::initialize_schema(db)));
    TRY(step(import_native_skills(db, root)));
    TRY(step(voice::storage::initialize_schema(db)));
    TRY(step(background::storage::initialize_schema(db)));
    TRY(step(zurirorer::initialize_schema(db)));
    TRY(step(native_lanes::initialize_schema(db)));
    TRY(step(scheduler::storage::initialize_schema(db)));
    TRY(step(second_brain::store::initialize_schema(db)));
    TRY(step(apply_registered_schema_steps(db)));
    // The phone link's export counters and their triggers on the tables the
    // steps above made; a workspace of an earlier build gets them here once.
    // Before the second check, so the mark is carried over them too.
    TRY(step(ondova::listener::ensure_gated_export_counters(db)));
    return step(recheck_continuity_storage(db, key_store, at_rest, held, ruvek_locked.has_value()));
}

}  // namespace

std::span<const AddedColumn> added_core_columns() { return ADDED_COLUMNS; }

void register_schema_step(SchemaStep step) {
    auto& registered = registered_schema_steps();
    const std::lock_guard guard(registered.mutex);
    registered.steps.push_back(std::move(step));
}

Result<AppState> initialize_workspace_at(const std::filesystem::path& root) {
    ondova::crypto::OsContinuityKeyStore key_store;
    return initialize_workspace_at(root, key_store);
}

namespace {

// The schema steps: the core tables and columns, the repairs of older
// tables and every subsystem's schema (the continuity migrations and the
// verification of the sealed storage among them).
Result<void> apply_schema_steps(const std::filesystem::path& root, ondova::crypto::ContinuityKeyStore& key_store,
                                storage::Connection& db) {
    // Counted for the start-up window: on an upgrade, a step over old rows
    // (a migration, an index, the first check) can take seconds, and the
    // window shows how many of the steps are done (a step over many rows
    // says more within its own count).
    step_progress::Report progress(SCHEMA_STEP, SCHEMA_STEP_COUNT);
    const auto step = [&](Result<void> done) -> Result<void> {
        TRY(std::move(done));
        progress.advance();
        return {};
    };
    // The mark the last start left, while it is still bound to the storage:
    // the schema steps before the check (a table or column this build adds)
    // would otherwise unbind it, and the first start of a new build would
    // verify every stored value.
    const auto held = ondova::crypto::held_continuity_mark(db);
    // A new workspace's steps commit some 150 times; each would wait for the
    // disk. Every step runs again at the next start whose mark is missing,
    // so a commit lost to a power cut is made again.
    storage::UnsyncedCommits unsynced(db);
    TRY(step(create_core_tables(db)));

    const std::span<const AddedColumn> columns(ADDED_COLUMNS);
    TRY(step(ensure_added_columns(db, columns.first(FIRST_MEMORY_VAULT_COLUMN))));
    // Older provider tables are rebuilt into one row per owner account, and
    // the account-session cleanup table of older databases gains the
    // 'prepared' status here.
    TRY(step(providers::migrate_provider_state_account_authority(db)));
    TRY(step(session_cleanup::migrate_account_session_cleanup_prepared_status(db)));
    TRY(step(providers::oauth::migrate_provider_oauth_sealed_secrets(db)));
    TRY(step(ensure_added_columns(db, columns.subspan(FIRST_MEMORY_VAULT_COLUMN))));
    // Tables their modules would otherwise make on first use, later in a
    // start. Made here, before the continuity storage is checked, no first
    // use changes the schema after the check has marked it (a changed schema
    // makes the next start check every row again).
    TRY(step(providers::ensure_provider_secret_entries_table(db)));
    TRY(step(local_control::ensure_sensitivity_approval_table(db)));
    if (held) (void)ondova::crypto::carry_continuity_mark_forward(db, key_store, *held);

    return apply_subsystem_schemas(db, root, key_store, progress);
}

// Every step of the initialisation up to the state document, under the
// process-wide initialisation lock the caller holds. The schema steps run
// once per database file, schema and signed-in account in this process
// (initialization_holds): again they would find everything done, and the
// verification of the sealed storage would open every sealed value on every
// command. Sealed values written since are sealed by this program, and every
// reader opens a value under its record's binding and refuses one that does
// not open (plaintext included), so a value changed on disk meanwhile is
// refused where it is read. The skills import, the clean-up and the seeds
// run every time.
Result<AppState> initialized_state(const std::filesystem::path& root, ondova::crypto::ContinuityKeyStore& key_store,
                                   storage::Connection& db) {
    if (mark_holds(root, db)) {
        TRY(import_native_skills(db, root));
    } else {
        // A run that stops part-way leaves no mark behind.
        forget_initialization(root);
        TRY(apply_schema_steps(root, key_store, db));
    }

    TRY(remove_demo_seed_records(db));
    TRY(accounts::remove_local_account_placeholders(db));
    (void)TRY(ensure_local_machine(db));
    TRY(seed_action_defaults(db));
    TRY(memory::ensure_default_memory_vault(db, root));
    TRY(ondova::ledger::ensure_default_ondova_sync(db));

    return load_state(db, root);
}

}  // namespace

Result<AppState> initialize_workspace_at(const std::filesystem::path& root,
                                         ondova::crypto::ContinuityKeyStore& key_store) {
    const std::lock_guard lock(initialization_mutex());
    TRY(create_workspace_folders(root));
    TRY(legacy_backup::ensure_pre_migration_backup(root));
    storage::Connection db = TRY(open_database(root));
    AppState state = TRY(initialized_state(root, key_store, db));
    TRY(write_snapshot_files(root, state));
    remember_initialization(root, db);
    return state;
}

Result<void> initialize_workspace_for_startup(const std::filesystem::path& root,
                                              std::function<void(const std::string& error)> on_snapshot_error) {
    ondova::crypto::OsContinuityKeyStore key_store;
    const std::lock_guard lock(initialization_mutex());
    TRY(create_workspace_folders(root));
    TRY(legacy_backup::ensure_pre_migration_backup(root));
    storage::Connection db = TRY(open_database(root));
    AppState state = TRY(initialized_state(root, key_store, db));
    // Asked for under the initialisation lock, so a set written by a later
    // initialisation or command is written after it or in its place.
    write_snapshot_files_later(root, std::move(state), std::move(on_snapshot_error));
    remember_initialization(root, db);
    return {};
}

Result<void> initialize_workspace_for_reading(const std::filesystem::path& root) {
    {
        // A workspace not made yet cannot be opened: it is made below.
        auto probe = open_database(root);
        if (probe && mark_holds(root, *probe)) return {};
    }
    // The files mirror the database for other tools; readers never use them.
    return initialize_workspace_for_startup(root, nullptr);
}

Result<void> initialize_workspace_for(const std::filesystem::path& root, WorkspaceUse use) {
    if (use == WorkspaceUse::reading) return initialize_workspace_for_reading(root);
    TRY(initialize_workspace_at(root));
    return {};
}

Result<void> refresh_snapshot_files(const std::filesystem::path& root) {
    // After a set asked for earlier, so the files end as this one has them.
    wait_for_snapshot_writes();
    const std::lock_guard lock(initialization_mutex());
    // Looked for under the lock, so a workspace gone since is not made again
    // by the open below.
    std::error_code missing;
    if (!std::filesystem::is_regular_file(database_path(root), missing)) return {};
    storage::Connection db = TRY(open_database(root));
    return write_snapshot_files_loaded(root, [&]() -> Result<std::optional<AppState>> {
        // Checked with the files' lock held, so a sign-out or an account
        // switch committed before it is seen here and the files are left to
        // the writer that made it.
        if (!initialized_file_holds(root, db)) return std::optional<AppState>();
        return std::optional<AppState>(TRY(load_state(db, root)));
    });
}

bool initialization_holds(const std::filesystem::path& root, storage::Connection& db) { return mark_holds(root, db); }

std::optional<std::string> continuity_storage_locked() {
    auto& lock = continuity_lock();
    const std::lock_guard guard(lock.mutex);
    return lock.sentence;
}

void recheck_damaged_continuity_storage(storage::Connection& db) {
    if (auto locked = continuity_storage_locked(); !locked || !names_damaged_value(*locked)) return;
    // As the initialisation checks, and under its lock, so that neither
    // keeps the other's older finding.
    const std::lock_guard initializing(initialization_mutex());
    ondova::crypto::OsContinuityKeyStore key_store;
    ondova::migrations::ContinuityAtRestCryptoMigration at_rest(key_store);
    at_rest.tolerate_locked_sealed_values();
    // A check that cannot run leaves the finding as it was.
    if (!ondova::migrations::apply(db, &at_rest)) return;
    note_continuity_lock(at_rest.locked_by());
}

std::filesystem::path database_path(const std::filesystem::path& root) { return root / "system" / "talix.db"; }

Result<storage::Connection> open_database(const std::filesystem::path& root) {
    // foreign_keys, then the busy time-out, then journal_mode, each on its
    // own; on failure the connection closes as it goes out of scope. Kept
    // for the next command once dropped, so the schema is parsed once per
    // connection rather than once per command.
    return storage::Connection::open_kept(
        sqlite_file_name(database_path(root)),
        storage::KeptRecipe{.open = {.mode = storage::OpenMode::ReadWriteCreate, .uri = true},
                            .options = {.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true},
                            .setup_sql = {}});
}

Result<storage::Connection> open_existing_database() {
    auto root = workspace_root_read_only();
    if (!root) return fail(std::string(NO_WORKSPACE_YET));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(database_path(*root), ec)) return fail(std::string(NO_WORKSPACE_YET));
    return open_database(*root);
}

bool is_plain_identifier(std::string_view name) {
    return !name.empty() && is_identifier_start(name.front()) && std::ranges::all_of(name, is_identifier_char);
}

Result<void> ensure_column(storage::Connection& db, std::string_view table, std::string_view column,
                           std::string_view add_statement) {
    // The table name is spliced into the pragma's text, so it must be a plain
    // identifier; the error names neither value.
    if (!is_plain_identifier(table) || !is_plain_identifier(column))
        return fail("Unable to add a column: the table and column names must be plain SQL identifiers");

    const std::string pragma = "PRAGMA table_info(" + std::string(table) + ")";
    const std::vector<std::string> names =
        TRY(db.query_all(pragma, [](const storage::Statement& row) { return row.column_text(1); }));
    if (std::ranges::find(names, column) != names.end()) return {};

    if (auto added = db.execute(add_statement); !added)
        return fail("Unable to add " + std::string(table) + "." + std::string(column) + ": " +
                    std::move(added).error());
    return {};
}

}  // namespace talix::workspace
