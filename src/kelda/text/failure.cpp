// The redacted failure sentence of a setup tool run.
#include <string.h>

#include <vector>

#include "kelda/text/failure.h"
#include "process/lossy_utf8.h"

namespace talix::kelda {
namespace {

constexpr std::size_t FAILURE_LINES = 5;
constexpr std::size_t FAILURE_CHARACTERS = 500;
constexpr std::size_t LONG_RUN = 40;
constexpr std::string_view REDACTED = "[redacted]";

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Characters of a value after a marker.
bool is_marked_value_char(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '.' || c == '/' || c == '+' || c == '=' || c == '-';
}
// Characters of a long unmarked run.
bool is_run_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '=' || c == '-'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

// Length of the marker at `at` (0 when none starts there).
std::size_t marker_length(std::string_view text, std::size_t at) {
    for (std::string_view prefix : {std::string_view("talix_node_"), std::string_view("sk-")})
        if (starts_with_folded(text, at, prefix)) return prefix.size();
    if (starts_with_folded(text, at, "bearer")) {
        auto end = at + 6;
        if (end < text.size() && is_space(text[end])) {
            while (end < text.size() && is_space(text[end])) ++end;
            return end - at;
        }
    }
    if (starts_with_folded(text, at, "token")) {
        auto end = at + 5;
        if (end < text.size() && (text[end] == '=' || text[end] == ':')) {
            ++end;
            while (end < text.size() && is_space(text[end])) ++end;
            return end - at;
        }
    }
    return 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

}  // namespace

std::string redact_kelda_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // A run of run characters known to be shorter than LONG_RUN ends here;
    // positions before it need no second look, which keeps the scan linear.
    std::size_t short_run_end = 0;
    while (at < text.size()) {
        if (const auto marker = marker_length(text, at); marker > 0) {
            auto end = at + marker;
            if (end < text.size() && is_marked_value_char(text[end])) {
                while (end < text.size() && is_marked_value_char(text[end])) ++end;
                out += REDACTED;
                at = end;
                continue;
            }
        }
        if (at >= short_run_end && is_run_char(text[at])) {
            auto end = at;
            while (end < text.size() && is_run_char(text[end])) ++end;
            if (end - at >= LONG_RUN) {
                out += REDACTED;
                at = end;
                continue;
            }
            short_run_end = end;
        }
        out += text[at];
        ++at;
    }
    return out;
}

std::string kelda_exit_text(const process::ExitStatus& status) {
    if (auto code = status.code()) return "exit status: " + std::to_string(*code);
    const int signal = status.signal().value_or(0);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    return text;
}

std::string kelda_child_failure(const KeldaChildOutput& output) {
    const auto joined = process::lossy_utf8(output.stderr_bytes) + "\n" + process::lossy_utf8(output.stdout_bytes);
    const auto lines = split_lines(joined);
    std::string summary;
    const auto first = lines.size() > FAILURE_LINES ? lines.size() - FAILURE_LINES : 0;
    for (auto i = first; i < lines.size(); ++i) {
        if (i > first) summary += " | ";
        summary += lines[i];
    }
    const auto redacted = redact_kelda_text(summary);
    return "KELDA tool failed (exit " + kelda_exit_text(output.status) + "): " +
           std::string(first_characters(redacted, FAILURE_CHARACTERS));
}

}  // namespace talix::kelda
