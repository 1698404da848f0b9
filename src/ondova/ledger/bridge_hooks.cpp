#include "ondova/ledger/bridge_hooks.h"

#include <array>
#include <string>

#include <fmt/format.h>

namespace talix::ondova {

namespace {

std::string unvalidated_domain(std::string_view domain) {
    return fmt::format("Continuity {} events cannot be accepted until this desktop can validate them", domain);
}

std::string reduced_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        }
    }
    return out;
}

bool credential_shaped(std::string_view name) {
    const std::string reduced = reduced_name(name);
    const std::string_view r = reduced;
    if (r.find("token") != std::string_view::npos) return true;
    if (r.ends_with("nonce")) return true;
    static constexpr std::array<std::string_view, 11> CONTAINED = {
        "password", "passphrase", "secret",   "credential", "bearer",     "authorization",
        "cookie",   "privatekey", "apikey",   "setupcode",  "onetimecode"};
    for (const auto word : CONTAINED) {
        if (r.find(word) != std::string_view::npos) return true;
    }
    if (r.ends_with("otp") || r.ends_with("pin")) return true;
    return r.find("vaultvalue") != std::string_view::npos;
}

}  // namespace

namespace routes {

Result<void> reject_credential_shaped_wire_keys(const json::Value& value) {
    if (value.is_array()) {
        for (const auto& element : value) TRY(reject_credential_shaped_wire_keys(element));
        return {};
    }
    if (!value.is_object()) return {};
    const auto domain = value.find("domain");
    if (domain != value.end() && domain->is_string() && domain->get_ref<const std::string&>() == "vault.metadata") {
        return vault::validate_vault_wire_payload(value);
    }
    for (const auto& [key, member] : value.items()) {
        if (credential_shaped(key)) return fail(std::string(CREDENTIAL_SHAPED_KEYS));
        TRY(reject_credential_shaped_wire_keys(member));
    }
    return {};
}

}  // namespace routes

namespace velmarr_bridge {

Result<void> validate_inbound_velmarr_event(const ledger::ContinuityEventEnvelope& envelope) {
    if (envelope.payload.domain != "velmarr") return {};
    const std::string_view type = envelope.payload.event_type;
    const bool phone_type = type == "velmarr.turn.requested" || type == "velmarr.thread.upserted" ||
                            type == "velmarr.thread.tombstoned" || type == "velmarr.activation.requested";
    if (envelope.origin.product != "ondova" || !phone_type) {
        return fail("Continuity peer push cannot author TALIX-owned Velmarr receipts or lifecycle status");
    }
    if (type == "velmarr.thread.upserted" && envelope.payload.data.is_object() &&
        envelope.payload.data.contains("talixSession")) {
        return fail("Continuity Ondova thread upsert cannot select an TALIX session");
    }
    return {};
}

}  // namespace velmarr_bridge

namespace zurirorer_bridge {

Result<void> validate_zurirorer_continuity_event(const ledger::ContinuityEventEnvelope& envelope) {
    return fail(unvalidated_domain(envelope.payload.domain));
}

}  // namespace zurirorer_bridge

namespace agents_bridge {

Result<void> validate_agent_continuity_event(const ledger::ContinuityEventEnvelope& envelope) {
    return fail(unvalidated_domain(envelope.payload.domain));
}

}  // namespace agents_bridge

}  // namespace talix::ondova

namespace talix::vault {

Result<void> validate_vault_continuity_event_for_append(const ondova::ledger::ContinuityEventEnvelope& envelope,
                                                        std::string_view, std::string_view) {
    if (envelope.payload.domain != "vault.metadata") return fail("vault_sync_event_domain_invalid");
    return fail(ondova::unvalidated_domain("vault.metadata"));
}

Result<void> validate_vault_wire_payload(const json::Value&) {
    return fail(ondova::unvalidated_domain("vault.metadata"));
}

}  // namespace talix::vault
