#include "ondova/ledger/zurirorer_events.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "common/rfc3339.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::zurirorer_bridge {

namespace {

// The members a body of one kind may hold besides "type", the required
// ones first.
struct WorkBodyKind {
    std::string_view type;
    std::array<std::string_view, 4> required;
    std::size_t required_count;
    std::string_view optional;  // empty: none
};

constexpr std::array<WorkBodyKind, 8> WORK_BODY_KINDS = {{
    {"lifecycle_observed", {"state"}, 1, "detail"},
    {"observation_lost", {}, 0, "detail"},
    {"observation_restored", {}, 0, "detail"},
    {"interrupt_requested", {}, 0, "reason"},
    {"interrupt_acknowledged", {"cancelled"}, 1, "detail"},
    {"evidence_claimed", {"summary", "proofHash"}, 2, ""},
    {"evidence_verdict", {"verdict", "claimEventId", "summary", "proofHash"}, 4, ""},
    {"terminal_reported", {"outcome", "summary", "proofHash"}, 3, ""},
}};

constexpr std::array<std::string_view, 7> WORK_LIFECYCLE_STATES = {"never_started", "active",  "waiting",
                                                                   "blocked",       "succeeded", "failed",
                                                                   "cancelled"};
constexpr std::array<std::string_view, 3> WORK_TERMINAL_OUTCOMES = {"succeeded", "failed", "cancelled"};
constexpr std::array<std::string_view, 2> WORK_VERDICTS = {"verified", "rejected"};
constexpr std::array<std::string_view, 2> WORK_AUTHORITY_KINDS = {"runtime_observer", "independent_verifier"};
constexpr std::array<std::string_view, 10> WORK_DATA_MEMBERS = {
    "workRef",        "sourceEventId", "localSequence", "occurredAt", "receivedAt",
    "authorityKind",  "authorityRef",  "redactionCount", "body",      "terminalReceipt"};
constexpr std::array<std::string_view, 8> WORK_RECEIPT_MEMBERS = {
    "receiptId", "eventId", "workRef", "localSequence", "outcome", "summary", "proofHash", "redactionCount"};

template <std::size_t N>
bool work_one_of(const std::array<std::string_view, N>& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

const WorkBodyKind* work_body_kind(std::string_view type) {
    for (const auto& kind : WORK_BODY_KINDS) {
        if (kind.type == type) return &kind;
    }
    return nullptr;
}

bool work_kind_allows(const WorkBodyKind& kind, std::string_view member) {
    if (member == "type" || member == kind.optional) return true;
    for (std::size_t i = 0; i < kind.required_count; ++i) {
        if (kind.required[i] == member) return true;
    }
    return false;
}

bool work_text_within_limit(const json::Value& value) {
    return value.is_string() && unicode::scalar_count(value.get_ref<const std::string&>()) <= MAX_TEXT_CHARACTERS;
}

// The member's string when it is one.
std::optional<std::string_view> work_string(const json::Value& object, std::string_view member) {
    const auto found = object.find(member);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
}

bool work_enum_member(const json::Value& object, std::string_view member, auto const& allowed) {
    const auto text = work_string(object, member);
    return text && work_one_of(allowed, *text);
}

// The member as a signed 64-bit integer; none when it is no integer. An
// unsigned value beyond the signed range reads as the largest signed one,
// which no sequence of a stream reaches.
std::optional<std::int64_t> work_integer(const json::Value& object, std::string_view member) {
    const auto found = object.find(member);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(value);
    }
    return found->get<std::int64_t>();
}

// A non-empty string member that is a contract identifier.
Result<std::string_view> work_contract_member(const json::Value& data, std::string_view member) {
    const auto text = work_string(data, member);
    if (!text || text->empty()) return fail("Zurirorer continuity requires " + std::string(member));
    TRY(ledger::validate_continuity_id(*text, member));
    return *text;
}

Result<std::string_view> work_required_text(const json::Value& data, std::string_view member) {
    const auto text = work_string(data, member);
    if (!text || text->empty()) return fail("Zurirorer continuity requires " + std::string(member));
    return *text;
}

bool work_rfc3339(std::string_view text) { return common::parse_rfc3339_instant(text).has_value(); }

}  // namespace

