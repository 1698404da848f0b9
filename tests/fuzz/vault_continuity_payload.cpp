// Fuzzes the vault metadata payload screen and the envelope conversion that
// every vault event a phone pushes passes. The input is a JSON object
// {"payload": ..., "revision": n, "tombstone": b, "originAccount": s,
// "originDevice": s}; any other JSON value is taken as the payload of an
// upsert at revision 1 from the session's own account and device.
// Properties: a refusal is one short code of the screens; the conversion
// never accepts what the payload screen refuses; an accepted event holds no
// credential-shaped text; a converted projection carries exactly one item of
// the session's account and device at the envelope's revision and passes the
// projection check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/ledger/records.h"
#include "vault/sync/apply.h"
#include "vault/sync/events.h"
#include "vault/vocabulary.h"

namespace {

using talix::json::Value;

constexpr const char* ACCOUNT = "account.7";
constexpr const char* DEVICE = "ondova.phone.0001";

std::string text_or(const Value& object, const char* name, std::string fallback) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

bool known_refusal(std::string_view code) {
    return code.size() < 120 && (code.starts_with("vault_") || code.starts_with("Continuity ") ||
                                 code.starts_with("account authority "));
}

void no_credential_text(const Value& value) {
    if (value.is_string()) {
        talix::fuzz::check(!talix::vault::looks_like_credential(value.get_ref<const std::string&>()),
                           "an accepted event holds no credential-shaped text");
    } else if (value.is_structured()) {
        for (const auto& element : value) no_credential_text(element);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace talix;
    const auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes), size));
    if (!parsed) return 0;
    const bool framed = parsed->is_object() && parsed->contains("payload");
    const Value payload = framed ? parsed->at("payload") : *parsed;
    const auto screened = vault::validate_vault_continuity_wire_payload(payload);
    if (!screened) fuzz::check(known_refusal(screened.error()), "a refusal is one short code");

    ondova::ledger::ContinuityEventEnvelope e;
    e.event_id = "event.phone.fuzz";
    e.occurred_at = "2026-03-01T10:00:00.000Z";
    e.revision = 1;
    e.origin = {ACCOUNT, "ondova", DEVICE, "runtime.phone"};
    if (framed) {
        const auto revision = parsed->find("revision");
        if (revision != parsed->end() && revision->is_number_integer() && !revision->is_number_unsigned())
            e.revision = revision->get<std::int64_t>();
        const auto tombstone = parsed->find("tombstone");
        e.tombstone = tombstone != parsed->end() && tombstone->is_boolean() && tombstone->get<bool>();
        e.origin.account_ref = text_or(*parsed, "originAccount", ACCOUNT);
        e.origin.device_id = text_or(*parsed, "originDevice", DEVICE);
    }
    // Only a payload of four members reaches the envelope form; the screen
    // sees the same four there.
    if (!payload.is_object() || payload.size() != 4 || !payload.contains("data")) return 0;
    e.payload.domain = text_or(payload, "domain", "");
    e.payload.event_type = text_or(payload, "eventType", "");
    e.payload.entity_id = text_or(payload, "entityId", "");
    e.payload.data = payload.at("data");
    e.entity_id = e.payload.entity_id;
    const auto is_text = [&](const char* name) {
        const auto found = payload.find(name);
        return found != payload.end() && found->is_string();
    };
    const bool exact = is_text("domain") && is_text("eventType") && is_text("entityId");
    const auto converted = vault::vault_projection_from_continuity_event(e, ACCOUNT, DEVICE);
    if (!converted) {
        fuzz::check(known_refusal(converted.error()), "a conversion refusal is one short code");
        return 0;
    }
    if (!*converted) return 0;
    fuzz::check(exact && screened.has_value(), "the conversion accepts only what the screen accepts");
    no_credential_text(e.payload.data);
    const vault::ApiVaultSyncProjection& p = **converted;
    fuzz::check(p.account_ref == ACCOUNT && p.source_device_id == DEVICE, "the projection is the session's");
    fuzz::check(p.entries.size() + p.tombstones.size() == 1, "one item per event");
    const std::int64_t revision = p.entries.empty() ? p.tombstones[0].revision : p.entries[0].revision;
    fuzz::check(revision == e.revision && revision >= 1, "the item carries the envelope's revision");
    fuzz::check(vault::validate_sync_projection_contents(p, ACCOUNT).has_value(), "a converted projection passes");
    return 0;
}
