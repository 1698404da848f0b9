#include "ondova/ledger/hashing.h"

#include <fmt/format.h>

#include <vector>

#include "base/canonical_json.h"
#include "crypto/sha256.h"

namespace talix::ondova::ledger {

namespace {

Result<json::Value> envelope_object(const ContinuityEventEnvelope& envelope) {
    json::Value value = to_value(envelope);
    if (!value.is_object()) return fail("Continuity event did not serialize to an object");
    return value;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string continuity_hash(std::string_view bytes) { return crypto::sha256_hex(bytes); }

Result<std::string> continuity_content_hash(const ContinuityEventEnvelope& envelope) {
    json::Value value = TRY(envelope_object(envelope));
    value.erase("integrity");
    value.erase("signature");
    const std::string text = TRY(json::canonical_json(value));
    return continuity_hash(text);
}

Result<std::string> canonical_signed_envelope(const ContinuityEventEnvelope& envelope) {
    json::Value value = TRY(envelope_object(envelope));
    value.erase("signature");
    return json::canonical_json(value);
}

ContinuityEnvelopeDigests continuity_envelope_digests(const ContinuityEventEnvelope& envelope) {
    auto value = envelope_object(envelope);
    if (!value) return {fail(value.error()), fail(value.error())};
    value->erase("signature");
    ContinuityEnvelopeDigests out{std::string(), json::canonical_json(*value)};
    value->erase("integrity");
    auto text = json::canonical_json(*value);
    out.content_hash = text ? Result<std::string>(continuity_hash(*text)) : Result<std::string>(fail(text.error()));
    return out;
}

bool is_sha256(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::int64_t> manifest_number(const json::Value& manifest, std::string_view name) {
    if (!manifest.is_object()) return std::nullopt;
    const auto found = manifest.find(name);
    if (found == manifest.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto number = found->get<std::uint64_t>();
        if (!std::in_range<std::int64_t>(number)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;
}

Result<std::string> manifest_string(const json::Value& manifest, std::string_view name) {
    if (manifest.is_object()) {
        const auto found = manifest.find(name);
        if (found != manifest.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
            return found->get<std::string>();
        }
    }
    return fail(fmt::format("Continuity blob manifest requires {}", name));
}

bool contains_raw_blob_data(const json::Value& value) {
    // Iterative: a value built in memory may nest deeper than any reader allows.
    std::vector<const json::Value*> pending{&value};
    while (!pending.empty()) {
        const json::Value* current = pending.back();
        pending.pop_back();
        if (current->is_object()) {
            for (const auto& [key, member] : current->items()) {
                if (ascii_equal_ignoring_case(key, "data")) return true;
                pending.push_back(&member);
            }
        } else if (current->is_array()) {
            for (const auto& element : *current) pending.push_back(&element);
        }
    }
    return false;
}

}  // namespace talix::ondova::ledger
