// The small records of Velmarr's state document and of its command answers:
// attachments, work orders, background jobs, submission answers, the coding
// session and its queued turns, each with its one JSON form (record-codec
// tables in records.cpp), plus the queue rules that choose and word the next
// batch. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/record_codec.h"

namespace talix::velmarr {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t now_ms();

// A file or folder attached to a turn. `mediaType` and `sizeBytes` are left
// out while absent.
struct VelmarrAttachment {
    std::string id;
    std::string name;
    std::string path;
    std::string kind;  // "file" or "folder"
    std::optional<std::string> media_type{};
    std::optional<std::uint64_t> size_bytes{};
    friend bool operator==(const VelmarrAttachment&, const VelmarrAttachment&) = default;
};

// The stored text of the paired-model work-order mode. Documents of earlier
// versions call it "tandem"; readers take that spelling as this one.
inline constexpr std::string_view PAIRED_WORK_ORDER_MODE = "vantra";
inline constexpr std::string_view PAIRED_WORK_ORDER_MODE_OLD = "tandem";
// `mode` with the old spelling of the paired mode replaced.
[[nodiscard]] std::string normalized_work_order_mode(std::string mode);

// A session's work order; the optional keys are left out while absent.
struct VelmarrWorkOrder {
    std::string id;
    std::string session_id;
    std::string mode;    // "vantra" or "delegate"
    std::string status;  // "queued", "running", "completed", "failed", "interrupted"
    std::string instruction;
    std::string model_id;
    std::optional<std::string> peer_model_id{};
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> completed_at{};
    std::optional<std::string> summary{};
    friend bool operator==(const VelmarrWorkOrder&, const VelmarrWorkOrder&) = default;
};

// A session's background job; all twelve keys are always written, absent
// values as null. The interface view carries the same fields unchanged.
struct BackgroundJob {
    std::string id;
    std::string label;
    std::string command;
    std::string cwd;
    std::string status;  // "running", "done", "error", "timeout", "cancelled", "orphaned"
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> finished_at{};
    std::optional<std::int32_t> exit_code{};
    std::uint64_t timeout_minutes = 0;
    std::string log_path;
    bool wake_on_exit = false;
    std::optional<std::string> requested_by_request_id{};
    friend bool operator==(const BackgroundJob&, const BackgroundJob&) = default;
};
using VelmarrBackgroundJob = BackgroundJob;

// The answer of a turn submission, a steer or a work-order submission.
struct VelmarrSubmissionResult {
    std::string request_id;
    std::string status;  // "queued", "started", "steered", "duplicate"
    std::uint64_t queued_count = 0;
    friend bool operator==(const VelmarrSubmissionResult&, const VelmarrSubmissionResult&) = default;
};

// A session's own description; absent optional keys are left out.
struct CodingSession {
    std::string id;
    std::string title;
    std::string project_path;
    std::optional<std::string> source_host{};
    std::optional<std::string> local_path{};
    std::string runtime;  // "claude-code", "codex", "grok-cli"
    std::string model_id;
    std::string model_policy = "fixed";
    std::optional<std::string> pending_model_id{};
    std::string status;  // "idle", "working", "switching", "resting", "failed"
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> archived_at{};
    std::optional<std::string> last_line{};
    std::uint64_t queued_count = 0;
    std::uint64_t work_order_count = 0;
    std::uint64_t background_job_count = 0;
    friend bool operator==(const CodingSession&, const CodingSession&) = default;
};

// A user turn waiting to run; its three optional keys are written as null.
struct QueuedTurn {
    std::string request_id;
    std::string text;
    std::vector<VelmarrAttachment> attachments{};
    std::uint64_t queued_at = 0;
    std::optional<std::string> work_order_id{};
    std::optional<std::string> work_order_mode{};
    std::optional<std::string> execution_instruction{};
    friend bool operator==(const QueuedTurn&, const QueuedTurn&) = default;
};

// The interface's view of a queued turn: no execution instruction, and the
// work-order keys left out while absent.
struct VelmarrQueuedTurn {
    std::string request_id;
    std::string text;
    std::vector<VelmarrAttachment> attachments{};
    std::uint64_t queued_at = 0;
    std::optional<std::string> work_order_id{};
    std::optional<std::string> work_order_mode{};
    friend bool operator==(const VelmarrQueuedTurn&, const VelmarrQueuedTurn&) = default;
};

const dispatcher::RecordTable& record_table(const VelmarrAttachment*);
// An attachment given as a command argument, read by its table.
void from_json(const json::Value& value, VelmarrAttachment& out);
const dispatcher::RecordTable& record_table(const VelmarrWorkOrder*);
const dispatcher::RecordTable& record_table(const BackgroundJob*);
const dispatcher::RecordTable& record_table(const VelmarrSubmissionResult*);
const dispatcher::RecordTable& record_table(const CodingSession*);
const dispatcher::RecordTable& record_table(const QueuedTurn*);
const dispatcher::RecordTable& record_table(const VelmarrQueuedTurn*);

[[nodiscard]] VelmarrQueuedTurn queued_turn_view(const QueuedTurn& turn);

// The next batch of a queue: a leading work-order turn alone, else the
// leading run of turns without a work order; copies, nothing changes.
[[nodiscard]] std::vector<QueuedTurn> next_queued_batch(const std::vector<QueuedTurn>& pending);

// The instruction of a non-empty batch, with the safety preamble and, for
// more than one turn, the numbered entry headers. Not trimmed.
[[nodiscard]] std::string queued_batch_text(const std::vector<QueuedTurn>& batch);

// The session line a run start writes: "<n> queued messages delivered" for a
// batch of two or more, else the instruction's first line (no trailing CR)
// with the shared credential shapes replaced, cut to 120 characters.
[[nodiscard]] std::string run_start_last_line(std::size_t batch_size, std::string_view instruction);

// True exactly for "idle" and "resting".
[[nodiscard]] bool session_accepts_ready_action(std::string_view status);

}  // namespace talix::velmarr
