#include "zurirorer/redaction.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "common/sensitive_content.h"

namespace talix::zurirorer {

namespace {

// The bearer credential, an "sk-" key and a key word with its value, in the
// order they are applied. ICU's own \s leaves out U+000B and U+0085, so
// white space is written as the Unicode property; \b and (?i) follow
// Unicode rules in ICU already.
constexpr std::array<std::string_view, 3> REDACTION_PATTERNS = {
    R"((?i)\bbearer\p{White_Space}+[A-Za-z0-9._~+/=-]+)",
    R"((?i)\bsk-[A-Za-z0-9_-]{8,}\b)",
    R"((?i)\b(api[_-]?key|token|password|secret)\p{White_Space}*[:=]\p{White_Space}*[^\p{White_Space},;]+)",
};

constexpr std::array<std::string_view, 10> SENSITIVE_WORDS = {
    "authorization", "cookie", "credential", "password", "passphrase",
    "privatekey",    "secret", "sessionkey", "token",    "apikey",
};

struct CompiledPatterns {
    std::array<std::unique_ptr<icu::RegexPattern>, 3> patterns;
};

const CompiledPatterns& compiled_patterns() {
    static const CompiledPatterns compiled = [] {
        CompiledPatterns out;
        for (std::size_t i = 0; i < REDACTION_PATTERNS.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            const auto text = icu::UnicodeString::fromUTF8(
                icu::StringPiece(REDACTION_PATTERNS[i].data(), static_cast<int32_t>(REDACTION_PATTERNS[i].size())));
            out.patterns[i].reset(icu::RegexPattern::compile(text, 0, where, status));
            if (U_FAILURE(status) || !out.patterns[i]) {
                std::fputs("static Zurirorer redaction pattern\n", stderr);
                std::abort();
            }
        }
        return out;
    }();
    return compiled;
}

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// Every match of `pattern` in `text` replaced by the marker, left to right,
// non-overlapping; `matches` gets their number. The text is matched as UTF-8
// in place, so the bytes around the matches are copied unchanged.
std::string replace_matches(const icu::RegexPattern& pattern, const std::string& text, std::uint64_t& matches) {
    matches = 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> input(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status) || !matcher) return text;
    matcher->reset(input.get());
    std::string out;
    std::int64_t copied = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int64_t start = matcher->start64(status);
        const std::int64_t end = matcher->end64(status);
        if (U_FAILURE(status) || start < copied || end < start) break;
        out.append(text, static_cast<std::size_t>(copied), static_cast<std::size_t>(start - copied));
        out += REDACTED;
        copied = end;
        ++matches;
    }
    if (matches == 0) return text;
    out.append(text, static_cast<std::size_t>(copied));
    return out;
}

json::Value sanitize_at(const json::Value& value, std::uint64_t& count, std::size_t depth) {
    if (value.is_string()) return json::Value(sanitize_text(value.get_ref<const std::string&>(), count));
    if (!value.is_array() && !value.is_object()) return value;
    if (depth > MAX_PROOF_DEPTH) {
        ++count;
        return json::Value(std::string(REDACTED));
    }
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& element : value) out.push_back(sanitize_at(element, count, depth + 1));
        return out;
    }
    // The members of a json::Value are visited in ascending byte order of
    // their names, and the copy keeps that order.
    json::Value out = json::Value::object();
    for (const auto& [key, member] : value.items()) {
        if (sensitive_key(key)) {
            ++count;
            out[key] = std::string(REDACTED);
        } else {
            out[key] = sanitize_at(member, count, depth + 1);
        }
    }
    return out;
}

}  // namespace

std::string replace_redaction_pattern(std::size_t index, std::string_view text, std::uint64_t& count) {
    std::uint64_t matches = 0;
    std::string out = replace_matches(*compiled_patterns().patterns.at(index), std::string(text), matches);
    count += matches;
    return out;
}

std::string sanitize_text(std::string_view text, std::uint64_t& count) {
    std::string current(text);
    if (current.empty()) return current;
    for (std::size_t i = 0; i < REDACTION_PATTERN_COUNT; ++i) current = replace_redaction_pattern(i, current, count);
    if (sensitive_content::contains_sensitive_content(current)) {
        ++count;
        return std::string(REDACTED);
    }
    return current;
}

bool sensitive_key(std::string_view key) {
    std::string normalized;
    normalized.reserve(key.size());
    for (const char c : key) {
        if (c >= 'A' && c <= 'Z') normalized += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) normalized += c;
    }
    for (const auto word : SENSITIVE_WORDS)
        if (normalized.find(word) != std::string::npos) return true;
    return false;
}

json::Value sanitize_value(const json::Value& value, std::uint64_t& count) { return sanitize_at(value, count, 1); }

}  // namespace talix::zurirorer
