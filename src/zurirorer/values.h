// The values of the work-event ledger: the six enumerations, the eight kinds
// of work-event body, the stored event, its terminal receipt and the work
// snapshot, with their one JSON form (compact, members in declared order,
// absent values as null, proofs with object members in byte order) and the
// strict body reader. Plain immutable data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace talix::zurirorer {

enum class WorkLifecycleState { never_started, active, waiting, blocked, succeeded, failed, cancelled };
enum class EvidenceState { unverified, claimed, verified, rejected };
enum class ObservationState { observed, lost };
enum class TerminalOutcome { succeeded, failed, cancelled };
enum class EvidenceVerdict { verified, rejected };

inline constexpr std::string_view UNKNOWN_AUTHORITY_KIND = "zurirorer event has an unknown authority kind";

// Who recorded an event. A class rather than a bare enumeration so that the
// parser of its wire name sits with it: EventAuthorityKind::parse(text).
class EventAuthorityKind {
public:
    enum Value : std::uint8_t { runtime_observer, independent_verifier };

    constexpr EventAuthorityKind(Value value = runtime_observer) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // The kind whose wire name equals `text` exactly, else UNKNOWN_AUTHORITY_KIND.
    [[nodiscard]] static Result<EventAuthorityKind> parse(std::string_view text);

private:
    Value m_value;
};

// Wire names ("never_started", "runtime_observer", ...).
[[nodiscard]] std::string_view wire_name(WorkLifecycleState value);
[[nodiscard]] std::string_view wire_name(EvidenceState value);
[[nodiscard]] std::string_view wire_name(ObservationState value);
[[nodiscard]] std::string_view wire_name(EventAuthorityKind value);
[[nodiscard]] std::string_view wire_name(TerminalOutcome value);
[[nodiscard]] std::string_view wire_name(EvidenceVerdict value);

// Display names for people and prompts ("NeverStarted", "RuntimeObserver", ...).
[[nodiscard]] std::string_view state_name(WorkLifecycleState state);
[[nodiscard]] std::string_view state_name(EvidenceState state);
[[nodiscard]] std::string_view state_name(ObservationState state);
[[nodiscard]] std::string_view state_name(EventAuthorityKind kind);

// The lifecycle state of the same name as a terminal outcome.
[[nodiscard]] WorkLifecycleState lifecycle_of(TerminalOutcome outcome);

// The eight kinds of body, in declared order.
namespace body {
struct LifecycleObserved {
    WorkLifecycleState state = WorkLifecycleState::never_started;
    std::optional<std::string> detail;
    friend bool operator==(const LifecycleObserved&, const LifecycleObserved&) = default;
};
struct ObservationLost {
    std::optional<std::string> detail;
    friend bool operator==(const ObservationLost&, const ObservationLost&) = default;
};
struct ObservationRestored {
    std::optional<std::string> detail;
    friend bool operator==(const ObservationRestored&, const ObservationRestored&) = default;
};
struct InterruptRequested {
    std::optional<std::string> reason;
    friend bool operator==(const InterruptRequested&, const InterruptRequested&) = default;
};
struct InterruptAcknowledged {
    bool cancelled = false;
    std::optional<std::string> detail;
    friend bool operator==(const InterruptAcknowledged&, const InterruptAcknowledged&) = default;
};
struct EvidenceClaimed {
    std::string summary;
    json::Value proof;  // null when not given
    friend bool operator==(const EvidenceClaimed&, const EvidenceClaimed&) = default;
};
struct EvidenceVerdict {
    zurirorer::EvidenceVerdict verdict = zurirorer::EvidenceVerdict::verified;
    std::string claim_event_id;
    std::string summary;
    json::Value proof;
    friend bool operator==(const EvidenceVerdict&, const EvidenceVerdict&) = default;
};
struct TerminalReported {
    TerminalOutcome outcome = TerminalOutcome::succeeded;
    std::string summary;
    json::Value proof;
    friend bool operator==(const TerminalReported&, const TerminalReported&) = default;
};
}  // namespace body

