#include "ondova/zurirorer_bridge/payload.h"

#include <array>
#include <type_traits>
#include <variant>

#include "base/canonical_json.h"
#include "common/ids.h"
#include "ondova/ledger/zurirorer_events.h"

namespace talix::ondova::zurirorer_bridge {

namespace {

namespace body = zurirorer::body;

std::string short_digest(std::string_view text) { return talix::sha256_hex(text).substr(0, 32); }

// The enumeration value whose wire name is `text`; none for another text.
template <class E, std::size_t N>
std::optional<E> parsed_wire(const std::array<E, N>& values, std::string_view text) {
    for (const E value : values) {
        if (zurirorer::wire_name(value) == text) return value;
    }
    return std::nullopt;
}

constexpr std::array<zurirorer::WorkLifecycleState, 7> LIFECYCLE_VALUES = {
    zurirorer::WorkLifecycleState::never_started, zurirorer::WorkLifecycleState::active,
    zurirorer::WorkLifecycleState::waiting,       zurirorer::WorkLifecycleState::blocked,
    zurirorer::WorkLifecycleState::succeeded,     zurirorer::WorkLifecycleState::failed,
    zurirorer::WorkLifecycleState::cancelled};
constexpr std::array<zurirorer::TerminalOutcome, 3> OUTCOME_VALUES = {
    zurirorer::TerminalOutcome::succeeded, zurirorer::TerminalOutcome::failed, zurirorer::TerminalOutcome::cancelled};
constexpr std::array<zurirorer::EvidenceVerdict, 2> VERDICT_VALUES = {zurirorer::EvidenceVerdict::verified,
                                                                      zurirorer::EvidenceVerdict::rejected};

// The body members of one stored body, the proof replaced by its hash.
Result<json::Value> payload_body(const zurirorer::WorkEventBody& stored) {
    json::Value out = json::Value::object();
    out["type"] = std::string(stored.kind());
    TRY(std::visit(
        [&](const auto& b) -> Result<void> {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, body::LifecycleObserved>) {
                out["state"] = std::string(zurirorer::wire_name(b.state));
                insert_optional(out, "detail", b.detail);
            } else if constexpr (std::is_same_v<B, body::ObservationLost> ||
                                 std::is_same_v<B, body::ObservationRestored>) {
                insert_optional(out, "detail", b.detail);
            } else if constexpr (std::is_same_v<B, body::InterruptRequested>) {
                insert_optional(out, "reason", b.reason);
            } else if constexpr (std::is_same_v<B, body::InterruptAcknowledged>) {
                out["cancelled"] = b.cancelled;
                insert_optional(out, "detail", b.detail);
            } else if constexpr (std::is_same_v<B, body::EvidenceClaimed>) {
                out["summary"] = b.summary;
                out["proofHash"] = TRY(hash_value(b.proof));
            } else if constexpr (std::is_same_v<B, body::EvidenceVerdict>) {
                out["verdict"] = std::string(zurirorer::wire_name(b.verdict));
                out["claimEventId"] = b.claim_event_id;
                out["summary"] = b.summary;
                out["proofHash"] = TRY(hash_value(b.proof));
            } else {
                static_assert(std::is_same_v<B, body::TerminalReported>);
                out["outcome"] = std::string(zurirorer::wire_name(b.outcome));
                out["summary"] = b.summary;
                out["proofHash"] = TRY(hash_value(b.proof));
            }
            return {};
        },
        stored.value));
    return out;
}

const std::string* body_text(const json::Value& object, std::string_view member) {
    const auto found = object.find(member);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

std::optional<std::string> optional_body_text(const json::Value& object, std::string_view member) {
    const std::string* text = body_text(object, member);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::string work_ref_of(std::string_view work_id) { return std::string(WORK_REF_PREFIX) + short_digest(work_id); }

std::string authority_ref_of(std::string_view authority_id, zurirorer::EventAuthorityKind kind) {
    std::string material(authority_id);
    material += ':';
    material += zurirorer::state_name(kind);
    return std::string(AUTHORITY_REF_PREFIX) + short_digest(material);
}

Result<std::string> hash_value(const json::Value& value) {
    return talix::sha256_hex(TRY(json::canonical_json(value)));
}

void insert_optional(json::Value& object, std::string_view key, const std::optional<std::string>& text) {
    if (text) object[std::string(key)] = *text;
}

Result<json::Value> zurirorer_event_data(const zurirorer::WorkEvent& event) {
    const std::string work_ref = work_ref_of(event.work_id);
    json::Value data = json::Value::object();
    data["workRef"] = work_ref;
    data["sourceEventId"] = event.event_id;
    data["localSequence"] = event.local_sequence;
    data["occurredAt"] = event.occurred_at;
    data["receivedAt"] = event.received_at;
    data["authorityKind"] = std::string(zurirorer::wire_name(event.authority_kind));
    data["authorityRef"] = authority_ref_of(event.authority_id, event.authority_kind);
    data["redactionCount"] = event.redaction_count;
    data["body"] = TRY(payload_body(event.event));
    if (event.terminal_receipt) {
        const zurirorer::TerminalReceipt& r = *event.terminal_receipt;
        data["terminalReceipt"] = json::Value{
            {"receiptId", r.receipt_id},
            {"eventId", r.event_id},
            {"workRef", work_ref},
            {"localSequence", r.local_sequence},
            {"outcome", std::string(zurirorer::wire_name(r.outcome))},
            {"summary", r.summary},
            {"proofHash", r.proof_hash},
            {"redactionCount", r.redaction_count},
        };
    }
    return data;
}

Result<zurirorer::WorkEventBody> imported_work_event_body(const json::Value& b, std::uint64_t source_redaction_count) {
    const std::string* type = b.is_object() ? body_text(b, "type") : nullptr;
    const auto invalid = [] { return fail(std::string(BODY_INVALID)); };
    if (type == nullptr) return invalid();
    const auto imported_proof = [&]() -> json::Value {
        const std::string* hash = body_text(b, "proofHash");
        return json::Value{{"continuityProofHash", hash ? *hash : std::string()},
                           {"sourceRedactionCount", source_redaction_count}};
    };
    const auto summary = [&] {
        const std::string* text = body_text(b, "summary");
        return text ? *text : std::string();
    };
    zurirorer::WorkEventBody out;
    if (*type == "lifecycle_observed") {
        const std::string* state = body_text(b, "state");
        const auto parsed = state ? parsed_wire(LIFECYCLE_VALUES, *state) : std::nullopt;
        if (!parsed) return invalid();
        out.value = body::LifecycleObserved{*parsed, optional_body_text(b, "detail")};
    } else if (*type == "observation_lost") {
        out.value = body::ObservationLost{optional_body_text(b, "detail")};
    } else if (*type == "observation_restored") {
        out.value = body::ObservationRestored{optional_body_text(b, "detail")};
    } else if (*type == "interrupt_requested") {
        out.value = body::InterruptRequested{optional_body_text(b, "reason")};
    } else if (*type == "interrupt_acknowledged") {
        const auto cancelled = b.find("cancelled");
        if (cancelled == b.end() || !cancelled->is_boolean()) return invalid();
        out.value = body::InterruptAcknowledged{cancelled->get<bool>(), optional_body_text(b, "detail")};
    } else if (*type == "evidence_claimed") {
        out.value = body::EvidenceClaimed{summary(), imported_proof()};
    } else if (*type == "evidence_verdict") {
        const std::string* verdict = body_text(b, "verdict");
        const auto parsed = verdict ? parsed_wire(VERDICT_VALUES, *verdict) : std::nullopt;
        const std::string* claim = body_text(b, "claimEventId");
        if (!parsed || claim == nullptr) return invalid();
        out.value = body::EvidenceVerdict{*parsed, *claim, summary(), imported_proof()};
    } else if (*type == "terminal_reported") {
        const std::string* outcome = body_text(b, "outcome");
        const auto parsed = outcome ? parsed_wire(OUTCOME_VALUES, *outcome) : std::nullopt;
        if (!parsed) return invalid();
        out.value = body::TerminalReported{*parsed, summary(), imported_proof()};
    } else {
        return invalid();
    }
    return out;
}

}  // namespace talix::ondova::zurirorer_bridge
