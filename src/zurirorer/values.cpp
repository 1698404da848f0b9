#include "zurirorer/values.h"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "dispatcher/record_codec.h"
#include "dispatcher/record_stream.h"

namespace talix::zurirorer {

namespace {

constexpr std::array<std::string_view, 7> LIFECYCLE_WIRE = {"never_started", "active",    "waiting",  "blocked",
                                                            "succeeded",     "failed",    "cancelled"};
constexpr std::array<std::string_view, 7> LIFECYCLE_DISPLAY = {"NeverStarted", "Active", "Waiting",  "Blocked",
                                                               "Succeeded",    "Failed", "Cancelled"};
constexpr std::array<std::string_view, 4> EVIDENCE_WIRE = {"unverified", "claimed", "verified", "rejected"};
constexpr std::array<std::string_view, 4> EVIDENCE_DISPLAY = {"Unverified", "Claimed", "Verified", "Rejected"};
constexpr std::array<std::string_view, 3> OUTCOME_WIRE = {"succeeded", "failed", "cancelled"};
constexpr std::array<std::string_view, 2> VERDICT_WIRE = {"verified", "rejected"};
constexpr std::array<std::string_view, 8> KIND_WIRE = {
    "lifecycle_observed",     "observation_lost", "observation_restored", "interrupt_requested",
    "interrupt_acknowledged", "evidence_claimed", "evidence_verdict",     "terminal_reported"};

constexpr std::string_view BODY_EXPECTATION = "internally tagged enum WorkEventBody";
constexpr std::string_view RECEIPT_EXPECTATION = "struct TerminalReceipt";

// One top-level member of a body or receipt as read, repeats kept, so that a
// repeat can be refused by name.
struct Member {
    std::string name;
    json::Value value;
};
using Members = std::vector<Member>;

std::string found_type(const json::Value& value, std::string_view expectation) {
    return dispatcher::invalid_type(value, expectation, dispatcher::Wording::wire);
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// The index of the wire name `value` holds, or the error text.
template <std::size_t N>
Result<std::size_t> variant_index(const json::Value& value, const std::array<std::string_view, N>& names) {
    if (!value.is_string()) return fail(found_type(value, "variant identifier"));
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return i;
    const std::string shown = dispatcher::refused_text_prefix(text);
    if constexpr (N == 2) return fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", shown, names[0], names[1]));
    return fail(fmt::format("unknown variant `{}`, expected one of {}", shown, one_of(names)));
}

Members members_of(const json::Value& object) {
    Members out;
    out.reserve(object.size());
    for (const auto& [name, value] : object.items()) out.push_back({name, value});
    return out;
}

// The top-level members of an object text, in text order, repeats kept;
// nesting (the object included) stops at 127 levels. A text holding
// another kind of value fails with the invalid-type text for `expectation`.
Result<Members> members_of_text(std::string_view text, std::string_view expectation) {
    // Most texts are stored bodies without a repeated name: one parse. Any
    // failure is read again member by member, which names a repeat and
    // words every other fault the same way for every caller.
    auto parsed = json::parse_strict_detailed(
        text, json::StrictOptions{.max_depth = 127, .big_integers = json::BigIntegers::nearest_double});
    if (parsed) {
        if (!parsed->is_object()) return fail(found_type(*parsed, expectation));
        Members out;
        out.reserve(parsed->size());
        for (auto& [name, value] : parsed->get_ref<json::Value::object_t&>()) out.push_back({name, std::move(value)});
        return out;
    }
    dispatcher::TextReader reader(text, dispatcher::StreamOptions{.max_depth = 127});
    dispatcher::ReadState state(true, dispatcher::Wording::wire);
    if (reader.peek() != '{') {
        json::Value other;
        if (!dispatcher::stream_detail::read_value(reader, other, state) || !reader.finish(state))
            return fail(reader.located(state));
        return fail(found_type(other, expectation));
    }
    if (!reader.enter(state)) return fail(reader.located(state));
    reader.advance();
    Members out;
    if (reader.peek() == '}') {
        reader.advance();
    } else {
        for (;;) {
            if (reader.peek() != '"') {
                reader.fail(state, "key must be a string");
                return fail(reader.located(state));
            }
            Member member;
            if (!reader.read_string(member.name, state)) return fail(reader.located(state));
            if (reader.peek() != ':') {
                reader.fail(state, "expected `:`");
                return fail(reader.located(state));
            }
            reader.advance();
            if (!dispatcher::stream_detail::read_value(reader, member.value, state)) return fail(reader.located(state));
            out.push_back(std::move(member));
            const char next = reader.peek();
            if (next == ',') {
                reader.advance();
                continue;
            }
            if (next == '}') {
                reader.advance();
                break;
            }
            reader.fail(state, "expected `,` or `}`");
            return fail(reader.located(state));
        }
    }
    reader.leave();
    if (!reader.finish(state)) return fail(reader.located(state));
    return out;
}

// The value with every integer beyond 64 bits (held as its digits by the
// strict reader) turned into its nearest double, as the text reader of
// stored bodies reads it; otherwise a stored proof would read back as
// another number than the one its receipt hashed.
bool holds_number_text(const json::Value& value) {
    if (json::number_text_of(value)) return true;
    if (value.is_array() || value.is_object())
        for (const auto& element : value)
            if (holds_number_text(element)) return true;
    return false;
}

json::Value nearest_numbers(const json::Value& value) {
    if (json::number_text_of(value)) return json::Value(*json::number_as_double(value));
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& element : value) out.push_back(nearest_numbers(element));
        return out;
    }
    if (value.is_object()) {
        json::Value out = json::Value::object();
        for (const auto& [key, member] : value.items()) out[key] = nearest_numbers(member);
        return out;
    }
    return value;
}

// Reads the fields of one kind from its members; each field is read once,
// a repeat refused, unknown members skipped.
class FieldReader {
public:
    explicit FieldReader(Members& members) : m_members(members) {}

