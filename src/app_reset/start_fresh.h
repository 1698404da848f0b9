// Start fresh: the signed-in account's local phone-link state (and, when
// asked, its Ruvek conversations and the local memory) cleared after a
// verified copy of the workspace database, with a manifest before, a journal
// naming the two commits (workspace, then account memory database) and a
// receipt after, both beside the copy in a new
// owner-only folder under "backups". Holds the account transition lock from
// the authority check until the receipt file is written. Blocks the caller;
// any thread (the dispatcher runs it on the "workspace-reset" lane).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"

namespace talix::storage {
class Connection;
}

namespace talix::app_reset {

inline constexpr std::string_view TYPE_RESET = "Type RESET exactly to start fresh.";

// The start-up note of a run that stopped between its two commits and is
// finished from its journal.
inline constexpr std::string_view START_FRESH_RESUMING = "Start fresh did not finish; finishing now";
// Added to the memory database's commit failure: the workspace's part is
// committed, the memory's waits.
inline constexpr std::string_view START_FRESH_UNFINISHED =
    "Everything but the memory is cleared; the memory stays as it was and takes no changes until Start fresh "
    "finishes clearing it, which it does on its own once there is space again (at the latest the next time "
    "TALIX OS starts).";
// In place of START_FRESH_UNFINISHED when the memory could not even be read
// (a full disk left no room to open it): its clearing is one transaction,
// so it is either cleared already or as it was, and which one is not known.
inline constexpr std::string_view START_FRESH_MEMORY_UNREAD =
    "Everything but the memory is cleared; the memory takes no changes until Start fresh has finished clearing it, "
    "which it does on its own once there is space again (at the latest the next time TALIX OS starts).";
// What a write to the account's memory database answers while a run waits
// to finish clearing it.
inline constexpr std::string_view START_FRESH_HOLDS_MEMORY =
    "Start fresh has not finished clearing the memory, so the memory takes no changes yet. Free some disk space: "
    "Start fresh then finishes on its own.";
// In front of START_FRESH_UNFINISHED (or START_FRESH_CLEARED_NOT_RECORDED)
// when the step that waits found the disk full: the sentence says it, in
// place of the system's text.
inline constexpr std::string_view START_FRESH_DISK_FULL = "The disk that holds your TALIX OS workspace is full.";
// What a run answers whose clearing is all committed but whose receipt file
// or journal's removal, its last steps, failed: the journal finishes them.
inline constexpr std::string_view START_FRESH_CLEARED_NOT_RECORDED =
    "Everything is cleared; Start fresh could not yet record that it finished, which it does once there is space "
    "again (at the latest the next time TALIX OS starts).";
// The line the workspace status carries while a run waits to finish with
// the account's memory held.
inline constexpr std::string_view START_FRESH_WAITING =
    "Start fresh has not finished, and the memory takes no changes until it has, which it does on its own once "
    "there is space again.";
// What the workspace status says in place of a start-up note of a run that
// could not finish then, once it has finished since.
inline constexpr std::string_view START_FRESH_FINISHED_SINCE =
    "Start fresh did not finish at start-up, and has finished since.";
// The tails of a start-up note whose run could not be finished.
inline constexpr std::string_view START_FRESH_TRIED_AGAIN = "It is tried again at the next start.";
inline constexpr std::string_view START_FRESH_MEMORY_WAITS = "The memory takes no changes until then.";
inline constexpr std::string_view START_FRESH_NOTHING_CLEARED = "Nothing was cleared; run Start fresh again.";

inline constexpr std::string_view CONTINUITY_SCOPE =
    "Continuity ledger, projections, pairing/trust, sessions, cursors, cached messages and contacts";
inline constexpr std::string_view RUVEK_SCOPE =
    "Ruvek runs, conversations, messages, tool calls, approvals, and run receipts";
inline constexpr std::string_view MEMORY_SCOPE =
    "Local Memory and TALIX Node records, cognition queues, graph, embeddings, and imported Ondova memory";

// The account's rows of these go in every run, in this order.
std::span<const std::string_view> continuity_tables();
// The account's rows of these go when "clearRuvek" is set.
std::span<const std::string_view> ruvek_tables();
// With "clearMemory": the account's rows of these ...
std::span<const std::string_view> memory_account_tables();
// ... and every row of these, in the workspace database and in the account's
// own memory database.
std::span<const std::string_view> memory_tables();
// What a run never touches, in the order the manifest and receipt list it.
std::span<const std::string_view> preserved_scopes();

struct StartFreshAppInput {
    std::string confirmation;
    bool clear_ruvek = false;
    bool clear_memory = false;
};
const dispatcher::RecordTable& record_table(const StartFreshAppInput*);
void from_json(const json::Value& value, StartFreshAppInput& out);

struct StartFreshClearedScope {
    std::string scope;
    std::int64_t row_count = 0;
};

struct StartFreshAppReceipt {
    std::string receipt_id;
    std::string status;
    std::string backup_path;
    std::string backup_sha256;
    std::uint64_t backup_byte_length = 0;
    std::string sqlite_integrity;
    std::vector<StartFreshClearedScope> cleared;
    bool clear_ruvek = false;
    bool clear_memory = false;
    std::string reset_at;
};
// The receipt as the file and the interface see it (keys in their order).
json::Ordered receipt_json(const StartFreshAppReceipt& receipt);

// Runs "DELETE FROM <table> WHERE owner_account_ref = ?1" for each table in
// order and returns the rows deleted (saturating); the first failure ends it
// with "Unable to clear <table>: <SQLite error>".
[[nodiscard]] Result<std::int64_t> delete_account_rows(storage::Connection& db,
                                                       std::span<const std::string_view> tables,
                                                       std::string_view owner_account_ref);
// The same without a condition, over the memory tables.
[[nodiscard]] Result<std::int64_t> delete_all_rows(storage::Connection& db);

// Writes `value` pretty-printed with a final line feed into a new owner-only
// file (an existing file is never replaced), flushed with its folder.
[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path, const json::Ordered& value);

// The whole run on the workspace `workspace::workspace_root` names: the
// workspace is initialised and opened, then start_fresh_in.
[[nodiscard]] Result<StartFreshAppReceipt> start_fresh_app(const StartFreshAppInput& input);
// The run on an initialised workspace at `root` through its open
// connection `db`: the typed word, then the lock, copy, clearing, receipt
// and snapshots.
[[nodiscard]] Result<StartFreshAppReceipt> start_fresh_in(storage::Connection& db, const std::filesystem::path& root,
                                                          const StartFreshAppInput& input);

// Start-up: finishes a run that stopped after it named its commits in its
// journal (system/start-fresh-journal.json) and before its receipt file was
// written. None when no run was left; otherwise the note for the start-up
// status, beginning with START_FRESH_RESUMING, that says whether it is
// complete now. Call it before the account's memory database is opened.
// The workspace database commits first, then the account's memory
// database; from the first commit until the run is finished every other
// commit to that memory database in this process is refused with
// START_FRESH_HOLDS_MEMORY (storage/commit_hold.h), so finishing it never
// deletes a later write; the scheduler's tick retries it once the disk has
// room. A run whose first commit never landed and that
// cannot be finished is dropped (nothing of it was saved) rather than kept
// to delete, later, what is written meanwhile. Then the "backups/start-fresh-"
// folders without a receipt file that no journal names go: what runs left
// that ended before they cleared anything.
std::optional<std::string> finish_interrupted_start_fresh(const std::filesystem::path& root);

// Whether a run left its journal at `root` with the account's memory
// database in it: the run waits to be finished, and the memory is held.
bool start_fresh_waiting(const std::filesystem::path& root);

dispatcher::CommandTable command_table();

}  // namespace talix::app_reset
