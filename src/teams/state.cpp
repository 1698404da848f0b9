#include "teams/state.h"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace talix::teams {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

namespace {
constexpr std::array<std::string_view, 2> STATUS_TEXTS{"done", "failed"};
}  // namespace

const dispatcher::EnumTable& enum_table(const RuntimeSnapshotStatus*) {
    static constexpr dispatcher::EnumTable TABLE{"RuntimeSnapshotStatus", STATUS_TEXTS};
    return TABLE;
}

const RecordTable& record_table(const RuntimeDispatchAuthority*) {
    using R = RuntimeDispatchAuthority;
    static constexpr FieldRow FIELDS[] = {
        field<&R::runtime_kind>("runtimeKind", Presence::required),
        field<&R::remote>("remote", Presence::required),
        field<&R::approvals_disabled>("approvalsDisabled", Presence::required),
        field<&R::sandbox_disabled>("sandboxDisabled", Presence::required),
        field<&R::hook_review_disabled>("hookReviewDisabled", Presence::required),
    };
    static constexpr RecordTable TABLE{"RuntimeDispatchAuthority", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const RoleContract*) {
    using R = RoleContract;
    static constexpr FieldRow FIELDS[] = {
        field<&R::role_id>("roleId", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::mission>("mission", Presence::required),
        field<&R::allowed_actions>("allowedActions", Presence::required),
        field<&R::required_proof>("requiredProof", Presence::required),
    };
    static constexpr RecordTable TABLE{"RoleContract", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const TeamAgent*) {
    using R = TeamAgent;
    static constexpr FieldRow FIELDS[] = {
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::name>("name", Presence::required),
        field<&R::role>("role", Presence::required),
        field<&R::runtime_id>("runtimeId", Presence::required),
        field<&R::runtime_label>("runtimeLabel", Presence::required),
        field<&R::model_id>("modelId", Presence::required),
        field<&R::model_label>("modelLabel", Presence::required),
    };
    static constexpr RecordTable TABLE{"TeamAgent", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const TeamsOrchestrator*) {
    using R = TeamsOrchestrator;
    static constexpr FieldRow FIELDS[] = {
        field<&R::identity_id>("identityId", Presence::required),
        field<&R::runtime_id>("runtimeId", Presence::required),
        field<&R::model_id>("modelId", Presence::required),
    };
    static constexpr RecordTable TABLE{"TeamsOrchestrator", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const RuntimePlan*) {
    using R = RuntimePlan;
    static constexpr FieldRow FIELDS[] = {
        field<&R::runtime_id>("runtimeId", Presence::required),
        field<&R::label>("label", Presence::required),
        field<&R::included>("included", Presence::required),
        field<&R::plan_name>("planName", Presence::required),
        field<&R::rate_limit>("rateLimit", Presence::omitted_when_absent),
        field<&R::quota_limit>("quotaLimit", Presence::omitted_when_absent),
        field<&R::quota_window>("quotaWindow", Presence::omitted_when_absent),
        field<&R::notes>("notes", Presence::required),
    };
    static constexpr RecordTable TABLE{"RuntimePlan", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const CapabilityIntake*) {
    using R = CapabilityIntake;
    static constexpr FieldRow FIELDS[] = {
        field<&R::schema_version>("schemaVersion", Presence::required),
        field<&R::runtimes>("runtimes", Presence::required),
        field<&R::work_types>("workTypes", Presence::required),
        field<&R::work_notes>("workNotes", Presence::required),
        field<&R::completed_at>("completedAt", Presence::optional),
        // Defaulted and omitted when empty: a null there is refused by the
        // list's own reader, as for any list.
        field<&R::capacity_measurements>("capacityMeasurements", Presence::omitted_when_absent),
    };
    static constexpr RecordTable TABLE{"CapabilityIntake", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ExecutionState*) {
    using R = ExecutionState;
    static constexpr FieldRow FIELDS[] = {
        field<&R::connected>("connected", Presence::required),
        field<&R::detail>("detail", Presence::required),
    };
    static constexpr RecordTable TABLE{"ExecutionState", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const TeamDelegation*) {
    using R = TeamDelegation;
    static constexpr FieldRow FIELDS[] = {
        field<&R::task_id>("taskId", Presence::required),
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::state>("state", Presence::required),
        field<&R::assigned_at>("assignedAt", Presence::optional),
        field<&R::started_at>("startedAt", Presence::optional),
        field<&R::finished_at>("finishedAt", Presence::optional),
        field<&R::blocked_reason>("blockedReason", Presence::optional),
    };
    static constexpr RecordTable TABLE{"TeamDelegation", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const SnapshotReceipt*) {
    using R = SnapshotReceipt;
    static constexpr FieldRow FIELDS[] = {
        field<&R::receipt_id>("receiptId", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::label>("label", Presence::required),
        field<&R::locator>("locator", Presence::optional),
    };
    static constexpr RecordTable TABLE{"SnapshotReceipt", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const AgentSnapshotSummary*) {
    using R = AgentSnapshotSummary;
    static constexpr FieldRow FIELDS[] = {
        field<&R::status>("status", Presence::omitted_when_absent),
        field<&R::outcome>("outcome", Presence::required),
        field<&R::key_findings>("keyFindings", Presence::required),
        field<&R::open_questions>("openQuestions", Presence::required),
    };
    static constexpr RecordTable TABLE{"AgentSnapshotSummary", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const TeamAgentSnapshot*) {
    using R = TeamAgentSnapshot;
    static constexpr FieldRow FIELDS[] = {
        field<&R::snapshot_id>("snapshotId", Presence::required),
        field<&R::team_id>("teamId", Presence::required),
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::task_id>("taskId", Presence::required),
        field<&R::summary>("summary", Presence::required),
        field<&R::receipts>("receipts", Presence::required),
        field<&R::created_at>("createdAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"TeamAgentSnapshot", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const TeamTaskRef*) {
    using R = TeamTaskRef;
    static constexpr FieldRow FIELDS[] = {
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::task_id>("taskId", Presence::required),
    };
    static constexpr RecordTable TABLE{"TeamTaskRef", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const JudgmentInterjection*) {
    using R = JudgmentInterjection;
    static constexpr FieldRow FIELDS[] = {
        field<&R::interjection_id>("interjectionId", Presence::required),
        field<&R::author>("author", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::body>("body", Presence::required),
        field<&R::seat_id>("seatId", Presence::optional),
        field<&R::created_at>("createdAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"JudgmentInterjection", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const JudgmentRoomRecord*) {
    using R = JudgmentRoomRecord;
    static constexpr FieldRow FIELDS[] = {
        field<&R::room_id>("roomId", Presence::required),
        field<&R::artifact_snapshot_id>("artifactSnapshotId", Presence::required),
        field<&R::reviewers>("reviewers", Presence::required),
        field<&R::interjections>("interjections", Presence::defaulted),
        field<&R::convened_at>("convenedAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"JudgmentRoomRecord", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const TeamSynthesis*) {
    using R = TeamSynthesis;
    static constexpr FieldRow FIELDS[] = {
        field<&R::batch_id>("batchId", Presence::required),
        field<&R::tasks>("tasks", Presence::required),
        field<&R::requested_at>("requestedAt", Presence::required),
        field<&R::summary>("summary", Presence::optional),
        field<&R::unavailable_reason>("unavailableReason", Presence::optional),
        field<&R::settled_at>("settledAt", Presence::optional),
    };
    static constexpr RecordTable TABLE{"TeamSynthesis", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const TeamProposalSeat*) {
    using R = TeamProposalSeat;
    static constexpr FieldRow FIELDS[] = {
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::task>("task", Presence::required),
        field<&R::rationale>("rationale", Presence::required),
        field<&R::workload>("workload", Presence::required),
        field<&R::capacity_explanation>("capacityExplanation", Presence::required),
        field<&R::reset_at>("resetAt", Presence::optional),
        field<&R::held_until_reset>("heldUntilReset", Presence::required),
    };
    static constexpr RecordTable TABLE{"TeamProposalSeat", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const TeamProposalDraft*) {
    using R = TeamProposalDraft;
    static constexpr FieldRow FIELDS[] = {
        field<&R::objective>("objective", Presence::required),
        field<&R::assignments>("assignments", Presence::required),
        field<&R::created_at>("createdAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"TeamProposalDraft", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const TeamRecord*) {
    using R = TeamRecord;
    static constexpr FieldRow FIELDS[] = {
        field<&R::team_id>("teamId", Presence::required),
        field<&R::name>("name", Presence::required),
        field<&R::pack_id>("packId", Presence::required),
        field<&R::orchestrator>("orchestrator", Presence::required),
        field<&R::agents>("agents", Presence::required),
        field<&R::delegations>("delegations", Presence::required),
        field<&R::snapshots>("snapshots", Presence::required),
        field<&R::execution>("execution", Presence::required),
        field<&R::rooms>("rooms", Presence::defaulted),
        field<&R::synthesis>("synthesis", Presence::optional),
        field<&R::proposal>("proposal", Presence::optional),
        field<&R::created_at>("createdAt", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"TeamRecord", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const DelegationOutcomeEntry*) {
    using R = DelegationOutcomeEntry;
    static constexpr FieldRow FIELDS[] = {
        field<&R::schema_version>("schemaVersion", Presence::required),
        field<&R::entry_id>("entryId", Presence::required),
        field<&R::team_id>("teamId", Presence::required),
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::role_id>("roleId", Presence::required),
        field<&R::runtime_id>("runtimeId", Presence::required),
        field<&R::runtime_kind>("runtimeKind", Presence::required),
        field<&R::model_id>("modelId", Presence::required),
        field<&R::task_id>("taskId", Presence::required),
        field<&R::task_title>("taskTitle", Presence::required),
        field<&R::outcome>("outcome", Presence::required),
        field<&R::assigned_at>("assignedAt", Presence::optional),
        field<&R::started_at>("startedAt", Presence::optional),
        field<&R::finished_at>("finishedAt", Presence::required),
        field<&R::wall_time_ms>("wallTimeMs", Presence::optional),
        field<&R::retry_count>("retryCount", Presence::required),
        field<&R::blocked_reason>("blockedReason", Presence::optional),
        field<&R::snapshot_id>("snapshotId", Presence::optional),
        field<&R::receipt_count>("receiptCount", Presence::required),
    };
    static constexpr RecordTable TABLE{"DelegationOutcomeEntry", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const DelegationOutcomeLedger*) {
    using R = DelegationOutcomeLedger;
    static constexpr FieldRow FIELDS[] = {
        field<&R::schema_version>("schemaVersion", Presence::required),
        field<&R::entries>("entries", Presence::required),
    };
    static constexpr RecordTable TABLE{"DelegationOutcomeLedger", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const HostDispatchAcknowledgment*) {
    using R = HostDispatchAcknowledgment;
    static constexpr FieldRow FIELDS[] = {
        field<&R::schema_version>("schemaVersion", Presence::defaulted),
        field<&R::host_key>("hostKey", Presence::required),
        field<&R::host_label>("hostLabel", Presence::required),
        field<&R::ssh_host>("sshHost", Presence::optional),
        field<&R::acknowledged_at>("acknowledgedAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"HostDispatchAcknowledgment", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const TeamsState*) {
    using R = TeamsState;
    static constexpr FieldRow FIELDS[] = {
        field<&R::schema_version>("schemaVersion", Presence::required),
        field<&R::active_team_id>("activeTeamId", Presence::optional),
        field<&R::intake>("intake", Presence::optional),
        field<&R::teams>("teams", Presence::required),
        field<&R::outcome_ledger>("outcomeLedger", Presence::defaulted),
        field<&R::dispatch_authorities>("dispatchAuthorities", Presence::defaulted),
        field<&R::dispatch_acknowledgments>("dispatchAcknowledgments", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"TeamsState", FIELDS, UnknownKeys::skip};
    return TABLE;
}

namespace {
// The positional form is the codec's for nested records; the document itself
// is read only as an object, so the written-only authority list never takes
// a position.
constexpr std::string_view NOT_AN_OBJECT = "invalid type: expected struct TeamsState as an object";
}  // namespace

Result<TeamsState> read_state_text(std::string_view text) {
    auto parsed = json::parse_strict_detailed(text);
    if (!parsed) return fail(dispatcher::describe_parse_failure(text, parsed.error()));
    if (!parsed->is_object()) return fail(std::string(NOT_AN_OBJECT));
    dispatcher::ReadState state(true);
    TeamsState out;
    if (!dispatcher::Codec<TeamsState>::read(*parsed, out, state)) return fail(dispatcher::locate_failure(text, state));
    return out;
}

Result<TeamsState> read_state_value(const json::Value& value) {
    if (!value.is_object()) return fail(std::string(NOT_AN_OBJECT));
    return dispatcher::read_value<TeamsState>(value);
}

Result<std::string> write_state_text(const TeamsState& state) { return dispatcher::write_text(state); }

void from_json(const json::Value& value, TeamsState& out) {
    auto read = read_state_value(value);
    if (!read) throw dispatcher::RecordMismatch(read.error());
    out = std::move(*read);
}

void to_json(json::Ordered& out, const TeamsState& state) { out = dispatcher::to_ordered(state); }

std::string now() {
    const auto instant = std::chrono::system_clock::now();
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(instant);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, (millis - seconds).count());
}

}  // namespace talix::teams
