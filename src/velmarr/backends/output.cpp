#include "velmarr/backends/output.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "base/unicode.h"
#include "common/credential_shapes.h"
#include "process/lossy_utf8.h"

namespace talix::velmarr {
namespace {

// Leftmost-first alternation: at each position a provider key, then a bearer
// credential, then a key word with its value. RE2's \s is ASCII, so Unicode
// white space is spelled out as a class.
constexpr std::string_view SECRET_PATTERN =
    R"((?i)sk-[a-z0-9_-]{16,})"
    R"(|bearer[\t-\r\x{85}\p{Z}]+[^\t-\r\x{85}\p{Z}]+)"
    R"(|(?:apikey|api_key|api-key|token|secret|password)[\t-\r\x{85}\p{Z}]*[:=][\t-\r\x{85}\p{Z}]*)"
    R"([^\t-\r\x{85}\p{Z}]+)";

const RE2& secret_pattern() {
    // Compiled once, even when several threads ask first at the same time;
    // read-only afterwards.
    static const RE2* const pattern = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingUTF8);
        options.set_log_errors(false);
        auto* compiled = new RE2(SECRET_PATTERN, options);
        if (!compiled->ok()) {
            std::fprintf(stderr, "velmarr: secret pattern does not compile: %s\n", compiled->error().c_str());
            std::abort();
        }
        return compiled;
    }();
    return *pattern;
}

}  // namespace

std::string sanitize_output(std::string_view text, std::size_t limit) {
    std::string repaired = unicode::is_valid_utf8(text) ? std::string(text) : process::lossy_utf8(text);
    std::string without_nul;
    without_nul.reserve(repaired.size());
    for (char c : repaired) {
        if (c != '\0') without_nul.push_back(c);
    }
    std::string cleaned(unicode::trim_whitespace(without_nul));
    RE2::GlobalReplace(&cleaned, secret_pattern(), "[REDACTED]");
    cleaned = credential_shapes::redact_credentials(cleaned, "[REDACTED]");

    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < cleaned.size() && kept < limit) {
        std::size_t length = 0;
        (void)unicode::decode_at(cleaned, pos, length);
        pos += length;
        ++kept;
    }
    cleaned.resize(pos);
    return cleaned;
}

bool is_codex_startup_advisory(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    return trimmed.starts_with("`--dangerously-bypass-hook-trust` is enabled.") ||
           trimmed.starts_with("Skill descriptions were shortened to fit the");
}

}  // namespace talix::velmarr
