#include "memory/node/imported.h"

#include "base/unicode.h"
#include "memory/node/capture.h"
#include "memory/node/patterns.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace {

void default_member(json::Value& data, std::string_view key, json::Value value) {
    if (!data.contains(std::string(key))) data[std::string(key)] = std::move(value);
}

// Line feeds kept at most two in a row; spaces and tabs dropped at the start
// of every line.
std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int line_feeds = 0;
    for (const char c : text) {
        if (c == '\n') {
            ++line_feeds;
            if (line_feeds <= 2) out += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            const std::size_t end = out.find_last_not_of(" \t");
            const bool line_start = end == std::string::npos || out[end] == '\n';
            if (!line_start) out += c;
            line_feeds = 0;
            continue;
        }
        out += c;
        line_feeds = 0;
    }
    return out;
}

// The prefix shortened at its last paragraph break, sentence end or word
// boundary, with the ellipsis.
std::string cut_at_boundary(std::string_view prefix) {
    if (unicode::scalar_count(prefix) >= 2) {
        if (const auto pair = prefix.rfind("\n\n"); pair != std::string_view::npos) {
            const std::string_view kept = unicode::trim_end(prefix.substr(0, pair));
            if (!kept.empty()) return std::string(kept) + std::string(ELLIPSIS);
        }
    }
    if (const auto end = prefix.find_last_of(".!?"); end != std::string_view::npos) {
        return std::string(unicode::trim_end(prefix.substr(0, end + 1))) + std::string(ELLIPSIS);
    }
    std::size_t last_space = std::string_view::npos;
    std::size_t position = 0;
    for (std::size_t pos = 0; pos < prefix.size(); ++position) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(prefix, pos, length);
        if (position > 0 && unicode::is_white_space(c)) last_space = pos;
        pos += length;
    }
    if (last_space != std::string_view::npos) {
        return std::string(unicode::trim_end(prefix.substr(0, last_space))) + std::string(ELLIPSIS);
    }
    return std::string(prefix) + std::string(ELLIPSIS);
}

}  // namespace

Result<std::optional<std::string>> stable_profile_fact_key(const types::MemoryRecord& record) {
    const std::string_view id = record.memory_id;
    if (id.size() < PROFILE_FACT_PREFIX.size() || !id.starts_with(PROFILE_FACT_PREFIX)) return std::nullopt;
    const std::string_view rest = id.substr(PROFILE_FACT_PREFIX.size());
    std::string key = safe_memory_key(rest);
    if (key.empty() || key != rest) return fail("continuity profile_fact stable id contains a non-canonical key");
    return key;
}

Result<types::MemoryRecord> normalize_imported_profile_fact(types::MemoryRecord record) {
    const auto key = TRY(stable_profile_fact_key(record));
    if (!key) return record;
    if (!record.data.is_object()) return fail("continuity profile_fact data must be an object");
    json::Value& data = record.data;
    if (const auto type = data.find("type"); type != data.end()) {
        if (!type->is_string() || type->get_ref<const std::string&>() != "profile_fact") {
            return fail("continuity profile_fact stable id conflicts with payload data.type");
        }
    }
    if (const auto data_key = data.find("key"); data_key != data.end()) {
        if (!data_key->is_string()) return fail("continuity profile_fact payload data.key must be a string");
        if (safe_memory_key(data_key->get_ref<const std::string&>()) != *key) {
            return fail("continuity profile_fact stable id does not match payload data.key");
        }
    }
    const std::string text = string_member(data, "value").value_or(record.markdown);
    const std::string stored = stored_memory_text(text, IMPORTED_FACT_VALUE_LIMIT);
    if (stored.empty() && !record.tombstone) return fail("continuity profile_fact requires a non-empty value");

    data["type"] = "profile_fact";
    data["key"] = *key;
    if (!stored.empty()) data["value"] = stored;
    const auto& provenance = record.provenance;
    default_member(data, "sourceAgent", provenance.origin_agent_id.value_or("ruvek"));
    default_member(data, "sourceKind", provenance.source_kind);
    default_member(data, "accountPrincipalId",
                   provenance.source_id ? json::Value(*provenance.source_id) : json::Value(nullptr));
    default_member(data, "createdAt", record.created_at);
    default_member(data, "updatedAt", record.updated_at);
    default_member(data, "rawTranscriptExcluded", true);
    return record;
}

OnboardingText safe_onboarding_fact_text_with_truncation(std::string_view text, std::size_t max_chars) {
    std::string screened = redact_signed_urls(redact_payload(text));
    screened = inline_whitespace_pattern().replace_all(unicode::trim_whitespace(screened), " ");
    const std::string tidy = std::string(unicode::trim_whitespace(tidy_lines(screened)));
    if (unicode::scalar_count(tidy) <= max_chars) return OnboardingText{.text = tidy, .cut = false};
    if (max_chars <= 1)
        return OnboardingText{.text = std::string(unicode::first_scalars(tidy, max_chars)), .cut = true};
    const std::string_view prefix = unicode::first_scalars(tidy, max_chars - 1);
    return OnboardingText{.text = cut_at_boundary(prefix), .cut = true};
}

}  // namespace talix::memory::node
