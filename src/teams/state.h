// The Teams document: one TeamsState per account, its records and their one
// JSON form. The same reader serves the stored text and the save command's
// argument (exact keys, defaults only where a table gives one, null only for
// optional values, integers without fraction or exponent, a refused record
// refusing the whole document); the stored text also refuses a repeated key
// and anything but white space after the document. The writer emits every
// key in table order, compact. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::teams {

// What one dispatch command line switches off of the tool's own protections.
// Written into replies, never read back.
struct RuntimeDispatchAuthority {
    std::string runtime_kind;
    bool remote = false;
    bool approvals_disabled = false;
    bool sandbox_disabled = false;
    bool hook_review_disabled = false;

    friend bool operator==(const RuntimeDispatchAuthority&, const RuntimeDispatchAuthority&) = default;
};

// The authority list of a document: its key is written but never read (any
// value there is skipped and the list stays empty).
struct DispatchAuthorityList {
    std::vector<RuntimeDispatchAuthority> items;

    friend bool operator==(const DispatchAuthorityList&, const DispatchAuthorityList&) = default;
};

struct RoleContract {
    std::string role_id;
    std::string title;
    std::string mission;
    std::vector<std::string> allowed_actions;
    std::vector<std::string> required_proof;

    friend bool operator==(const RoleContract&, const RoleContract&) = default;
};

struct TeamAgent {
    std::string agent_id;
    std::string name;
    RoleContract role;
    std::string runtime_id;
    std::string runtime_label;
    std::string model_id;
    std::string model_label;

    friend bool operator==(const TeamAgent&, const TeamAgent&) = default;
};

struct TeamsOrchestrator {
    std::string identity_id;
    std::string runtime_id;
    std::string model_id;

    friend bool operator==(const TeamsOrchestrator&, const TeamsOrchestrator&) = default;
};

struct RuntimePlan {
    std::string runtime_id;
    std::string label;
    bool included = false;
    std::string plan_name;
    std::optional<std::string> rate_limit;    // omitted when absent
    std::optional<std::string> quota_limit;   // omitted when absent
    std::optional<std::string> quota_window;  // omitted when absent
    std::string notes;

    friend bool operator==(const RuntimePlan&, const RuntimePlan&) = default;
};

struct CapabilityIntake {
    std::uint32_t schema_version = 0;
    std::vector<RuntimePlan> runtimes;
    std::vector<std::string> work_types;
    std::string work_notes;
    std::optional<std::string> completed_at;
    std::vector<json::Value> capacity_measurements;  // omitted when empty

    friend bool operator==(const CapabilityIntake&, const CapabilityIntake&) = default;
};

struct ExecutionState {
    bool connected = false;
    std::string detail;

    friend bool operator==(const ExecutionState&, const ExecutionState&) = default;
};

struct TeamDelegation {
    std::string task_id;
    std::string agent_id;
    std::string title;
    std::string state;
    std::optional<std::string> assigned_at;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> blocked_reason;

    friend bool operator==(const TeamDelegation&, const TeamDelegation&) = default;
};

struct SnapshotReceipt {
    std::string receipt_id;
    std::string kind;
    std::string label;
    std::optional<std::string> locator;

    friend bool operator==(const SnapshotReceipt&, const SnapshotReceipt&) = default;
};

enum class RuntimeSnapshotStatus { done, failed };
const dispatcher::EnumTable& enum_table(const RuntimeSnapshotStatus*);

struct AgentSnapshotSummary {
    std::optional<RuntimeSnapshotStatus> status;  // omitted when absent, else the first key
    std::string outcome;
    std::vector<std::string> key_findings;
    std::vector<std::string> open_questions;

    friend bool operator==(const AgentSnapshotSummary&, const AgentSnapshotSummary&) = default;
};

struct TeamAgentSnapshot {
    std::string snapshot_id;
    std::string team_id;
    std::string agent_id;
    std::string task_id;
    AgentSnapshotSummary summary;
    std::vector<SnapshotReceipt> receipts;
    std::string created_at;

    friend bool operator==(const TeamAgentSnapshot&, const TeamAgentSnapshot&) = default;
};

// Closed: an unknown key refuses it.
struct TeamTaskRef {
    std::string agent_id;
    std::string task_id;

    friend bool operator==(const TeamTaskRef&, const TeamTaskRef&) = default;
};

// Closed.
struct JudgmentInterjection {
    std::string interjection_id;
    std::string author;
    std::string kind;
    std::string body;
    std::optional<std::string> seat_id;
    std::string created_at;

    friend bool operator==(const JudgmentInterjection&, const JudgmentInterjection&) = default;
};

// Closed.
struct JudgmentRoomRecord {
    std::string room_id;
    std::string artifact_snapshot_id;
    std::vector<TeamTaskRef> reviewers;
    std::vector<JudgmentInterjection> interjections;
    std::string convened_at;

    friend bool operator==(const JudgmentRoomRecord&, const JudgmentRoomRecord&) = default;
};

// Closed.
struct TeamSynthesis {
    std::string batch_id;
    std::vector<TeamTaskRef> tasks;
    std::string requested_at;
    std::optional<std::string> summary;
    std::optional<std::string> unavailable_reason;
    std::optional<std::string> settled_at;

    friend bool operator==(const TeamSynthesis&, const TeamSynthesis&) = default;
};

// Closed.
struct TeamProposalSeat {
    std::string agent_id;
    std::string task;
    std::string rationale;
    std::string workload;
    std::string capacity_explanation;
    std::optional<std::int64_t> reset_at;
    bool held_until_reset = false;

    friend bool operator==(const TeamProposalSeat&, const TeamProposalSeat&) = default;
};

// Closed.
struct TeamProposalDraft {
    std::string objective;
    std::vector<TeamProposalSeat> assignments;
    std::string created_at;