    // The value of `name` when present; fails on a repeat.
    Result<json::Value*> find(std::string_view name) {
        json::Value* found = nullptr;
        for (auto& member : m_members) {
            if (member.name != name) continue;
            if (found != nullptr) return fail(fmt::format("duplicate field `{}`", name));
            found = &member.value;
        }
        return found;
    }

    Result<std::string> text(std::string_view name) {
        json::Value* value = TRY(find(name));
        if (value == nullptr) return fail(fmt::format("missing field `{}`", name));
        if (!value->is_string()) return fail(found_type(*value, "a string"));
        return std::move(value->get_ref<std::string&>());
    }
    Result<std::optional<std::string>> optional_text(std::string_view name) {
        json::Value* value = TRY(find(name));
        if (value == nullptr || value->is_null()) return std::optional<std::string>();
        if (!value->is_string()) return fail(found_type(*value, "a string"));
        return std::optional<std::string>(std::move(value->get_ref<std::string&>()));
    }
    Result<bool> boolean(std::string_view name) {
        const json::Value* value = TRY(find(name));
        if (value == nullptr) return fail(fmt::format("missing field `{}`", name));
        if (!value->is_boolean()) return fail(found_type(*value, "a boolean"));
        return value->get<bool>();
    }
    // Takes the value out of its member (each field is read once).
    Result<json::Value> any(std::string_view name, bool required) {
        json::Value* value = TRY(find(name));
        if (value == nullptr) {
            if (required) return fail(fmt::format("missing field `{}`", name));
            return json::Value(nullptr);
        }
        if (holds_number_text(*value)) return nearest_numbers(*value);
        return std::move(*value);
    }
    template <class E, std::size_t N>
    Result<E> variant(std::string_view name, const std::array<std::string_view, N>& names) {
        const json::Value* value = TRY(find(name));
        if (value == nullptr) return fail(fmt::format("missing field `{}`", name));
        return static_cast<E>(TRY(variant_index(*value, names)));
    }
    Result<std::int64_t> i64(std::string_view name) {
        const json::Value* value = TRY(find(name));
        if (value == nullptr) return fail(fmt::format("missing field `{}`", name));
        if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value->get<std::uint64_t>());
        return fail(found_type(*value, "i64"));
    }
    Result<std::uint64_t> u64(std::string_view name) {
        const json::Value* value = TRY(find(name));
        if (value == nullptr) return fail(fmt::format("missing field `{}`", name));
        if (value->is_number_unsigned()) return value->get<std::uint64_t>();
        return fail(found_type(*value, "u64"));
    }

private:
    Members& m_members;
};

