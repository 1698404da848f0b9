#include "vault/vocabulary.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/canonical_json.h"
#include "base/secret.h"
#include "base/unicode.h"
#include "common/rfc3339.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"

namespace talix::vault {
namespace vocabulary_detail {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && unicode::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool has_id_form(std::string_view id, std::string_view prefix, std::size_t length) {
    if (id.size() != length || !id.starts_with(prefix)) return false;
    for (char c : id.substr(prefix.size()))
        if (!is_lower_hex(c)) return false;
    return true;
}

// The request-id and device-id rule: trimmed, 8 to 128 bytes of letters,
// digits, ".", ":", "_", "-", and not credential-shaped.
bool passes_token_rule(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.size() < 8 || trimmed.size() > 128) return false;
    for (char c : trimmed)
        if (!is_ascii_alnum(c) && c != '.' && c != ':' && c != '_' && c != '-') return false;
    return !looks_like_credential(trimmed);
}

struct CatalogRow {
    std::vector<std::string_view> keys;
    std::string_view id;
    std::string_view label;
    std::vector<std::string_view> capabilities;
};

const std::vector<CatalogRow>& catalog() {
    static const std::vector<CatalogRow> rows = {
        {{"openai", "codex", "openaicodex"},
         "openai",
         "OpenAI",
         {"chat", "responses", "tools", "reasoning", "embeddings", "speech-to-text", "text-to-speech", "realtime",
          "files"}},
        {{"anthropic", "claude"}, "anthropic", "Anthropic", {"chat", "tools", "reasoning", "files"}},
        {{"gemini", "google", "googlegemini"},
         "gemini",
         "Google Gemini",
         {"chat", "tools", "reasoning", "embeddings", "image-generation", "files"}},
        {{"grok", "xai", "grokxai", "xaigrok"}, "grok", "Grok", {"chat", "responses", "tools", "reasoning"}},
        {{"openrouter"}, "openrouter", "OpenRouter", {"chat", "responses", "tools", "reasoning", "files"}},
        {{"elevenlabs", "elevenlabsbyok"},
         "elevenlabs",
         "ElevenLabs",
         {"text-to-speech", "speech-to-text", "voice-catalog"}},
        {{"deepgram"}, "deepgram", "Deepgram", {"speech-to-text", "text-to-speech"}},
        {{"honcho"}, "honcho", "Honcho", {"memory"}},
        {{"mem0"}, "mem0", "mem0", {"memory"}},
        {{"brave", "bravesearch"}, "brave-search", "Brave Search", {"web-search"}},
        {{"custom", "customservice"}, "custom-service", "Custom service", {"custom"}},
    };
    return rows;
}

VaultProviderDefinition definition_of(const CatalogRow& row) {
    VaultProviderDefinition out{std::string(row.id), std::string(row.label), {}};
    for (std::string_view capability : row.capabilities) out.capabilities.emplace_back(capability);
    return out;
}

VaultProviderDefinition definition_by_id(std::string_view id) {
    for (const CatalogRow& row : catalog())
        if (row.id == id) return definition_of(row);
    return {};  // unreachable for the ids detection names
}

std::string prefixed_uuid(std::string_view prefix) {
    return std::string(prefix) + crypto::Uuid::random_v4().compact();
}

void wipe_strings(json::Value& value) {
    if (value.is_string()) {
        secure_wipe(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& child : value) wipe_strings(child);
    }
}

bool first_secret_shaped(const json::Value& value) {
    if (value.is_string()) return looks_like_credential(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object()) {
        for (const auto& child : value)
            if (first_secret_shaped(child)) return true;
    }
    return false;
}

}  // namespace vocabulary_detail


bool looks_like_credential(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    for (std::string_view marker : CREDENTIAL_MARKERS)
        if (vocabulary_detail::starts_with_ignoring_case(trimmed, marker)) return true;
    if (trimmed.size() < 24) return false;
    for (char c : trimmed)
        if (!vocabulary_detail::is_ascii_alnum(c)) return false;
    return true;
}

Result<void> validate_entry_id(std::string_view id) {
    if (!vocabulary_detail::has_id_form(id, "vault.entry.", 44)) return fail("vault_entry_id_invalid");
    return {};
}

Result<void> validate_sync_entry_id(std::string_view id) {
    constexpr std::string_view prefix = "vault.entry.";
    if (id.size() < prefix.size() + 1 || id.size() > 160 || !id.starts_with(prefix)) {
        return fail("vault_sync_entry_id_invalid");
    }
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return fail("vault_sync_entry_id_invalid");
    }
    return {};
}

Result<void> validate_quarantine_id(std::string_view id) {
    if (!vocabulary_detail::has_id_form(id, "vault.legacy.", 45)) return fail("vault_legacy_id_invalid");
    return {};
}

Result<void> validate_request_id(std::string_view id) {
    if (!vocabulary_detail::passes_token_rule(id)) return fail("vault_request_id_invalid");
    return {};
}

Result<void> validate_device_id(std::string_view id) {
    if (!vocabulary_detail::passes_token_rule(id)) return fail("vault_device_id_invalid");
    return {};
}

Result<void> validate_priority(std::int64_t priority) {
    if (priority < 0 || priority > 10000) return fail("vault_priority_invalid");
    return {};
}

Result<void> validate_timestamp(std::string_view text) {
    if (!common::parse_rfc3339_instant(text)) return fail("vault_timestamp_invalid");
    return {};
}

Result<void> validate_sync_policy(std::string_view policy) {
    for (std::string_view known : {"local-device-only", "encrypted-trusted-device-sync-pending-grant", "desktop-only",
                                   "mobile-only", "shared-metadata"})
        if (policy == known) return {};
    return fail("vault_sync_policy_invalid");
}