bool is_proof_hash(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

Result<void> validate_zurirorer_body(const json::Value& body) {
    if (!body.is_object()) return fail(std::string(BODY_INVALID));
    const auto type = body.find("type");
    if (type == body.end()) return fail("Zurirorer continuity body requires type");
    const WorkBodyKind* kind = type->is_string() ? work_body_kind(type->get_ref<const std::string&>()) : nullptr;
    if (kind == nullptr) return fail("Zurirorer continuity body type is invalid");
    for (const auto& [member, value] : body.items()) {
        if (!work_kind_allows(*kind, member)) return fail("Zurirorer continuity body contains an unknown field");
    }
    for (std::size_t i = 0; i < kind->required_count; ++i) {
        if (!body.contains(kind->required[i])) return fail("Zurirorer continuity body is missing a required field");
    }
    for (const std::string_view member : {"detail", "reason", "summary"}) {
        const auto found = body.find(member);
        if (found != body.end() && !work_text_within_limit(*found))
            return fail("Zurirorer continuity " + std::string(member) + " is invalid");
    }
    if (const auto proof = body.find("proofHash"); proof != body.end() && !is_proof_hash(*proof))
        return fail("Zurirorer continuity proofHash is invalid");
    if (const auto claim = body.find("claimEventId"); claim != body.end()) {
        if (!claim->is_string()) return fail("Zurirorer claimEventId is invalid");
        TRY(ledger::validate_continuity_id(claim->get_ref<const std::string&>(), "claimEventId"));
    }
    const std::string_view type_name = kind->type;
    if (type_name == "evidence_verdict" && !work_enum_member(body, "verdict", WORK_VERDICTS))
        return fail("Zurirorer continuity verdict is invalid");
    if (type_name == "terminal_reported" && !work_enum_member(body, "outcome", WORK_TERMINAL_OUTCOMES))
        return fail("Zurirorer continuity outcome is invalid");
    if (type_name == "lifecycle_observed" && !work_enum_member(body, "state", WORK_LIFECYCLE_STATES))
        return fail("Zurirorer continuity lifecycle state is invalid");
    if (type_name == "interrupt_acknowledged" && !body.at("cancelled").is_boolean())
        return fail("Zurirorer continuity cancelled value is invalid");
    return {};
}

Result<void> validate_terminal_receipt(const json::Value& receipt, std::string_view work_ref,
                                       std::int64_t local_sequence) {
    if (!receipt.is_object()) return fail("Zurirorer terminalReceipt is invalid");
    const bool shaped = receipt.size() == WORK_RECEIPT_MEMBERS.size() &&
                        std::all_of(WORK_RECEIPT_MEMBERS.begin(), WORK_RECEIPT_MEMBERS.end(),
                                    [&](std::string_view member) { return receipt.contains(member); });
    if (!shaped) return fail("Zurirorer terminalReceipt shape is invalid");
    for (const std::string_view member : {"receiptId", "eventId"}) {
        const auto text = work_string(receipt, member);
        if (!text) return fail("Zurirorer terminalReceipt " + std::string(member) + " is invalid");
        TRY(ledger::validate_continuity_id(*text, member));
    }
    const auto ref = work_string(receipt, "workRef");
    const auto sequence = work_integer(receipt, "localSequence");
    const json::Value& count = receipt.at("redactionCount");
    const bool values_hold = ref && *ref == work_ref && sequence && *sequence == local_sequence &&
                             is_proof_hash(receipt.at("proofHash")) && work_text_within_limit(receipt.at("summary")) &&
                             work_enum_member(receipt, "outcome", WORK_TERMINAL_OUTCOMES) &&
                             (count.is_number_unsigned() ||
                              (count.is_number_integer() && count.get<std::int64_t>() >= 0));
    if (!values_hold) return fail("Zurirorer terminalReceipt values are invalid");
    return {};
}

Result<void> validate_zurirorer_continuity_event(const ledger::ContinuityEventEnvelope& envelope) {
    const auto& payload = envelope.payload;
    if (payload.domain != ZURIRORER_DOMAIN || payload.event_type != WORK_EVENT_APPENDED)
        return fail("Zurirorer continuity domain operation is invalid");
    const json::Value& data = payload.data;
    if (!data.is_object()) return fail(std::string(DATA_NOT_OBJECT));
    for (const auto& [member, value] : data.items()) {
        if (!work_one_of(WORK_DATA_MEMBERS, member)) return fail("Zurirorer continuity data contains an unknown field");
    }
    const std::string_view work_ref = TRY(work_contract_member(data, "workRef"));
    if (work_ref != envelope.entity_id || work_ref != payload.entity_id)
        return fail("Zurirorer continuity identifiers do not match");
    TRY(work_contract_member(data, "sourceEventId"));
    TRY(work_contract_member(data, "authorityRef"));
    const std::string_view kind = TRY(work_required_text(data, "authorityKind"));
    if (!work_one_of(WORK_AUTHORITY_KINDS, kind)) return fail(std::string(AUTHORITY_KIND_INVALID));
    const auto sequence = work_integer(data, "localSequence");
    if (!sequence || *sequence < 1) return fail("Zurirorer continuity localSequence is invalid");
    if (*sequence != envelope.revision) return fail("Zurirorer continuity revision does not match localSequence");
    const std::string_view occurred = TRY(work_required_text(data, "occurredAt"));
    const std::string_view received = TRY(work_required_text(data, "receivedAt"));
    if (!work_rfc3339(occurred) || !work_rfc3339(received)) return fail("Zurirorer continuity timestamp is invalid");
    const auto count = data.find("redactionCount");
    const bool count_holds = count != data.end() && count->is_number_integer() &&
                             (count->is_number_unsigned() ? count->get<std::uint64_t>() <= MAX_REDACTION_COUNT
                                                          : count->get<std::int64_t>() >= 0 &&
                                                                count->get<std::int64_t>() <=
                                                                    static_cast<std::int64_t>(MAX_REDACTION_COUNT));
    if (!count_holds) return fail("Zurirorer continuity redactionCount is invalid");
    const auto body = data.find("body");
    if (body == data.end() || !body->is_object()) return fail(std::string(BODY_INVALID));
    TRY(validate_zurirorer_body(*body));
    if (const auto receipt = data.find("terminalReceipt"); receipt != data.end()) {
        if (!receipt->is_object()) return fail("Zurirorer terminalReceipt is invalid");
        TRY(validate_terminal_receipt(*receipt, work_ref, *sequence));
    }
    return {};
}

}  // namespace talix::ondova::zurirorer_bridge
