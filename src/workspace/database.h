// The shared workspace database <root>/system/talix.db: open_database is the
// one recipe by which every subsystem opens it, and ensure_column adds a
// column that databases made by earlier versions lack.
// Connections are kept for reuse once dropped (storage's open_kept), and each
// is used by one thread at a time; these functions may be called from any
// thread.
// initialize_workspace_at brings a workspace to the current folders and
// schema; runs of it in one process take turns.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto {
class ContinuityKeyStore;
}

namespace talix::workspace {

struct AppState;  // workspace/app_state.h

// A column that databases made by earlier versions lack, and the statement
// that adds it.
struct AddedColumn {
    std::string_view table;
    std::string_view column;
    std::string_view statement;
};

// The added core columns in the order they are ensured.
std::span<const AddedColumn> added_core_columns();

// The name the schema steps report their count under (step_progress), for
// the start-up window: each counts as one step done when it ends.
inline constexpr std::string_view SCHEMA_STEP = "schema";

// The schema step of a subsystem built above the workspace (which cannot
// link it): run with every schema run after the subsystems' own steps, so
// its tables come with the workspace instead of at their first use. The
// program registers its steps before it first initialises a workspace.
using SchemaStep = std::function<Result<void>(storage::Connection&)>;
void register_schema_step(SchemaStep step);

// Brings the workspace at `root` to the current layout and schema, in order:
// the workspace folders (root included), the pre-migration backup gate, the
// core tables, the added core columns, every subsystem's own schema step
// (the continuity migrations first, sealing under a data key in the OS
// keyring), the demo clean-up and the seeds; then loads the state document
// and rewrites its snapshot files, and returns the document. Idempotent; a
// failing step ends the run with its error sentence unchanged and keeps what
// was done before it. Runs in one process are serialised by a process-wide
// lock. A run that reaches its end is remembered (see initialization_holds),
// and while that holds the next runs skip the schema steps (the core tables
// and columns, every subsystem's schema and the verification of the sealed
// continuity storage): their cost does not grow with the data. A new
// database file, a schema changed by anyone (another process included) or
// another signed-in account runs them again.
// (Include workspace/app_state.h to use the result.)
[[nodiscard]] Result<AppState> initialize_workspace_at(const std::filesystem::path& root);

// As above with the continuity data keys kept in `key_store`.
[[nodiscard]] Result<AppState> initialize_workspace_at(const std::filesystem::path& root,
                                                   ondova::crypto::ContinuityKeyStore& key_store);

// For a command that only reads: nothing when initialization_holds (start-up
// initialised the workspace and nothing changed it since); otherwise the
// initialisation, with its snapshot files written later on the snapshot
// writer's thread and a failure to write them left to the next save. A read
// answers from the database, so a disk with no space left, or snapshot files
// a save behind it, never refuses one.
[[nodiscard]] Result<void> initialize_workspace_for_reading(const std::filesystem::path& root);

// Writes the snapshot files of `root` from the database as it stands, when
// it is the file an initialisation in this process worked on, with the same
// account signed in (a schema change since does not matter here): the files
// whose text changed are replaced, every other one is left as it is.
// For the end of a session, so that what the session changed without
// rewriting its files (the phone link's activity) is on disk before the next
// start, which then finds its files current. After every write asked for
// with write_snapshot_files_later has ended. Nothing without a database, or
// when it is not the one this process initialised.
[[nodiscard]] Result<void> refresh_snapshot_files(const std::filesystem::path& root);

// What a command brings the workspace up for: a command that writes
// initialises it (initialize_workspace_at), one that only reads as
// initialize_workspace_for_reading does.
enum class WorkspaceUse { writing, reading };
[[nodiscard]] Result<void> initialize_workspace_for(const std::filesystem::path& root, WorkspaceUse use);

// True when an initialisation of `root` ran to its end in this process and
// since then the database is still the same file (device, inode and, where
// the file system keeps one, birth time), with the
// same schema (PRAGMA schema_version, read on `db`, a connection to it) and
// the same signed-in account: initialising again would find every step done.
// Data written since is not part of it: readers read it fresh.
[[nodiscard]] bool initialization_holds(const std::filesystem::path& root, storage::Connection& db);

// The sentence of what locked the sealed continuity values at the last
// initialisation in this process (a data key it could not load from the OS
// keyring, or a stored value that does not open or is not sealed), or none.
// The workspace still came up: the sealed continuity values stay sealed and
// each reader of such a value refuses it with its sentence.
[[nodiscard]] std::optional<std::string> continuity_storage_locked();

// <root>/system/talix.db
std::filesystem::path database_path(const std::filesystem::path& root);

// A connection to <root>/system/talix.db, opened read-write (the file is
// created when missing) with foreign keys on, a busy time-out of 5 seconds
// and the write-ahead log: a kept one when an idle one is there. Creates no folder: without <root>/system this
// fails with SQLite's "unable to open database file". Errors are SQLite's
// text unchanged; a connection whose settings fail is closed, not returned.
[[nodiscard]] Result<storage::Connection> open_database(const std::filesystem::path& root);

inline constexpr std::string_view NO_WORKSPACE_YET = "No TALIX OS workspace has been made on this computer yet.";

// The database of the active workspace as it stands, for work that runs away
// from any command (a phone sync on exit or on a close request) and must
// never make a workspace: it resolves no profile, creates no folder, registry
// or file, and fails with NO_WORKSPACE_YET when the workspace's database is
// not there.
[[nodiscard]] Result<storage::Connection> open_existing_database();

// True for a plain SQL identifier: [A-Za-z_][A-Za-z0-9_]*.
bool is_plain_identifier(std::string_view name);

// Adds `column` to `table` by running `add_statement` (one statement, no
// parameters) when PRAGMA table_info lists no column of exactly that name
// (byte for byte); otherwise does nothing. The names and the statement come
// from this program's own schema code, never from outside input; names that
// are not plain identifiers are refused all the same, before any SQL runs.
// Errors: the pragma's SQLite text alone, or "Unable to add <table>.<column>:
// " followed by the statement's SQLite text.
[[nodiscard]] Result<void> ensure_column(storage::Connection& db, std::string_view table, std::string_view column,
                                         std::string_view add_statement);

}  // namespace talix::workspace
