#include "ondova/ledger/bridge_hooks.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/unicode.h"
#include "vault/sync/apply.h"
#include "vault/sync/events.h"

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

namespace agents_bridge {

namespace {

constexpr std::string_view ENTITY_PREFIX = "agent.";
constexpr std::size_t MAX_CAPABILITIES = 64;
constexpr std::size_t MIN_CAPABILITY_BYTES = 3;
constexpr std::size_t MAX_CAPABILITY_BYTES = 80;

struct TextLimit {
    std::string_view member;
    std::size_t characters;
};
constexpr std::array<TextLimit, 4> TEXT_LIMITS = {
    {{"displayName", 80}, {"avatar", 160}, {"voice", 80}, {"personality", 400}}};
constexpr std::array<std::string_view, 9> KNOWN_MEMBERS = {"agentId",      "displayName", "avatar",
                                                           "voice",        "personality", "runtimeId",
                                                           "relationship", "capabilities", "deleted"};
constexpr std::array<std::string_view, 7> CHANGE_MEMBERS = {"displayName", "avatar",       "voice",       "personality",
                                                            "runtimeId",   "capabilities", "relationship"};
constexpr std::array<std::string_view, 4> RELATIONSHIPS = {"owner", "system", "external", "assistant"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

bool capability_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
}

bool valid_capability(const json::Value& element) {
    if (!element.is_string()) return false;
    const std::string& text = element.get_ref<const std::string&>();
    if (text.size() < MIN_CAPABILITY_BYTES || text.size() > MAX_CAPABILITY_BYTES) return false;
    return std::all_of(text.begin(), text.end(), capability_byte);
}

Result<void> check_capabilities(const json::Value& capabilities) {
    if (!capabilities.is_array() || capabilities.size() > MAX_CAPABILITIES)
        return fail("continuity agent capabilities are invalid");
    std::set<std::string_view> seen;
    for (const auto& element : capabilities) {
        if (!valid_capability(element)) return fail("continuity agent capability is invalid");
        if (!seen.insert(element.get_ref<const std::string&>()).second)
            return fail("continuity agent capabilities must be unique");
    }
    return {};
}

}  // namespace

std::string agent_entity_id(std::string_view agent_id) {
    if (agent_id.starts_with(ENTITY_PREFIX)) return std::string(agent_id);
    return std::string(ENTITY_PREFIX) + std::string(agent_id);
}

std::optional<std::string> optional_data_string(const json::Value* data, std::string_view member) {
    if (data == nullptr || !data->is_object()) return std::nullopt;
    const auto found = data->find(member);
    if (found == data->end() || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<std::string> required_data_string(const json::Value& data, std::string_view member) {
    auto text = optional_data_string(&data, member);
    if (!text) return fail("continuity agent requires payload.data." + std::string(member));
    return std::move(*text);
}

Result<void> validate_agent_continuity_event(const ledger::ContinuityEventEnvelope& envelope) {
    const auto& payload = envelope.payload;
    const std::string_view type = payload.event_type;
    if (payload.domain != AGENTS_DOMAIN ||
        (type != AGENT_UPSERTED && type != AGENT_CUSTOMIZED && type != AGENT_DELETED))
        return fail("continuity agent domain or eventType is invalid");
    const json::Value& data = payload.data;
    if (!data.is_object()) return fail("continuity agent payload data must be an object");
    for (const auto& [name, member] : data.items()) {
        if (!one_of(KNOWN_MEMBERS, name)) return fail("continuity agent payload contains an unknown field");
    }
    const std::string agent_id = TRY(required_data_string(data, "agentId"));
    TRY(ledger::validate_continuity_id(agent_id, "payload.data.agentId"));
    if (payload.entity_id != envelope.entity_id ||
        (envelope.entity_id != agent_id && envelope.entity_id != agent_entity_id(agent_id)))
        return fail("continuity agent identifiers do not match");

    const bool deletion = type == AGENT_DELETED;
    const auto deleted = data.find("deleted");
    const bool has_deleted = deleted != data.end();
    if (envelope.tombstone != deletion || (has_deleted && deleted->is_boolean() && deleted->get<bool>() != deletion))
        return fail("continuity agent tombstone does not match eventType");
    if (deletion) {
        if (data.size() != 2 || !has_deleted || !deleted->is_boolean() || !deleted->get<bool>())
            return fail("agent.deleted requires exactly agentId and deleted=true");
        return {};
    }
    if (has_deleted && !(deleted->is_boolean() && !deleted->get<bool>()))
        return fail("live continuity agent events require deleted=false");

    for (const auto& limit : TEXT_LIMITS) {
        const auto found = data.find(limit.member);
        if (found == data.end()) continue;
        if (!found->is_string() || unicode::is_blank(found->get_ref<const std::string&>()) ||
            unicode::scalar_count(found->get_ref<const std::string&>()) > limit.characters)
            return fail("continuity agent " + std::string(limit.member) + " is invalid");
    }
    if (type == AGENT_UPSERTED && !data.contains("displayName")) return fail("agent.upserted requires displayName");
    if (const auto runtime = data.find("runtimeId"); runtime != data.end()) {
        if (!runtime->is_string()) return fail("continuity agent runtimeId is invalid");
        TRY(ledger::validate_continuity_id(runtime->get_ref<const std::string&>(), "payload.data.runtimeId"));
    }
    if (const auto relationship = data.find("relationship"); relationship != data.end()) {
        if (!relationship->is_string() || !one_of(RELATIONSHIPS, relationship->get_ref<const std::string&>()))
            return fail("continuity agent relationship is invalid");
    }
    if (const auto capabilities = data.find("capabilities"); capabilities != data.end())
        TRY(check_capabilities(*capabilities));
    if (type == AGENT_CUSTOMIZED &&
        std::none_of(CHANGE_MEMBERS.begin(), CHANGE_MEMBERS.end(),
                     [&](std::string_view member) { return data.contains(member); }))
        return fail("agent.customized requires at least one changed field");
    return {};
}

}  // namespace agents_bridge

}  // namespace talix::ondova

namespace talix::vault {

Result<void> validate_vault_continuity_event_for_append(const ondova::ledger::ContinuityEventEnvelope& envelope,
                                                        std::string_view account_ref,
                                                        std::string_view trusted_device_id) {
    if (envelope.payload.domain != VAULT_DOMAIN) return fail("vault_sync_event_domain_invalid");
    const auto projection = TRY(vault_projection_from_continuity_event(envelope, account_ref, trusted_device_id));
    if (!projection) return {};
    return validate_sync_projection_contents(*projection, account_ref);
}

Result<void> validate_vault_wire_payload(const json::Value& object) {
    return validate_vault_continuity_wire_payload(object);
}

}  // namespace talix::vault