// Field by field in the listed order, which is also the order in which a
// missing required field is named. Repeats are found before any value is
// judged, so "detail" named twice is refused whatever the values hold.
Result<void> refuse_repeats(const Members& members, std::initializer_list<std::string_view> fields) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        bool known = false;
        for (const auto field : fields) known = known || members[i].name == field;
        if (!known) continue;
        for (std::size_t j = 0; j < i; ++j)
            if (members[j].name == members[i].name) return fail(fmt::format("duplicate field `{}`", members[i].name));
    }
    return {};
}

Result<WorkEventBody> body_from_members(Members members) {
    const json::Value* type = nullptr;
    for (const auto& member : members) {
        if (member.name != "type") continue;
        if (type != nullptr) return fail(std::string("duplicate field `type`"));
        type = &member.value;
    }
    if (type == nullptr) return fail(std::string("missing field `type`"));
    const std::size_t kind = TRY(variant_index(*type, KIND_WIRE));
    FieldReader r(members);
    switch (kind) {
        case 0: {
            TRY(refuse_repeats(members, {"state", "detail"}));
            body::LifecycleObserved b;
            b.state = TRY((r.variant<WorkLifecycleState>("state", LIFECYCLE_WIRE)));
            b.detail = TRY(r.optional_text("detail"));
            return WorkEventBody{std::move(b)};
        }
        case 1: {
            TRY(refuse_repeats(members, {"detail"}));
            return WorkEventBody{body::ObservationLost{TRY(r.optional_text("detail"))}};
        }
        case 2: {
            TRY(refuse_repeats(members, {"detail"}));
            return WorkEventBody{body::ObservationRestored{TRY(r.optional_text("detail"))}};
        }
        case 3: {
            TRY(refuse_repeats(members, {"reason"}));
            return WorkEventBody{body::InterruptRequested{TRY(r.optional_text("reason"))}};
        }
        case 4: {
            TRY(refuse_repeats(members, {"cancelled", "detail"}));
            body::InterruptAcknowledged b;
            b.cancelled = TRY(r.boolean("cancelled"));
            b.detail = TRY(r.optional_text("detail"));
            return WorkEventBody{std::move(b)};
        }
        case 5: {
            TRY(refuse_repeats(members, {"summary", "proof"}));
            body::EvidenceClaimed b;
            b.summary = TRY(r.text("summary"));
            b.proof = TRY(r.any("proof", false));
            return WorkEventBody{std::move(b)};
        }
        case 6: {
            TRY(refuse_repeats(members, {"verdict", "claim_event_id", "summary", "proof"}));
            body::EvidenceVerdict b;
            b.verdict = TRY((r.variant<EvidenceVerdict>("verdict", VERDICT_WIRE)));
            b.claim_event_id = TRY(r.text("claim_event_id"));
            b.summary = TRY(r.text("summary"));
            b.proof = TRY(r.any("proof", false));
            return WorkEventBody{std::move(b)};
        }
        default: {
            TRY(refuse_repeats(members, {"outcome", "summary", "proof"}));
            body::TerminalReported b;
            b.outcome = TRY((r.variant<TerminalOutcome>("outcome", OUTCOME_WIRE)));
            b.summary = TRY(r.text("summary"));
            b.proof = TRY(r.any("proof", false));
            return WorkEventBody{std::move(b)};
        }
    }
}

json::Ordered optional_text_json(const std::optional<std::string>& text) {
    return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

Result<std::string> compact(const json::Ordered& tree) { return json::write_compact(tree); }

const json::Value& proof_of(const WorkEventBody& body) {
    static const json::Value none;
    if (const auto* b = std::get_if<body::EvidenceClaimed>(&body.value)) return b->proof;
    if (const auto* b = std::get_if<body::EvidenceVerdict>(&body.value)) return b->proof;
    if (const auto* b = std::get_if<body::TerminalReported>(&body.value)) return b->proof;
    return none;
}

}  // namespace

Result<EventAuthorityKind> EventAuthorityKind::parse(std::string_view text) {
    if (text == "runtime_observer") return EventAuthorityKind(runtime_observer);
    if (text == "independent_verifier") return EventAuthorityKind(independent_verifier);
    return fail(std::string(UNKNOWN_AUTHORITY_KIND));
}