Result<std::string> validate_public_label(std::string_view field, std::string_view text, std::size_t max_bytes) {
    const auto refused = [&] { return fail("vault_" + std::string(field) + "_invalid_or_secret_shaped"); };
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty() || trimmed.size() > max_bytes || !unicode::is_valid_utf8(trimmed)) return refused();
    for (std::size_t pos = 0; pos < trimmed.size();) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(trimmed, pos, length);
        if (c < 32 || (c >= 127 && c <= 159)) return refused();
        pos += length;
    }
    if (looks_like_credential(trimmed)) return refused();
    return std::string(trimmed);
}

Result<void> validate_public_vault_wire_strings(const json::Value& value) {
    if (vocabulary_detail::first_secret_shaped(value)) return fail("vault_sync_event_public_string_secret_shaped");
    return {};
}

Result<std::string> internal_sync_policy(std::string_view wire) {
    if (wire == "local-device-only" || wire == "desktop-only" || wire == "mobile-only") return std::string(wire);
    if (wire == "shared-talix-devices") return std::string("shared-metadata");
    if (wire == "trusted-device-encrypted-sync") return std::string("encrypted-trusted-device-sync-pending-grant");
    return fail("vault_sync_policy_invalid");
}

Result<std::string> internal_health_state(std::string_view wire) {
    if (wire == "unverified" || wire == "unknown") return std::string("unverified");
    if (wire == "healthy") return std::string("verified");
    if (wire == "degraded" || wire == "revoked") return std::string(wire);
    if (wire == "invalid") return std::string("unavailable");
    return fail("vault_sync_health_state_invalid");
}

Result<std::string> internal_remote_status(std::string_view wire) {
    if (wire == "active" || wire == "revoked") return std::string(wire);
    if (wire == "expired") return std::string("disabled");
    if (wire == "deleted") return std::string("tombstoned");
    return fail("vault_sync_status_invalid");
}

std::string secret_sync_state(std::string_view stored_policy) {
    if (stored_policy == "mobile-only") return "unavailable";
    if (stored_policy == "shared-metadata") return "not-applicable";
    if (stored_policy == "encrypted-trusted-device-sync-pending-grant") return "pending-grant";
    return "local-only";
}

Result<VaultProviderDefinition> provider_definition(std::string_view name) {
    std::string key;
    for (char c : unicode::trim_whitespace(name)) {
        const char lower = unicode::ascii_lower(c);
        if (vocabulary_detail::is_ascii_alnum(lower)) key.push_back(lower);
    }
    for (const vocabulary_detail::CatalogRow& row : vocabulary_detail::catalog())
        for (std::string_view alias : row.keys)
            if (alias == key) return vocabulary_detail::definition_of(row);
    return fail("vault_provider_unknown_choose_provider");
}

Result<VaultProviderDefinition> detect_provider(std::string_view secret) {
    const std::string_view s = unicode::trim_whitespace(secret);
    const auto found = [](std::string_view id) -> Result<VaultProviderDefinition> { return vocabulary_detail::definition_by_id(id); };
    if (s.size() >= 6 && s.starts_with(OPENROUTER_KEY_PREFIX)) return found("openrouter");
    if (s.size() >= 7 && s.starts_with(ANTHROPIC_KEY_PREFIX)) return found("anthropic");
    if (s.size() >= 4 && s.starts_with(XAI_KEY_PREFIX)) return found("grok");
    if (s.size() >= 4 && s.starts_with(GOOGLE_KEY_PREFIX)) return found("gemini");
    const std::string lower = unicode::ascii_lower(s);
    if (lower.size() >= 11 && lower.starts_with("elevenlabs-")) return found("elevenlabs");
    if (lower.size() >= 7 && lower.starts_with(ELEVENLABS_KEY_PREFIX)) return found("elevenlabs");
    if (lower.starts_with(DEEPGRAM_KEY_PREFIX) || lower.starts_with("deepgram-")) return found("deepgram");
    if (lower.starts_with("honcho-") || lower.starts_with(HONCHO_KEY_PREFIX)) return found("honcho");
    if (lower.starts_with("mem0-")) return found("mem0");
    if (s.starts_with(OPENAI_KEY_PREFIX)) return found("openai");
    return fail("vault_provider_auto_detection_failed_choose_provider");
}

std::string new_entry_id() { return vocabulary_detail::prefixed_uuid("vault.entry."); }
std::string new_receipt_id() { return vocabulary_detail::prefixed_uuid("vault.receipt."); }
std::string new_secret_ref() { return vocabulary_detail::prefixed_uuid("vault.secret."); }
std::string new_device_id() { return vocabulary_detail::prefixed_uuid("talix.desktop."); }

std::string hex_sha256(std::string_view bytes) { return crypto::sha256_hex(bytes); }

bool constant_time_digest_eq(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < 32; ++i) difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

std::string now() {
    const auto instant = std::chrono::system_clock::now();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
    const int fraction = static_cast<int>(((millis % 1000) + 1000) % 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    return text;
}

std::optional<std::string> os_hostname() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
    buffer[sizeof buffer - 1] = '\0';
    std::string decoded;
    const std::string_view raw(buffer);
    for (std::size_t pos = 0; pos < raw.size();) {
        std::size_t length = 0;
        unicode::append_utf8(decoded, unicode::decode_at(raw, pos, length));
        pos += length;
    }
    const std::string_view trimmed = unicode::trim_whitespace(decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void zeroize_json_strings(json::Value& value) { vocabulary_detail::wipe_strings(value); }

Result<std::string> canonical_request_hash(const json::Value& request) {
    auto text = json::canonical_json(request);
    if (!text) return fail("vault_request_metadata_serialization_failed");
    return hex_sha256(*text);
}

}  // namespace talix::vault