struct WorkEventBody {
    std::variant<body::LifecycleObserved, body::ObservationLost, body::ObservationRestored, body::InterruptRequested,
                 body::InterruptAcknowledged, body::EvidenceClaimed, body::EvidenceVerdict, body::TerminalReported>
        value;

    // The kind's wire name, the body's "type" member.
    [[nodiscard]] std::string_view kind() const;
    friend bool operator==(const WorkEventBody&, const WorkEventBody&) = default;
};

struct TerminalReceipt {
    std::string receipt_id;
    std::string event_id;
    std::string work_id;
    std::int64_t local_sequence = 0;
    TerminalOutcome outcome = TerminalOutcome::succeeded;
    std::string summary;
    json::Value proof;
    std::string proof_hash;
    std::uint64_t redaction_count = 0;
    friend bool operator==(const TerminalReceipt&, const TerminalReceipt&) = default;
};

struct WorkEvent {
    std::string owner_account_ref;
    std::string work_id;
    std::string event_id;
    std::string idempotency_key;
    std::int64_t local_sequence = 0;
    std::string occurred_at;
    std::string received_at;
    WorkEventBody event;
    EventAuthorityKind authority_kind;
    std::string authority_id;
    std::uint64_t redaction_count = 0;
    std::optional<TerminalReceipt> terminal_receipt;
    friend bool operator==(const WorkEvent&, const WorkEvent&) = default;
};

struct WorkSnapshot {
    std::string owner_account_ref;
    std::string work_id;
    WorkLifecycleState lifecycle = WorkLifecycleState::never_started;
    EvidenceState evidence = EvidenceState::unverified;
    ObservationState observation = ObservationState::observed;
    bool interrupt_requested = false;
    bool interrupt_acknowledged = false;
    std::int64_t last_local_sequence = 0;
    std::optional<std::string> last_event_id;
    std::optional<TerminalReceipt> terminal_receipt;
    friend bool operator==(const WorkSnapshot&, const WorkSnapshot&) = default;
};

// ---------------------------------------------------------------- writing

// The JSON trees in declared member order; proofs keep their byte-ordered
// members. The dispatcher writes these as command replies.
void to_json(json::Ordered& out, const WorkEventBody& body);
void to_json(json::Ordered& out, const TerminalReceipt& receipt);
void to_json(json::Ordered& out, const WorkEvent& event);
void to_json(json::Ordered& out, const WorkSnapshot& snapshot);

// Compact text. Fails only for text that is not valid UTF-8, which no reader
// of this module lets in.
[[nodiscard]] Result<std::string> write_body(const WorkEventBody& body);
[[nodiscard]] Result<std::string> write_receipt(const TerminalReceipt& receipt);
[[nodiscard]] Result<std::string> write_event(const WorkEvent& event);
[[nodiscard]] Result<std::string> write_snapshot(const WorkSnapshot& snapshot);
// A bare JSON string value ("\"active\""), for the phone link.
[[nodiscard]] std::string write_json(WorkLifecycleState state);
[[nodiscard]] std::string write_json(TerminalOutcome outcome);

// ---------------------------------------------------------------- reading

// A body from a parsed value (the append command's argument) or from JSON
// text (a stored body); the same rules and error texts. The text reader
// refuses a member name repeated at the top level ("duplicate field `x`"),
// which a parsed value cannot hold, and nesting beyond 127 levels.
[[nodiscard]] Result<WorkEventBody> read_body(const json::Value& value);
[[nodiscard]] Result<WorkEventBody> read_body_text(std::string_view text);

// A terminal receipt from its compact JSON text: all nine keys required,
// unknown keys skipped, a key given twice refused.
[[nodiscard]] Result<TerminalReceipt> read_receipt_text(std::string_view text);

}  // namespace talix::zurirorer
