#include "ruvek/run_stream/previews.h"

#include <array>
#include <map>

#include "base/unicode.h"
#include "ruvek/provider/redact.h"

namespace talix::ruvek::run_stream {
namespace {

constexpr std::size_t VALUE_STRING_CHARS = 80;
constexpr std::size_t VALUE_OBJECT_MEMBERS = 8;

constexpr std::array<std::string_view, 10> MASKED_KEY_WORDS = {
    "authorization", "credential", "password", "secret",      "token",
    "api_key",       "apikey",     "private_key", "content", "body",
};

// The text as a JSON string literal, or `fallback` (already a literal) when
// it cannot be written.
std::string string_literal_or(std::string_view text, std::string_view fallback) {
    std::string out;
    if (!json::append_string_literal(out, text)) return std::string(fallback);
    return out;
}

std::string literal(std::string_view known_good) {
    std::string out;
    (void)json::append_string_literal(out, known_good);
    return out;
}

}  // namespace

std::string bounded_preview(std::string_view text) {
    std::size_t count = 0;
    std::size_t cut = text.size();
    bool longer = false;
    std::size_t at = 0;
    while (at < text.size()) {
        if (count == PREVIEW_CHARS) {
            cut = at;
            longer = true;
            break;
        }
        std::size_t length = 0;
        (void)unicode::decode_at(text, at, length);
        at += length;
        ++count;
    }
    std::string out(text.substr(0, cut));
    if (longer) out += "\u2026";
    return out;
}

std::string error_preview(std::string_view text) { return bounded_preview(provider::redact_sensitive(text)); }

std::string preview_value(const json::Value& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::string redacted = provider::redact_sensitive(text);
        if (unicode::scalar_count(redacted) <= VALUE_STRING_CHARS)
            return string_literal_or(redacted, literal("[text]"));
        return literal("[" + std::to_string(unicode::scalar_count(text)) + " chars]");
    }
    if (value.is_array()) return "[" + std::to_string(value.size()) + " items]";
    if (value.is_object()) {
        // A json::Value object keeps its members in byte order of the names.
        std::string out = "{";
        std::size_t shown = 0;
        for (const auto& [key, member] : value.items()) {
            if (shown == VALUE_OBJECT_MEMBERS) break;
            if (shown > 0) out += ',';
            std::string redacted_key = provider::redact_sensitive(key);
            bool masked = unicode::contains_any_ascii_ci(redacted_key, MASKED_KEY_WORDS);
            out += string_literal_or(redacted_key, literal("field"));
            out += ':';
            out += masked ? literal("[redacted]") : preview_value(member);
            ++shown;
        }
        if (value.size() > VALUE_OBJECT_MEMBERS) {
            out += ',';
            out += literal("...");
            out += ':';
            out += literal("[" + std::to_string(value.size() - VALUE_OBJECT_MEMBERS) + " more]");
        }
        out += '}';
        return out;
    }
    // Null, booleans and numbers: their JSON text.
    auto text = json::write_compact(value);
    return text ? *text : std::string("null");
}

std::string arguments_preview(const json::Value& arguments) { return bounded_preview(preview_value(arguments)); }

std::optional<RuvekRunEvent> terminal_run_event(std::string_view run_id, std::string_view status) {
    if (status != "completed" && status != "failed" && status != "cancelled") return std::nullopt;
    return RuvekRunEvent{std::string(run_id), RunFinished{std::string(status)}};
}

}  // namespace talix::ruvek::run_stream
