#include "ruvek/store/text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/unicode.h"

namespace talix::ruvek::store {

std::string now() {
    const auto instant = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    long fraction = static_cast<long>(millis % 1000);
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    return text;
}

Result<std::string> required_text(std::string_view label, std::size_t limit, std::string_view input) {
    const std::string_view trimmed = unicode::trim_whitespace(input);
    if (trimmed.empty()) return fail(std::string(label) + " is required");
    if (unicode::scalar_count(trimmed) > limit) {
        return fail(std::string(label) + " exceeds " + std::to_string(limit) + " characters");
    }
    return std::string(trimmed);
}

Result<std::optional<std::string>> optional_text(const std::optional<std::string>& input, std::size_t limit) {
    if (!input) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(*input);
    if (trimmed.empty()) return std::nullopt;
    if (unicode::scalar_count(trimmed) > limit) {
        return fail("Value exceeds " + std::to_string(limit) + " characters");
    }
    return std::string(trimmed);
}

}  // namespace talix::ruvek::store
