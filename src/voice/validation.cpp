#include "voice/validation.h"

#include "base/unicode.h"
#include "common/sensitive_content.h"

namespace talix::voice::validation {

namespace {

struct AcceptedType {
    std::string_view essence;
    std::string_view extension;
};

constexpr AcceptedType ACCEPTED_TYPES[] = {
    {"audio/webm", "webm"}, {"audio/ogg", "ogg"}, {"audio/mpeg", "mp3"},  {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"}, {"audio/wav", "wav"}, {"audio/x-wav", "wav"},
};

bool is_rule_line(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '-' && c != ':' && c != '|') return false;
    return true;
}

void erase_all(std::string& text, std::string_view needle) {
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) text.erase(at, needle.size());
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), with);
        at += with.size();
    }
}

bool ends_with_stop(const std::string& out) { return out.size() >= 2 && out.ends_with(". "); }

// Splits at runs of Unicode white space and joins the pieces with one space.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < text.size()) {
        const std::size_t ws = unicode::white_space_length_at(text, pos);
        if (ws > 0) {
            pending_space = !out.empty();
            pos += ws;
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        std::size_t length = 0;
        unicode::decode_at(text, pos, length);
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

}  // namespace

std::string normalized_mime(std::string_view declared) {
    return std::string(unicode::trim_whitespace(declared.substr(0, declared.find(';'))));
}

Result<std::string> audio_extension(std::string_view declared) {
    const std::string essence = unicode::ascii_lower(normalized_mime(declared));
    for (const auto& type : ACCEPTED_TYPES)
        if (type.essence == essence) return std::string(type.extension);
    return fail("This recording format is not supported.");
}

Result<std::string> validate_audio(std::string_view declared, std::uint64_t length) {
    auto extension = TRY(audio_extension(declared));
    if (length < MIN_RECORDING_BYTES) return fail("The recording is too short to transcribe.");
    if (length > MAX_RECORDING_BYTES) return fail("The recording exceeded the 12 MB desktop voice limit.");
    return extension;
}

Result<std::string> validate_voice_name(std::string_view name) {
    const std::string_view trimmed = unicode::trim_whitespace(name);
    if (trimmed.empty()) return fail("Voice name cannot be empty.");
    if (unicode::scalar_count(trimmed) > MAX_VOICE_NAME_CHARACTERS) return fail("Voice name is too long.");
    bool control = false;
    unicode::for_each_scalar(trimmed, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) control = true;
    });
    if (control) return fail("Voice name contains unsupported characters.");
    return std::string(trimmed);
}

Result<std::string> sanitize_spoken_text(std::string_view text) {
    if (sensitive_content::contains_sensitive_content(text))
        return fail("Read-aloud was blocked because the reply may contain sensitive content.");
    if (unicode::scalar_count(text) > MAX_READ_ALOUD_CHARACTERS) return fail("The reply is too large for read-aloud.");

    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        start = last ? text.size() : end + 1;

        line = unicode::trim_whitespace(line);
        if (line.empty()) {
            if (!ends_with_stop(out)) out.append(". ");
            continue;
        }
        if (is_rule_line(line)) continue;
        const std::size_t marks = line.find_first_not_of(" #*+->|");
        std::string rest(marks == std::string_view::npos ? std::string_view{} : line.substr(marks));
        erase_all(rest, "```");
        erase_all(rest, "`");
        erase_all(rest, "**");
        erase_all(rest, "__");
        erase_all(rest, "~~");
        replace_all(rest, "|", ". ");
        const std::string_view kept = unicode::trim_whitespace(rest);
        if (!kept.empty()) {
            out.append(kept);
            out.append(". ");
        }
    }

    std::string spoken = collapse_white_space(out);
    if (spoken.empty()) return fail("There is no readable text to speak.");
    if (unicode::scalar_count(spoken) > MAX_SPOKEN_CHARACTERS)
        return fail("The spoken reply exceeded the 8,000 character limit.");
    return spoken;
}

}  // namespace talix::voice::validation
