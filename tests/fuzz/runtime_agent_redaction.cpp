// Fuzzes the phone-run turns' secret redaction: redact_secrets over the
// bytes as text, and redact_input over the bytes read as JSON by the strict
// reader. Nothing crashes; no whole token shape survives in a text or in a
// value; every member under a sensitive key is the marker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "runtime_agents/runner/redaction.h"

namespace {

namespace r = talix::runtime_agents::runner;

bool sensitive(std::string_view key) {
    const std::string lower = talix::unicode::ascii_lower(key);
    for (std::string_view fragment : {"token", "secret", "password", "passwd", "api_key", "apikey", "authorization",
                                      "cookie", "credential", "private_key", "session_key"})
        if (lower.find(fragment) != std::string::npos) return true;
    return false;
}

void check_value(const talix::json::Value& value) {
    if (value.is_string()) {
        talix::fuzz::check(!r::contains_token_shape(value.get_ref<const std::string&>()), "a token left in a value");
    } else if (value.is_array()) {
        for (const auto& element : value) check_value(element);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (sensitive(key)) {
                talix::fuzz::check(member == talix::json::Value(std::string(r::REDACTED)), "a sensitive member kept");
            } else {
                check_value(member);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = talix::unicode::is_valid_utf8(bytes) ? std::string(bytes) : std::string();
    if (!text.empty()) {
        const std::string out = r::redact_secrets(text);
        talix::fuzz::check(!r::contains_token_shape(out), "a token left in a text");
    }
    (void)r::redact_secrets(bytes);  // invalid UTF-8 too: no crash
    if (auto value = talix::json::parse_strict(bytes)) check_value(r::redact_input(*value));
    return 0;
}