std::string_view wire_name(WorkLifecycleState value) { return LIFECYCLE_WIRE[static_cast<std::size_t>(value)]; }
std::string_view wire_name(EvidenceState value) { return EVIDENCE_WIRE[static_cast<std::size_t>(value)]; }
std::string_view wire_name(ObservationState value) {
    return value == ObservationState::lost ? "lost" : "observed";
}
std::string_view wire_name(EventAuthorityKind value) {
    return value == EventAuthorityKind::independent_verifier ? "independent_verifier" : "runtime_observer";
}
std::string_view wire_name(TerminalOutcome value) { return OUTCOME_WIRE[static_cast<std::size_t>(value)]; }
std::string_view wire_name(EvidenceVerdict value) { return VERDICT_WIRE[static_cast<std::size_t>(value)]; }

std::string_view state_name(WorkLifecycleState state) { return LIFECYCLE_DISPLAY[static_cast<std::size_t>(state)]; }
std::string_view state_name(EvidenceState state) { return EVIDENCE_DISPLAY[static_cast<std::size_t>(state)]; }
std::string_view state_name(ObservationState state) {
    return state == ObservationState::lost ? "Lost" : "Observed";
}
std::string_view state_name(EventAuthorityKind kind) {
    return kind == EventAuthorityKind::independent_verifier ? "IndependentVerifier" : "RuntimeObserver";
}

WorkLifecycleState lifecycle_of(TerminalOutcome outcome) {
    switch (outcome) {
        case TerminalOutcome::succeeded: return WorkLifecycleState::succeeded;
        case TerminalOutcome::failed: return WorkLifecycleState::failed;
        case TerminalOutcome::cancelled: return WorkLifecycleState::cancelled;
    }
    return WorkLifecycleState::failed;
}

std::string_view WorkEventBody::kind() const { return KIND_WIRE[value.index()]; }

void to_json(json::Ordered& out, const WorkEventBody& b) {
    out = json::Ordered::object();
    out["type"] = std::string(b.kind());
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, body::LifecycleObserved>) {
                out["state"] = std::string(wire_name(v.state));
                out["detail"] = optional_text_json(v.detail);
            } else if constexpr (std::is_same_v<V, body::ObservationLost> ||
                                 std::is_same_v<V, body::ObservationRestored>) {
                out["detail"] = optional_text_json(v.detail);
            } else if constexpr (std::is_same_v<V, body::InterruptRequested>) {
                out["reason"] = optional_text_json(v.reason);
            } else if constexpr (std::is_same_v<V, body::InterruptAcknowledged>) {
                out["cancelled"] = v.cancelled;
                out["detail"] = optional_text_json(v.detail);
            } else if constexpr (std::is_same_v<V, body::EvidenceClaimed>) {
                out["summary"] = v.summary;
                out["proof"] = json::Ordered(v.proof);
            } else if constexpr (std::is_same_v<V, body::EvidenceVerdict>) {
                out["verdict"] = std::string(wire_name(v.verdict));
                out["claim_event_id"] = v.claim_event_id;
                out["summary"] = v.summary;
                out["proof"] = json::Ordered(v.proof);
            } else {
                out["outcome"] = std::string(wire_name(v.outcome));
                out["summary"] = v.summary;
                out["proof"] = json::Ordered(v.proof);
            }
        },
        b.value);
}

void to_json(json::Ordered& out, const TerminalReceipt& r) {
    out = json::Ordered::object();
    out["receiptId"] = r.receipt_id;
    out["eventId"] = r.event_id;
    out["workId"] = r.work_id;
    out["localSequence"] = r.local_sequence;
    out["outcome"] = std::string(wire_name(r.outcome));
    out["summary"] = r.summary;
    out["proof"] = json::Ordered(r.proof);
    out["proofHash"] = r.proof_hash;
    out["redactionCount"] = r.redaction_count;
}

void to_json(json::Ordered& out, const WorkEvent& e) {
    out = json::Ordered::object();
    out["ownerAccountRef"] = e.owner_account_ref;
    out["workId"] = e.work_id;
    out["eventId"] = e.event_id;
    out["idempotencyKey"] = e.idempotency_key;
    out["localSequence"] = e.local_sequence;
    out["occurredAt"] = e.occurred_at;
    out["receivedAt"] = e.received_at;
    out["event"] = json::Ordered(e.event);
    out["authorityKind"] = std::string(wire_name(e.authority_kind));
    out["authorityId"] = e.authority_id;
    out["redactionCount"] = e.redaction_count;
    out["terminalReceipt"] = e.terminal_receipt ? json::Ordered(*e.terminal_receipt) : json::Ordered(nullptr);
}

