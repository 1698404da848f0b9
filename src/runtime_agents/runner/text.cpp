#include "runtime_agents/runner/text.h"

#include <array>
#include <vector>

#include "base/unicode.h"
#include "runtime_agents/runner/redaction.h"

namespace talix::runtime_agents::runner {
namespace {

// Commentary that mentions one of these, in any letter case, is not shown.
constexpr std::array<std::string_view, 11> SENSITIVE_PHRASES{
    "chain of thought", "hidden reasoning", "private reasoning", "system prompt", "developer message",
    "access token",     "refresh token",    "api key",           "bearer ",       "secret",
    "password"};

bool mentions_sensitive(std::string_view text) {
    const std::string lower = unicode::to_lower_full(text);
    for (auto phrase : SENSITIVE_PHRASES)
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

bool ends_sentence(char c) { return c == '.' || c == '!' || c == '?'; }

// The line split into sentences: each ends after ".", "!" or "?" at the end
// of the line or before white space; what follows the last end is one more.
std::vector<std::string_view> sentences_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!ends_sentence(line[i])) continue;
        if (i + 1 == line.size() || unicode::white_space_length_at(line, i + 1) > 0) {
            out.push_back(line.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < line.size()) out.push_back(line.substr(start));
    return out;
}

// Lines at line feeds, one carriage return removed from the end of each.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return out;
}

}  // namespace

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t ws = unicode::white_space_length_at(text, i); ws > 0) {
            pending_space = !out.empty();
            i += ws;
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        out += text[i++];
    }
    return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
    if (limit == 0 || unicode::scalar_count(text) <= limit) return std::string(text);
    std::string out(unicode::first_scalars(text, limit - 1));
    out += "\u2026";
    return out;
}

AckPrefix parse_ack_prefix(std::string_view text) {
    if (text.size() < ACK_OPEN.size()) {
        return ACK_OPEN.starts_with(text) ? AckPrefix::pending() : AckPrefix::not_ack();
    }
    if (!text.starts_with(ACK_OPEN)) return AckPrefix::not_ack();
    const std::string_view after = text.substr(ACK_OPEN.size());
    if (const std::size_t close = after.find(ACK_CLOSE); close != std::string_view::npos) {
        const std::string_view sentence = after.substr(0, close);
        if (unicode::is_blank(sentence) || unicode::scalar_count(sentence) > ACK_SENTENCE_LIMIT ||
            sentence.find_first_of("<>\r\n") != std::string_view::npos) {
            return AckPrefix::not_ack();
        }
        return {AckPrefix::Kind::Found, std::string(unicode::trim_whitespace(sentence)),
                std::string(after.substr(close + ACK_CLOSE.size()))};
    }
    std::string_view examined = after;
    if (const std::size_t lt = after.find('<'); lt != std::string_view::npos) {
        const std::string_view tail = after.substr(lt);
        if (tail.size() > ACK_CLOSE.size() || !ACK_CLOSE.starts_with(tail)) return AckPrefix::not_ack();
        examined = after.substr(0, lt);
    }
    if (unicode::scalar_count(examined) > ACK_SENTENCE_LIMIT || examined.find_first_of("\r\n>") != std::string_view::npos) {
        return AckPrefix::not_ack();
    }
    return AckPrefix::pending();
}

std::string strip_ack_final(std::string_view text) {
    AckPrefix ack = parse_ack_prefix(text);
    if (ack.kind != AckPrefix::Kind::Found) return std::string(text);
    if (unicode::is_blank(ack.rest)) return ack.sentence;
    return std::string(unicode::trim_start(ack.rest));
}

std::string strip_turn_header(std::string_view text) {
    const std::size_t at = text.find(TURN_HEADER);
    if (at == std::string_view::npos) return std::string(text);
    std::string joined(unicode::trim_end(text.substr(0, at)));
    joined += unicode::trim_start(text.substr(at + TURN_HEADER.size()));
    return std::string(unicode::trim_whitespace(joined));
}

std::string safe_commentary(std::string_view text) {
    const std::string joined = collapse_white_space(text);
    if (joined.empty() || mentions_sensitive(joined)) return {};
    return sanitize(joined, COMMENTARY_LIMIT);
}

std::string thinking_commentary(std::string_view thinking) {
    std::string kept;
    for (std::string_view raw : lines_of(thinking)) {
        const std::string line = collapse_white_space(raw);
        for (std::string_view sentence : sentences_of(line)) {
            sentence = unicode::trim_whitespace(sentence);
            if (sentence.empty() || mentions_sensitive(sentence)) continue;
            if (!kept.empty()) kept += ' ';
            kept += sentence;
        }
    }
    return cut_with_ellipsis(redact_secrets(kept), THINKING_LIMIT);
}

std::string first_sentence(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        if (c == '\n' || c == '\r') return std::string(unicode::trim_whitespace(trimmed.substr(0, i)));
        if (ends_sentence(c) && (i + 1 == trimmed.size() || unicode::white_space_length_at(trimmed, i + 1) > 0)) {
            return std::string(unicode::trim_whitespace(trimmed.substr(0, i + 1)));
        }
    }
    return std::string(trimmed);
}

std::string sanitize(std::string_view text, std::size_t limit) {
    std::string without_nul;
    without_nul.reserve(text.size());
    for (char c : text)
        if (c != '\0') without_nul += c;
    const std::string redacted = redact_secrets(unicode::trim_whitespace(without_nul));
    return std::string(unicode::first_scalars(redacted, limit));
}

std::string one_line(std::string_view text, std::size_t limit) {
    for (std::string_view line : lines_of(text)) {
        if (unicode::is_blank(line)) continue;
        return sanitize(unicode::trim_whitespace(line), limit);
    }
    return {};
}

std::string_view summary_state(std::string_view final_text) {
    std::string_view text = unicode::trim_end(final_text);
    while (!text.empty() && std::string_view("\"')*_`").find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    return (!text.empty() && text.back() == '?') ? "awaiting_user" : "completed";
}

bool is_task_notification_result(const json::Value& line) {
    if (!line.is_object()) return false;
    const auto type = line.find("type");
    if (type == line.end() || !type->is_string() || type->get_ref<const std::string&>() != "result") return false;
    const auto origin = line.find("origin");
    if (origin == line.end() || !origin->is_object()) return false;
    const auto kind = origin->find("kind");
    if (kind == origin->end() || !kind->is_string()) return false;
    return unicode::equals_ignoring_ascii_case(unicode::trim_whitespace(kind->get_ref<const std::string&>()),
                                               "task-notification");
}

std::string orientation(std::string_view display_name, std::string_view host_name,
                        const std::optional<std::string>& working_directory, std::string_view folder_name) {
    std::string out = "You are ";
    out += display_name;
    out += ", talking with the user through the Ondova phone app via TALIX OS on ";
    out += host_name;
    out += ". This session starts in ";
    out += working_directory ? std::string_view(*working_directory) : std::string_view("~/TALIX OS/");
    out += ". Before project work, use the talix-brain tools: call brain_status, find the KELDA project the user "
           "means (ask if it is ambiguous) or create one, then work in ~/TALIX OS/Projects/<project>/. Your own "
           "folder for drafts and outputs is ~/TALIX OS/Agents/";
    out += folder_name;
    out += "/.";
    return out;
}

}  // namespace talix::runtime_agents::runner
