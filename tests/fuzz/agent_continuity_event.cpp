// Fuzzes the agents domain's envelope rule, which every agent event a phone
// pushes passes. The input is a JSON object giving the event type
// ("eventType"), the envelope's and the payload's entity ids ("entityId",
// "payloadEntityId"), the tombstone flag ("tombstone") and the payload data
// ("data"); any other JSON value is taken as the data of an
// "agent.customized" event. Properties: a refusal is one short sentence of
// the rule; the push gate gives the same answer; an accepted event has a
// contract-identifier agent id naming its entity, a deletion carries just
// the two members, and a live event's texts, relationship and capabilities
// keep the contract's limits.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/shape.h"

namespace {

using talix::json::Value;

std::string text_member(const Value& object, const char* name, std::string fallback) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

bool known_refusal(std::string_view sentence) {
    return sentence.starts_with("continuity agent ") || sentence.starts_with("agent.") ||
           sentence.starts_with("live continuity agent events") || sentence.starts_with("Continuity payload.data.");
}

void check_accepted(const talix::ondova::ledger::ContinuityEventEnvelope& e) {
    using namespace talix;
    const Value& data = e.payload.data;
    const auto agent_id = ondova::agents_bridge::required_data_string(data, "agentId");
    fuzz::check(agent_id.has_value() && ondova::ledger::is_contract_identifier(*agent_id),
                "an accepted agent id is a contract identifier");
    fuzz::check(e.entity_id == e.payload.entity_id &&
                    (e.entity_id == *agent_id || e.entity_id == ondova::agents_bridge::agent_entity_id(*agent_id)),
                "an accepted event names its agent's entity");
    if (e.payload.event_type == "agent.deleted") {
        fuzz::check(e.tombstone && data.size() == 2 && data.at("deleted") == true, "a deletion is just the two members");
        return;
    }
    fuzz::check(!e.tombstone, "a live event is no tombstone");
    for (const auto& [member, limit] : {std::pair<const char*, std::size_t>{"displayName", 80}, {"avatar", 160},
                                        {"voice", 80}, {"personality", 400}}) {
        if (!data.contains(member)) continue;
        const Value& value = data.at(member);
        fuzz::check(value.is_string() && !unicode::is_blank(value.get_ref<const std::string&>()) &&
                        unicode::scalar_count(value.get_ref<const std::string&>()) <= limit,
                    "an accepted text keeps its limit");
    }
    if (data.contains("relationship")) {
        const std::string relationship = data.at("relationship").get<std::string>();
        fuzz::check(relationship == "owner" || relationship == "system" || relationship == "external" ||
                        relationship == "assistant",
                    "an accepted relationship is one of four");
    }
    if (data.contains("capabilities")) {
        const Value& list = data.at("capabilities");
        fuzz::check(list.is_array() && list.size() <= 64, "accepted capabilities are at most 64");
        std::set<std::string> seen;
        for (const auto& element : list)
            fuzz::check(element.is_string() && seen.insert(element.get<std::string>()).second,
                        "accepted capabilities are unique strings");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace talix;
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    const auto parsed = json::parse_strict(text);
    if (!parsed) return 0;
    ondova::ledger::ContinuityEventEnvelope e;
    e.payload.domain = "contacts.agents";
    const bool framed = parsed->is_object() && parsed->contains("eventType");
    if (framed) {
        e.payload.event_type = text_member(*parsed, "eventType", "");
        e.entity_id = text_member(*parsed, "entityId", "");
        e.payload.entity_id = text_member(*parsed, "payloadEntityId", e.entity_id);
        const auto tombstone = parsed->find("tombstone");
        e.tombstone = tombstone != parsed->end() && tombstone->is_boolean() && tombstone->get<bool>();
        const auto data = parsed->find("data");
        e.payload.data = data != parsed->end() ? *data : Value();
    } else {
        e.payload.event_type = "agent.customized";
        e.payload.data = *parsed;
        const auto agent = ondova::agents_bridge::optional_data_string(&e.payload.data, "agentId");
        e.entity_id = agent ? ondova::agents_bridge::agent_entity_id(*agent) : "agent.none";
        e.payload.entity_id = e.entity_id;
    }
    const auto checked = ondova::agents_bridge::validate_agent_continuity_event(e);
    if (e.payload.event_type.starts_with("agent.")) {
        const auto gate = ondova::ledger::validate_domain_projection_shape(e);
        fuzz::check(gate.has_value() == checked.has_value() && (gate || gate.error() == checked.error()),
                    "the push gate gives the rule's answer");
    }
    if (!checked) {
        fuzz::check(!checked.error().empty() && checked.error().size() < 200 && known_refusal(checked.error()),
                    "a refusal is one short sentence of the rule");
        return 0;
    }
    check_accepted(e);
    return 0;
}