void to_json(json::Ordered& out, const WorkSnapshot& s) {
    out = json::Ordered::object();
    out["ownerAccountRef"] = s.owner_account_ref;
    out["workId"] = s.work_id;
    out["lifecycle"] = std::string(wire_name(s.lifecycle));
    out["evidence"] = std::string(wire_name(s.evidence));
    out["observation"] = std::string(wire_name(s.observation));
    out["interruptRequested"] = s.interrupt_requested;
    out["interruptAcknowledged"] = s.interrupt_acknowledged;
    out["lastLocalSequence"] = s.last_local_sequence;
    out["lastEventId"] = optional_text_json(s.last_event_id);
    out["terminalReceipt"] = s.terminal_receipt ? json::Ordered(*s.terminal_receipt) : json::Ordered(nullptr);
}

// The proof, when the kind has one, is its last member and is written in
// the canonical form, the same bytes its receipt's hash covers.
Result<std::string> write_body(const WorkEventBody& body) {
    json::Ordered tree(body);
    const auto proof = tree.find("proof");
    if (proof == tree.end()) return compact(tree);
    tree.erase(proof);
    std::string out = TRY(compact(tree));
    out.pop_back();
    out += ",\"proof\":";
    TRY(json::append_canonical_json(out, proof_of(body)));
    out += '}';
    return out;
}

Result<std::string> write_receipt(const TerminalReceipt& r) {
    std::string out = "{";
    bool ok = true;
    const auto text_member = [&](std::string_view key, std::string_view value) {
        if (out.size() > 1) out += ',';
        ok = json::append_string_literal(out, key) && ok;
        out += ':';
        ok = json::append_string_literal(out, value) && ok;
    };
    text_member("receiptId", r.receipt_id);
    text_member("eventId", r.event_id);
    text_member("workId", r.work_id);
    out += fmt::format(",\"localSequence\":{}", r.local_sequence);
    text_member("outcome", wire_name(r.outcome));
    text_member("summary", r.summary);
    out += ",\"proof\":";
    TRY(json::append_canonical_json(out, r.proof));
    text_member("proofHash", r.proof_hash);
    out += fmt::format(",\"redactionCount\":{}}}", r.redaction_count);
    if (!ok) return fail(json::describe(json::WriteError::string_not_utf8));
    return out;
}
Result<std::string> write_event(const WorkEvent& event) { return compact(json::Ordered(event)); }
Result<std::string> write_snapshot(const WorkSnapshot& snapshot) { return compact(json::Ordered(snapshot)); }

std::string write_json(WorkLifecycleState state) { return fmt::format("\"{}\"", wire_name(state)); }
std::string write_json(TerminalOutcome outcome) { return fmt::format("\"{}\"", wire_name(outcome)); }

Result<WorkEventBody> read_body(const json::Value& value) {
    if (!value.is_object()) return fail(found_type(value, BODY_EXPECTATION));
    return body_from_members(members_of(value));
}

Result<WorkEventBody> read_body_text(std::string_view text) {
    return body_from_members(TRY(members_of_text(text, BODY_EXPECTATION)));
}

Result<TerminalReceipt> read_receipt_text(std::string_view text) {
    Members members = TRY(members_of_text(text, RECEIPT_EXPECTATION));
    TRY(refuse_repeats(members, {"receiptId", "eventId", "workId", "localSequence", "outcome", "summary", "proof",
                                 "proofHash", "redactionCount"}));
    FieldReader r(members);
    TerminalReceipt out;
    out.receipt_id = TRY(r.text("receiptId"));
    out.event_id = TRY(r.text("eventId"));
    out.work_id = TRY(r.text("workId"));
    out.local_sequence = TRY(r.i64("localSequence"));
    out.outcome = TRY((r.variant<TerminalOutcome>("outcome", OUTCOME_WIRE)));
    out.summary = TRY(r.text("summary"));
    out.proof = TRY(r.any("proof", true));
    out.proof_hash = TRY(r.text("proofHash"));
    out.redaction_count = TRY(r.u64("redactionCount"));
    return out;
}

}  // namespace talix::zurirorer
