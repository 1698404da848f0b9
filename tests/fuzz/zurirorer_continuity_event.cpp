// Fuzzes the work-event domain's rules, which every work event a phone
// pushes passes: the event-level check, the body check and the terminal
// receipt check. The input is a JSON value taken as the payload data of a
// "work.event.appended" envelope whose entity ids are the data's workRef and
// whose revision is its localSequence (a "revision" member of the input,
// when present, stands in for the envelope's revision and is dropped from
// the data); the same value's "body" and "terminalReceipt" go to their
// checks on their own, and a value that is neither goes to both. Properties:
// a refusal is one short sentence of the domain; the push gate gives the
// event check's answer; an accepted event keeps every limit its rules name,
// and its body and receipt pass their own checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/shape.h"
#include "ondova/ledger/zurirorer_events.h"

namespace {

using talix::json::Value;

bool known_refusal(std::string_view sentence) {
    return !sentence.empty() && sentence.size() < 200 &&
           (sentence.starts_with("Zurirorer ") || sentence.starts_with("Continuity "));
}

std::string work_ref_in(const Value& data) {
    if (data.is_object() && data.contains("workRef") && data["workRef"].is_string())
        return data["workRef"].get<std::string>();
    return "work.zurirorer.none";
}

std::int64_t sequence_in(const Value& data, const char* member) {
    if (!data.is_object() || !data.contains(member) || !data[member].is_number_integer()) return 1;
    if (data[member].is_number_unsigned()) {
        const auto value = data[member].get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
    }
    return data[member].get<std::int64_t>();
}

void check_accepted(const talix::ondova::ledger::ContinuityEventEnvelope& e) {
    using namespace talix;
    const Value& data = e.payload.data;
    const std::string ref = data.at("workRef").get<std::string>();
    fuzz::check(ondova::ledger::is_contract_identifier(ref) && ref == e.entity_id && ref == e.payload.entity_id,
                "an accepted event names its work by a contract identifier");
    fuzz::check(sequence_in(data, "localSequence") == e.revision && e.revision >= 1,
                "an accepted sequence is the revision");
    const Value& count = data.at("redactionCount");
    fuzz::check(count.is_number_integer() && !(count.is_number_integer() && !count.is_number_unsigned() &&
                                                count.get<std::int64_t>() < 0),
                "an accepted redaction count is not negative");
    fuzz::check(!count.is_number_unsigned() || count.get<std::uint64_t>() <= 1000000,
                "an accepted redaction count is at most 1000000");
    fuzz::check(ondova::zurirorer_bridge::validate_zurirorer_body(data.at("body")).has_value(),
                "an accepted event's body passes the body check");
    for (const char* text : {"detail", "reason", "summary"}) {
        const Value& b = data.at("body");
        if (b.contains(text))
            fuzz::check(b[text].is_string() && unicode::scalar_count(b[text].get_ref<const std::string&>()) <= 8192,
                        "an accepted text keeps its limit");
    }
    if (data.contains("terminalReceipt"))
        fuzz::check(ondova::zurirorer_bridge::validate_terminal_receipt(data.at("terminalReceipt"), ref, e.revision)
                        .has_value(),
                    "an accepted receipt passes the receipt check");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace talix;
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    auto parsed = json::parse_strict(text);
    if (!parsed) return 0;
    Value data = std::move(*parsed);
    ondova::ledger::ContinuityEventEnvelope e;
    e.payload.domain = std::string(ondova::zurirorer_bridge::ZURIRORER_DOMAIN);
    e.payload.event_type = std::string(ondova::zurirorer_bridge::WORK_EVENT_APPENDED);
    e.revision = sequence_in(data, data.is_object() && data.contains("revision") ? "revision" : "localSequence");
    if (data.is_object()) data.erase("revision");
    e.entity_id = work_ref_in(data);
    e.payload.entity_id = e.entity_id;
    e.payload.data = data;

    const auto checked = ondova::zurirorer_bridge::validate_zurirorer_continuity_event(e);
    const auto gate = ondova::ledger::validate_domain_projection_shape(e);
    fuzz::check(gate.has_value() == checked.has_value() && (gate || gate.error() == checked.error()),
                "the push gate gives the rule's answer");
    if (checked) {
        check_accepted(e);
    } else {
        fuzz::check(known_refusal(checked.error()), "an event refusal is one short sentence of the domain");
    }

    const bool framed = data.is_object() && (data.contains("body") || data.contains("terminalReceipt"));
    const Value& body = framed && data.contains("body") ? data["body"] : data;
    const auto body_checked = ondova::zurirorer_bridge::validate_zurirorer_body(body);
    if (!body_checked) {
        fuzz::check(known_refusal(body_checked.error()), "a body refusal is one short sentence of the domain");
    } else {
        fuzz::check(body.is_object() && body.contains("type"), "an accepted body names its kind");
        if (body.contains("proofHash"))
            fuzz::check(ondova::zurirorer_bridge::is_proof_hash(body["proofHash"]), "an accepted proof hash is 64 digits");
    }
    const Value& receipt = framed && data.contains("terminalReceipt") ? data["terminalReceipt"] : data;
    const auto receipt_checked =
        ondova::zurirorer_bridge::validate_terminal_receipt(receipt, work_ref_in(receipt), sequence_in(receipt, "localSequence"));
    if (!receipt_checked) {
        fuzz::check(known_refusal(receipt_checked.error()), "a receipt refusal is one short sentence of the domain");
    } else {
        fuzz::check(receipt.is_object() && receipt.size() == 8, "an accepted receipt has its eight members");
    }
    return 0;
}
