// The workspace repair status: whether start-up finished cleanly and what the
// user should know if not. Start-up publishes it once per process by
// registering it as managed state (the registry keeps the first state of each
// type, so it is never replaced); commands read copies. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace talix::dispatcher {
class StateRegistry;
}

namespace talix::startup {

inline constexpr std::string_view READY_MESSAGE = "TALIX OS workspace is ready.";
inline constexpr std::string_view STARTED_SAFELY_MESSAGE =
    "TALIX OS started safely. Some preserved account or legacy repair work remains pending.";
// Started with lines that all report work left over from the last run and
// finished now (a Start fresh completed at start-up): nothing is pending.
inline constexpr std::string_view FINISHED_LEFTOVER_MESSAGE =
    "TALIX OS started safely and finished the work left unfinished last time.";
inline constexpr std::string_view STOPPED_MESSAGE =
    "TALIX OS could not finish starting. Your workspace has been preserved.";
// The same stop on a computer where no workspace had been made: there is
// nothing that could have been preserved.
inline constexpr std::string_view STOPPED_BEFORE_WORKSPACE_MESSAGE =
    "TALIX OS could not finish starting. Nothing was made on this computer.";
// The same stop where this start had made the workspace's folders and then
// could not go on: they are empty, and nothing else was made.
inline constexpr std::string_view STOPPED_WITH_EMPTY_FOLDERS_MESSAGE =
    "TALIX OS could not finish starting. Only the empty folders of a workspace were made on this computer.";
// The stop of a first start whose workspace could not be made because the
// disk was full: what it began of one is no workspace to keep.
inline constexpr std::string_view STOPPED_NOTHING_COULD_BE_MADE_MESSAGE =
    "TALIX OS could not finish starting. The disk is full, so nothing could be made on this computer: free some "
    "space, then start TALIX OS again.";

// The one line of a start-up on a full disk, followed by the first write's
// error: the program runs, reads work, saving waits for space.
inline constexpr std::string_view FULL_DISK_LINE =
    "The disk that holds your TALIX OS workspace is full: TALIX OS started, but nothing can be saved until some "
    "space is freed. ";
// The line of a start whose continuity data key could not be loaded, before
// the key's own sentence: the phone link and the data synced with the phone
// stay locked, everything else works.
inline constexpr std::string_view CONTINUITY_LOCKED_LINE_PREFIX =
    "The phone link and the data synced with the phone are locked: TALIX OS could not load their data key from "
    "the OS keyring. Unlock the keyring, or restore its TALIX OS continuity entry, then restart TALIX OS. ";
// The line of a start that found a value synced with the phone that does not
// open with its data key (damaged, or sealed under another key than the
// keyring's) or that is not sealed, before the check's own sentence. Only
// that value stays closed: its readers refuse it, and the phone link and
// everything else work. Start fresh deletes it with the rest of the phone
// link's data on this computer and keeps what was written since; a restore
// of one backup set opens it again but loses what was written since, and
// the line says so before the user does it.
inline constexpr std::string_view CONTINUITY_DAMAGED_LINE_PREFIX =
    "A value synced with the phone is damaged or does not match the data key in the OS keyring: TALIX OS cannot "
    "open it, and everything else, the phone link included, works as usual. To clear it, run Start fresh in "
    "Settings without its two options: it deletes the data synced with the phone from this computer, this value "
    "with it, and keeps your memory, notes, Ruvek conversations and artifacts; the phone keeps its own data, and "
    "you pair it again afterwards. Restoring the TALIX OS workspace and its TALIX OS continuity keyring entry "
    "from one backup also opens the value, but everything saved since that backup is lost. ";
// The start-up line for the continuity lock `sentence` (its code tells a
// key that could not be loaded from a value that does not open).
[[nodiscard]] std::string continuity_locked_line(std::string_view sentence);
// What a command answers whose part of the program could not start because
// the disk was full.
inline constexpr std::string_view FULL_DISK_STATE_MISSING =
    "The disk that holds your TALIX OS workspace is full, so this part of TALIX OS could not start. Free some "
    "space, then restart TALIX OS.";
// What a command whose state a stopped start-up never registered answers,
// followed by the stopping error.
inline constexpr std::string_view NOT_STARTED_PREFIX =
    "TALIX OS could not finish starting, so this is not available until it starts again: ";

struct WorkspaceRepairStatus {
    bool required = false;
    std::string message;
    std::vector<std::string> details;  // the findings, in the order found

    friend bool operator==(const WorkspaceRepairStatus&, const WorkspaceRepairStatus&) = default;
};

// Keys in this order: required, message, details.
void to_json(nlohmann::ordered_json& json, const WorkspaceRepairStatus& status);

// The status of a finished start-up: ready without lines, started safely
// (required, the lines as details) with them.
WorkspaceRepairStatus finished_status(std::vector<std::string> lines);
// As above, where `finished_notes` of the lines report leftover work that is
// complete now: when every line is such a note, the headline says so
// (FINISHED_LEFTOVER_MESSAGE) instead of naming pending work.
WorkspaceRepairStatus finished_status(std::vector<std::string> lines, std::size_t finished_notes);

// `status` as it stands now that the sealed continuity values are locked by
// `locked` (the sentence of the latest check), or no longer are: the
// start-up line of a lock that has gone since is dropped, and one whose
// cause changed says the new one. A stopped start-up's status is returned
// as it is.
WorkspaceRepairStatus with_continuity_lock_now(WorkspaceRepairStatus status, const std::optional<std::string>& locked);

// `status` as it stands now that a Start fresh does (`waiting`) or does not
// wait to finish: a waiting run the start-up did not report (it began
// later) adds START_FRESH_WAITING; a start-up note of a run that could not
// finish then, once none waits, reads START_FRESH_FINISHED_SINCE, and when
// every line then reports finished work the headline says so. A stopped
// start-up's status is returned as it is.
WorkspaceRepairStatus with_start_fresh_now(WorkspaceRepairStatus status, bool waiting);

// The status of a start-up that stopped: required, with the stopping step's
// error as the one detail; its message says the workspace was preserved, or,
// when none had been made, that only its empty folders were or that nothing
// was (or, when the error names a full disk, that nothing could be).
enum class WorkspaceMade { nothing, empty_folders, workspace };
WorkspaceRepairStatus stopped_status(std::string error, WorkspaceMade made = WorkspaceMade::workspace);

// Registers `status` as the process's repair status. False, leaving the
// published one in place, when a status was published already.
bool publish_workspace_repair_status(dispatcher::StateRegistry& states, WorkspaceRepairStatus status);

}  // namespace talix::startup
