// What Velmarr's start-up repairs before the store is shared: the built-in
// skill catalog seeded where files are missing, and the sessions a restart
// cut off (runs, model switches, background jobs) closed. Background-job
// process groups outlive a crash of this process, so each job's pid and
// start time are kept beside its log and a verified leftover group is
// stopped here before the job is marked orphaned. Runs on the start-up
// thread before the store is shared; the job identity helpers on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

// The canonical (lower-case, hyphenated) text of a UUID given hyphenated,
// as 32 plain hex digits, braced or in URN form, in either case.
[[nodiscard]] std::optional<std::string> parse_uuid_text(std::string_view text);
// A UUID with or without the prefix "wake-" or "wake-restart-"; else
// "Velmarr queued-turn request identifier is invalid.".
[[nodiscard]] Result<void> validate_queued_turn_request_id(std::string_view id);

// A fresh random version-4 UUID, lower-case and hyphenated.
[[nodiscard]] std::string new_uuid();
// "wake-" + a fresh UUID: the request id of a turn the runtime queues itself.
[[nodiscard]] std::string internal_queued_turn_request_id();

// Creates <root>/skills, its LICENSE and NOTICE.md and the nine starter
// skills' files where they are missing (existing files are never touched);
// gives skill id -> path of its SKILL.md.
[[nodiscard]] Result<std::map<std::string, std::filesystem::path>> seed_native_skill_catalog(
    const std::filesystem::path& root);

// The last lines (at most 40) of the final 262144 bytes of a log, decoded
// leniently; a partial first line is dropped when the file is longer. An
// unreadable file gives "".
[[nodiscard]] std::string read_log_tail(const std::filesystem::path& log_path);

// "<log path>.process": where a job's process identity is kept.
[[nodiscard]] std::filesystem::path job_process_identity_path(const std::filesystem::path& log_path);
// Writes the pid, the kernel's start time of the process and the boot id
// beside the log (0600).
[[nodiscard]] Result<void> record_job_process_identity(const std::filesystem::path& log_path, pid_t pid);
// When the identity beside the log names a process of this boot that still
// runs with the recorded start time and leads its own group, stops its whole
// tree (the group, its descendants, and the groups and sessions they lead):
// SIGTERM, up to `wait` for all of it to end, then SIGKILL to what is left
// and up to `wait` again. True when a group was stopped. The identity file
// is removed afterwards.
bool stop_leftover_job_group(const std::filesystem::path& log_path, std::chrono::milliseconds wait);

// Where the identity of a session's turn process is kept while it runs:
// beside the session's stream journal.
[[nodiscard]] std::filesystem::path run_process_anchor(const std::filesystem::path& runtime_dir,
                                                       std::string_view session_id);

// Steps 8 and 9 of start-up over a freshly loaded store: running jobs
// orphaned (leftover groups stopped first) with their events and wake
// turns, turn processes a crash left running stopped, in-flight batches back
// at the head of their queues, interrupted statuses settled, native threads
// and pending model switches forgotten.
void repair_store_after_restart(VelmarrStore& store, const std::filesystem::path& runtime_dir, std::uint64_t now);

}  // namespace talix::velmarr
