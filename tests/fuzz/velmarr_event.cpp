// Fuzzes the Velmarr event checks over continuity envelopes read from text:
// the member checker, the inbound screen and the bridge's hashes. Properties:
// both checks are pure (the same answer twice); every refusal is a fixed
// sentence of the domain, never the input; an accepted event has an object
// payload with agentId "velmarr", and an extra member refuses it with the
// unknown-field sentence; an envelope the phone may push and that passes is
// of a phone type; the payload hash is the SHA-256 of the canonical payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/canonical_json.h"
#include "fuzz_support.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/velmarr_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = ledger::decode_envelope_text(text);
    if (!decoded) return 0;
    auto& e = *decoded;
    // Most inputs of a generic mutator are not Velmarr events; look at each
    // as one.
    e.payload.domain = "velmarr";

    const auto shape = velmarr_bridge::validate_velmarr_continuity_event(e);
    const auto shape_again = velmarr_bridge::validate_velmarr_event_shape(e);
    fuzz::check(shape.has_value() == shape_again.has_value(), "the shape check is pure");
    if (!shape) {
        fuzz::check(shape.error() == shape_again.error(), "the same refusal twice");
        fuzz::check(shape.error().starts_with("Continuity "), "a refusal is the domain's sentence");
        fuzz::check(shape.error().size() < 120, "a refusal never carries the input");
    } else {
        fuzz::check(e.payload.data.is_object() && e.payload.data.value("agentId", "") == "velmarr",
                    "an accepted payload is Velmarr's object");
        auto extra = e;
        extra.payload.data["zzUnknownMember"] = 1;
        const auto refused = velmarr_bridge::validate_velmarr_event_shape(extra);
        fuzz::check(!refused && refused.error() == "Continuity Velmarr payload contains an unknown field",
                    "an extra member is refused");
    }

    const auto inbound = velmarr_bridge::validate_inbound_velmarr_event(e);
    fuzz::check(inbound.has_value() == velmarr_bridge::validate_inbound_velmarr_event(e).has_value(),
                "the inbound screen is pure");
    if (inbound) {
        const std::string_view type = e.payload.event_type;
        fuzz::check(e.origin.product == "ondova" &&
                        (type == "velmarr.turn.requested" || type == "velmarr.thread.upserted" ||
                         type == "velmarr.thread.tombstoned" || type == "velmarr.activation.requested"),
                    "the phone pushes only its four types");
    }

    const auto hash = velmarr_bridge::velmarr_payload_hash(e);
    const auto canonical = json::canonical_json(e.payload.data);
    fuzz::check(hash.has_value() == canonical.has_value(), "the payload hash forms with its canonical text");
    if (hash) {
        fuzz::check(*hash == ledger::continuity_hash(*canonical) && ledger::is_sha256(*hash),
                    "the payload hash is SHA-256 of the canonical payload");
    }
    const std::string id = velmarr_bridge::deterministic_velmarr_id("event.velmarr.turn", e.origin.account_ref,
                                                                    e.entity_id, e.payload.event_type);
    fuzz::check(id.size() == std::string_view("event.velmarr.turn.").size() + 24, "a derived id has 24 digits");
    return 0;
}