    friend bool operator==(const TeamProposalDraft&, const TeamProposalDraft&) = default;
};

struct TeamRecord {
    std::string team_id;
    std::string name;
    std::string pack_id;
    TeamsOrchestrator orchestrator;
    std::vector<TeamAgent> agents;
    std::vector<TeamDelegation> delegations;
    std::vector<TeamAgentSnapshot> snapshots;
    ExecutionState execution;
    std::vector<JudgmentRoomRecord> rooms;
    std::optional<TeamSynthesis> synthesis;
    std::optional<TeamProposalDraft> proposal;
    std::string created_at;
    std::string updated_at;

    friend bool operator==(const TeamRecord&, const TeamRecord&) = default;
};

struct DelegationOutcomeEntry {
    std::uint32_t schema_version = 0;
    std::string entry_id;
    std::string team_id;
    std::string agent_id;
    std::string role_id;
    std::string runtime_id;
    std::string runtime_kind;
    std::string model_id;
    std::string task_id;
    std::string task_title;
    std::string outcome;
    std::optional<std::string> assigned_at;
    std::optional<std::string> started_at;
    std::string finished_at;
    std::optional<std::uint64_t> wall_time_ms;
    std::uint32_t retry_count = 0;
    std::optional<std::string> blocked_reason;
    std::optional<std::string> snapshot_id;
    std::uint64_t receipt_count = 0;

    friend bool operator==(const DelegationOutcomeEntry&, const DelegationOutcomeEntry&) = default;
};

struct DelegationOutcomeLedger {
    std::uint32_t schema_version = 1;
    std::vector<DelegationOutcomeEntry> entries;

    friend bool operator==(const DelegationOutcomeLedger&, const DelegationOutcomeLedger&) = default;
};

// The owner's consent to run delegated work on one machine.
struct HostDispatchAcknowledgment {
    std::uint32_t schema_version = 1;
    std::string host_key;
    std::string host_label;
    std::optional<std::string> ssh_host;
    std::string acknowledged_at;

    friend bool operator==(const HostDispatchAcknowledgment&, const HostDispatchAcknowledgment&) = default;
};

struct TeamsState {
    std::uint32_t schema_version = 1;
    std::optional<std::string> active_team_id;
    std::optional<CapabilityIntake> intake;
    std::vector<TeamRecord> teams;
    DelegationOutcomeLedger outcome_ledger;
    DispatchAuthorityList dispatch_authorities;
    std::vector<HostDispatchAcknowledgment> dispatch_acknowledgments;

    friend bool operator==(const TeamsState&, const TeamsState&) = default;
};

const dispatcher::RecordTable& record_table(const RuntimeDispatchAuthority*);
const dispatcher::RecordTable& record_table(const RoleContract*);
const dispatcher::RecordTable& record_table(const TeamAgent*);
const dispatcher::RecordTable& record_table(const TeamsOrchestrator*);
const dispatcher::RecordTable& record_table(const RuntimePlan*);
const dispatcher::RecordTable& record_table(const CapabilityIntake*);
const dispatcher::RecordTable& record_table(const ExecutionState*);
const dispatcher::RecordTable& record_table(const TeamDelegation*);
const dispatcher::RecordTable& record_table(const SnapshotReceipt*);
const dispatcher::RecordTable& record_table(const AgentSnapshotSummary*);
const dispatcher::RecordTable& record_table(const TeamAgentSnapshot*);
const dispatcher::RecordTable& record_table(const TeamTaskRef*);
const dispatcher::RecordTable& record_table(const JudgmentInterjection*);
const dispatcher::RecordTable& record_table(const JudgmentRoomRecord*);
const dispatcher::RecordTable& record_table(const TeamSynthesis*);
const dispatcher::RecordTable& record_table(const TeamProposalSeat*);
const dispatcher::RecordTable& record_table(const TeamProposalDraft*);
const dispatcher::RecordTable& record_table(const TeamRecord*);
const dispatcher::RecordTable& record_table(const DelegationOutcomeEntry*);
const dispatcher::RecordTable& record_table(const DelegationOutcomeLedger*);
const dispatcher::RecordTable& record_table(const HostDispatchAcknowledgment*);
const dispatcher::RecordTable& record_table(const TeamsState*);

// The stored text: exactly one JSON object, only white space around it, no
// repeated key in any object. The error is the reader's detail (the store
// does not show it).
[[nodiscard]] Result<TeamsState> read_state_text(std::string_view text);
// A parsed value (the save command's argument): the same rules; a string,
// number, boolean, array or null in place of the document is refused.
[[nodiscard]] Result<TeamsState> read_state_value(const json::Value& value);
// The compact text, keys in table order; fails only for invalid UTF-8.
[[nodiscard]] Result<std::string> write_state_text(const TeamsState& state);

// The command bridge's reader of the save command's argument.
void from_json(const json::Value& value, TeamsState& out);
void to_json(json::Ordered& out, const TeamsState& state);

// The current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ.
[[nodiscard]] std::string now();

}  // namespace talix::teams

namespace talix::dispatcher {

// The write-only authority list: reading skips whatever value stands there.
template <>
struct Codec<teams::DispatchAuthorityList> {
    static bool read(const json::Value&, teams::DispatchAuthorityList& out, ReadState&) {
        out.items.clear();
        return true;
    }
    static bool write(std::string& out, const teams::DispatchAuthorityList& value) {
        return Codec<std::vector<teams::RuntimeDispatchAuthority>>::write(out, value.items);
    }
    template <class J>
    static J tree(const teams::DispatchAuthorityList& value) {
        return Codec<std::vector<teams::RuntimeDispatchAuthority>>::template tree<J>(value.items);
    }
};

}  // namespace talix::dispatcher
