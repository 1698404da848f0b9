#include "velmarr/state/records.h"

#include <chrono>

#include "base/unicode.h"
#include "common/credential_shapes.h"

namespace talix::velmarr {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string normalized_work_order_mode(std::string mode) {
    if (mode == PAIRED_WORK_ORDER_MODE_OLD) return std::string(PAIRED_WORK_ORDER_MODE);
    return mode;
}

const RecordTable& record_table(const VelmarrAttachment*) {
    using A = VelmarrAttachment;
    static constexpr FieldRow FIELDS[] = {
        field<&A::id>("id", Presence::required),
        field<&A::name>("name", Presence::required),
        field<&A::path>("path", Presence::required),
        field<&A::kind>("kind", Presence::required),
        field<&A::media_type>("mediaType", Presence::omitted_when_absent),
        field<&A::size_bytes>("sizeBytes", Presence::omitted_when_absent),
    };
    static constexpr RecordTable TABLE{"VelmarrAttachment", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VelmarrWorkOrder*) {
    using W = VelmarrWorkOrder;
    static constexpr FieldRow FIELDS[] = {
        field<&W::id>("id", Presence::required),
        field<&W::session_id>("sessionId", Presence::required),
        field<&W::mode>("mode", Presence::required),
        field<&W::status>("status", Presence::required),
        field<&W::instruction>("instruction", Presence::required),
        field<&W::model_id>("modelId", Presence::required),
        field<&W::peer_model_id>("peerModelId", Presence::omitted_when_absent),
        field<&W::created_at>("createdAt", Presence::required),
        field<&W::updated_at>("updatedAt", Presence::required),
        field<&W::completed_at>("completedAt", Presence::omitted_when_absent),
        field<&W::summary>("summary", Presence::omitted_when_absent),
    };
    static constexpr RecordTable TABLE{"VelmarrWorkOrder", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const BackgroundJob*) {
    using J = BackgroundJob;
    static constexpr FieldRow FIELDS[] = {
        field<&J::id>("id", Presence::required),
        field<&J::label>("label", Presence::required),
        field<&J::command>("command", Presence::required),
        field<&J::cwd>("cwd", Presence::required),
        field<&J::status>("status", Presence::required),
        field<&J::started_at>("startedAt", Presence::required),
        field<&J::finished_at>("finishedAt", Presence::optional),
        field<&J::exit_code>("exitCode", Presence::optional),
        field<&J::timeout_minutes>("timeoutMinutes", Presence::required),
        field<&J::log_path>("logPath", Presence::required),
        field<&J::wake_on_exit>("wakeOnExit", Presence::defaulted),
        field<&J::requested_by_request_id>("requestedByRequestId", Presence::optional),
    };
    static constexpr RecordTable TABLE{"BackgroundJob", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VelmarrSubmissionResult*) {
    using S = VelmarrSubmissionResult;
    static constexpr FieldRow FIELDS[] = {
        field<&S::request_id>("requestId", Presence::required),
        field<&S::status>("status", Presence::required),
        field<&S::queued_count>("queuedCount", Presence::required),
    };
    static constexpr RecordTable TABLE{"VelmarrSubmissionResult", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const CodingSession*) {
    using C = CodingSession;
    static constexpr FieldRow FIELDS[] = {
        field<&C::id>("id", Presence::required),
        field<&C::title>("title", Presence::required),
        field<&C::project_path>("projectPath", Presence::required),
        field<&C::source_host>("sourceHost", Presence::omitted_when_absent),
        field<&C::local_path>("localPath", Presence::omitted_when_absent),
        field<&C::runtime>("runtime", Presence::required),
        field<&C::model_id>("modelId", Presence::required),
        field<&C::model_policy>("modelPolicy", Presence::defaulted),
        field<&C::pending_model_id>("pendingModelId", Presence::omitted_when_absent),
        field<&C::status>("status", Presence::required),
        field<&C::created_at>("createdAt", Presence::required),
        field<&C::updated_at>("updatedAt", Presence::required),
        field<&C::archived_at>("archivedAt", Presence::omitted_when_absent),
        field<&C::last_line>("lastLine", Presence::omitted_when_absent),
        field<&C::queued_count>("queuedCount", Presence::defaulted),
        field<&C::work_order_count>("workOrderCount", Presence::defaulted),
        field<&C::background_job_count>("backgroundJobCount", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"CodingSession", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const QueuedTurn*) {
    using Q = QueuedTurn;
    static constexpr FieldRow FIELDS[] = {
        field<&Q::request_id>("requestId", Presence::required),
        field<&Q::text>("text", Presence::required),
        field<&Q::attachments>("attachments", Presence::required),
        field<&Q::queued_at>("queuedAt", Presence::required),
        field<&Q::work_order_id>("workOrderId", Presence::optional),
        field<&Q::work_order_mode>("workOrderMode", Presence::optional),
        field<&Q::execution_instruction>("executionInstruction", Presence::optional),
    };
    static constexpr RecordTable TABLE{"QueuedTurn", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VelmarrQueuedTurn*) {
    using V = VelmarrQueuedTurn;
    static constexpr FieldRow FIELDS[] = {
        field<&V::request_id>("requestId", Presence::required),
        field<&V::text>("text", Presence::required),
        field<&V::attachments>("attachments", Presence::required),
        field<&V::queued_at>("queuedAt", Presence::required),
        field<&V::work_order_id>("workOrderId", Presence::omitted_when_absent),
        field<&V::work_order_mode>("workOrderMode", Presence::omitted_when_absent),
    };
    static constexpr RecordTable TABLE{"VelmarrQueuedTurn", FIELDS, UnknownKeys::skip};
    return TABLE;
}

VelmarrQueuedTurn queued_turn_view(const QueuedTurn& turn) {
    return VelmarrQueuedTurn{
        .request_id = turn.request_id,
        .text = turn.text,
        .attachments = turn.attachments,
        .queued_at = turn.queued_at,
        .work_order_id = turn.work_order_id,
        .work_order_mode = turn.work_order_mode,
    };
}

std::vector<QueuedTurn> next_queued_batch(const std::vector<QueuedTurn>& pending) {
    if (pending.empty()) return {};
    if (pending.front().work_order_id) return {pending.front()};
    std::vector<QueuedTurn> batch;
    for (const auto& turn : pending) {
        if (turn.work_order_id) break;
        batch.push_back(turn);
    }
    return batch;
}

namespace {
constexpr std::string_view ONE_TURN_PREAMBLE =
    "[Queued work safety] Reconcile the current workspace before changing state so work already completed during "
    "an interrupted handoff is not repeated.";
constexpr std::string_view MANY_TURNS_PREAMBLE =
    "[Queued work safety] Process every queued message in FIFO order. Reconcile the current workspace before "
    "changing state so work already completed during an interrupted handoff is not repeated.";

const std::string& instruction_of(const QueuedTurn& turn) {
    return turn.execution_instruction ? *turn.execution_instruction : turn.text;
}
}  // namespace

std::string queued_batch_text(const std::vector<QueuedTurn>& batch) {
    if (batch.empty()) return {};
    if (batch.size() == 1) {
        std::string out(ONE_TURN_PREAMBLE);
        out.append("\n\n");
        out.append(instruction_of(batch.front()));
        return out;
    }
    std::string out(MANY_TURNS_PREAMBLE);
    const std::string total = std::to_string(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        out.append("\n\n[Queued message ");
        out.append(std::to_string(i + 1));
        out.append(" of ");
        out.append(total);
        out.append("]\n");
        out.append(instruction_of(batch[i]));
    }
    return out;
}

std::string run_start_last_line(std::size_t batch_size, std::string_view instruction) {
    if (batch_size >= 2) return std::to_string(batch_size) + " queued messages delivered";
    std::string_view first = instruction.substr(0, instruction.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // Screened before it is cut, so a credential typed into the prompt is
    // replaced whole rather than kept in part.
    const std::string screened = credential_shapes::redact_credentials(first, "[REDACTED]");
    const std::string_view line = screened;
    constexpr std::size_t LIMIT = 120;
    std::size_t count = 0;
    std::size_t end = line.size();
    std::size_t at = 0;
    while (at < line.size()) {
        if (count == LIMIT) {
            end = at;
            break;
        }
        std::size_t length = 0;
        unicode::decode_at(line, at, length);
        at += length;
        ++count;
    }
    return std::string(line.substr(0, end));
}

bool session_accepts_ready_action(std::string_view status) { return status == "idle" || status == "resting"; }

void from_json(const json::Value& value, VelmarrAttachment& out) {
    out = dispatcher::read_or_throw<VelmarrAttachment>(value);
}

}  // namespace talix::velmarr
