// Background jobs: the file protocol through which a coding agent asks the
// desktop to run a long command (request files claimed by rename, validated,
// answered with an acknowledgement), the job processes themselves (an owned
// process group writing to a private log, supervised until exit or time-out)
// and their completion and cancellation. At most one job runs in the whole
// runtime. Lock order: the job scan lock, then the background-job lock or the
// state lock, never both except where a failed record takes the job lock
// inside the state lock. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmarr/runtime.h"
#include "velmarr/state/records.h"

namespace talix::velmarr {

// Largest request file read.
inline constexpr std::size_t JOB_REQUEST_LIMIT = 64 * 1024;
inline constexpr std::size_t MAX_QUEUED_TURNS = 64;

struct ParsedJobRequest {
    std::string request_id;
    std::string label;
    std::string command;
    std::filesystem::path cwd;
    std::uint64_t timeout_minutes = 90;
    bool wake_on_exit = true;
    friend bool operator==(const ParsedJobRequest&, const ParsedJobRequest&) = default;
};

// The canonical UUID of a request file's stem (hyphenated, plain, braced or
// URN form).
[[nodiscard]] Result<std::string> request_id_from_job_request_file(std::string_view file_name);
// acks/.<name>.request, and back.
[[nodiscard]] std::filesystem::path claimed_job_request_path(const std::filesystem::path& acks,
                                                             std::string_view file_name);
[[nodiscard]] std::optional<std::string> claimed_job_request_file_name(const std::filesystem::path& claimed);

// Validates a request body against the project folder.
[[nodiscard]] Result<ParsedJobRequest> parse_job_request_text(std::string_view text,
                                                              const std::filesystem::path& project,
                                                              std::string_view request_id);
[[nodiscard]] Result<ParsedJobRequest> parse_job_request(const std::filesystem::path& claimed,
                                                         const std::filesystem::path& project,
                                                         std::string_view request_id);

// "4s", "2m 5s".
[[nodiscard]] std::string format_job_duration(std::uint64_t milliseconds);

// How long one minute of a job's limit lasts for the jobs started after the
// call: a minute, unless a test that waits a job out to its limit makes it
// shorter (the limit a request can give is whole minutes).
void set_job_limit_minute_for_test(std::chrono::milliseconds minute);

// The session's job folder with its three subfolders, private to the owner.
[[nodiscard]] Result<std::filesystem::path> private_jobs_dir(const std::filesystem::path& runtime_dir,
                                                             std::string_view session_id);

// Claims, validates and starts at most one request of the session; gives the
// jobs started.
[[nodiscard]] Result<std::vector<BackgroundJob>> scan_job_requests(VelmarrRuntime& runtime,
                                                                   std::string_view owner_account_ref,
                                                                   std::string_view session_id);
// Scans every two seconds while the session has a run and the runtime is
// not shutting down.
void spawn_job_request_scanner(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                               std::string_view session_id);

[[nodiscard]] Result<BackgroundJob> spawn_background_job(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                         std::string_view session_id, const ParsedJobRequest& request);

// For a job whose command runs ssh on a remote session: the deferral when
// the remote computer (measured over SSH at most once a minute) is short of
// disk or memory. None otherwise, and when the measurement fails.
[[nodiscard]] std::optional<std::string> remote_headroom_defer(VelmarrRuntime& runtime, std::string_view address,
                                                               std::string_view remote_folder,
                                                               const std::filesystem::path& cwd,
                                                               std::string_view command);

// Reports a finished job to its session: the notice starts a turn at once
// when the session is ready and its owner signed in, else it waits in the
// queue.
void wake_session(VelmarrRuntime& runtime, std::string_view session_id, std::string notice);

// Appends a wake turn (at most 64 queued); false when the queue was full.
[[nodiscard]] Result<bool> queue_background_wake(VelmarrRuntime& runtime, std::string_view session_id,
                                                 std::string_view notice);

// Stops a running job of the owner's session and records it "cancelled".
[[nodiscard]] Result<void> cancel_background_job(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                 std::string_view session_id, std::string_view job_id);

}  // namespace talix::velmarr
