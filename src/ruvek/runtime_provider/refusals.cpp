#include "ruvek/runtime_provider/refusals.h"

#include <unistd.h>

#include <cerrno>

namespace talix::ruvek::runtime_provider {

namespace {
constexpr std::string_view PREFIX = "TALIX isolation probe refused ";
}

std::string_view runtime_label(std::string_view runtime_id) {
    return runtime_id == "codex" ? std::string_view("Codex") : std::string_view("Claude Code");
}

std::string isolation_refusal(std::string_view runtime_id) {
    std::string out = "TALIX couldn't confirm ";
    out += runtime_label(runtime_id);
    out += " runs isolated; use Provider sign-in for now";
    return out;
}

std::string_view failure_kind(std::string_view sentence) {
    return sentence.find("timed out") != std::string_view::npos ? std::string_view("timeout")
                                                                 : std::string_view("process or setup failure");
}

std::string refusal_line(std::string_view step, std::string_view tool) {
    std::string line(PREFIX);
    line += tool;
    line += ": ";
    line += step;
    line += '\n';
    return line;
}

std::string refusal_line_with_kind(std::string_view step, std::string_view sentence, std::string_view tool) {
    std::string line(PREFIX);
    line += tool;
    line += ": ";
    line += step;
    line += ": ";
    line += failure_kind(sentence);
    line += '\n';
    return line;
}

void print_refusal(std::string_view line) {
    // One write per line, so lines of concurrent checks do not interleave.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace talix::ruvek::runtime_provider
