#include "ruvek/local_engine/model_probe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <cstdio>

#include "base/unicode.h"
#include "process/command.h"
#include "process/helper_program.h"
#include "process/scope.h"

namespace talix::ruvek::local_engine {
namespace {

namespace fs = std::filesystem;
using ProbeClock = std::chrono::steady_clock;

constexpr std::string_view PROBE_PROGRAM_NAME = "talix-model-probe";
constexpr auto PROBE_GRACE = std::chrono::milliseconds(2000);
constexpr auto PROBE_EXIT_WAIT = std::chrono::seconds(5);
constexpr std::size_t MAX_PROBE_SENTENCE_BYTES = 600;
constexpr std::string_view CHECKER_MISSING =
    "The local model could not be checked: the program that checks model files is missing from this installation. "
    "Install TALIX OS again.";
constexpr std::string_view CHECKER_GARBLED =
    "The local model could not be checked: the program that checks model files gave an answer this program does "
    "not read.";
constexpr std::string_view CHECKER_STOPPED =
    "The local model could not be loaded: llama.cpp stopped while it read the file, which holds values it cannot "
    "use.";
constexpr std::string_view CHECKER_SLOW =
    "The local model could not be loaded: llama.cpp did not finish reading the file within 180 seconds.";
constexpr std::string_view CHECKER_TOO_TALKATIVE =
    "The local model could not be checked: the program that checks model files wrote more than it may.";

process::HelperProgram& probe_program_slot() {
    static auto* slot = new process::HelperProgram(PROBE_PROGRAM_NAME);  // read by threads that may outlive static destruction
    return *slot;
}

// A sentence the child may hand back: one of the engine's own, on one line.
bool is_engine_sentence(std::string_view text) {
    if (text.empty() || text.size() > MAX_PROBE_SENTENCE_BYTES || !unicode::is_valid_utf8(text)) return false;
    if (!text.starts_with("The local model")) return false;
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// The folder the engine would load its compute backends from, handed to the
// child, whose own place and resource folder differ from the program's.
std::optional<fs::path> backends_folder() {
    for (const auto& candidate : backend_directory_candidates())
        if (directory_has_backends(candidate)) return candidate;
    return std::nullopt;
}

}  // namespace

ProbeStop::ProbeStop() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ProbeStop::~ProbeStop() {
    if (m_wake >= 0) ::close(m_wake);
}

void ProbeStop::stop() {
    m_stopped.store(true);
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        // A counter already at its limit is readable all the same.
        (void)!::write(m_wake, &one, sizeof one);
    }
}

bool ProbeStop::stopped() const { return m_stopped.load(); }

void set_model_probe_program(fs::path program) { probe_program_slot().set(std::move(program)); }

std::optional<fs::path> model_probe_program() { return probe_program_slot().find(); }

std::string probe_progress_line(float fraction) {
    char text[48];
    std::snprintf(text, sizeof text, "progress %.4f\n", static_cast<double>(fraction));
    return text;
}

std::string probe_answer_line(const Result<ModelProbe>& answer) {
    if (!answer) {
        // The child's own errors are the engine's sentences; anything else
        // (it should not happen) is said as the load's failure.
        const std::string sentence = is_engine_sentence(answer.error())
                                         ? answer.error()
                                         : std::string("The local model could not be loaded: llama.cpp could not "
                                                       "read the file as a model");
        return "error " + sentence + "\n";
    }
    return "ok " + std::to_string(answer->trained_context) + " " + (answer->has_chat_template ? "1" : "0") + "\n";
}

ProbeReading read_probe_lines(std::string_view text, const LoadProgress& progress) {
    ProbeReading out;
    while (!out.answer) {
        const auto end = text.find('\n', out.consumed);
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(out.consumed, end - out.consumed);
        out.consumed = end + 1;
        if (line.starts_with("progress ")) {
            // strtod would take the locale's decimal point; from_chars does not.
            float fraction = 0;
            if (!parse_number(line.substr(9), fraction) || !(fraction >= 0.0f && fraction <= 1.0f)) {
                out.answer = fail(std::string(CHECKER_GARBLED));
                break;
            }
            if (progress) progress(fraction);
        } else if (line.starts_with("error ")) {
            const auto sentence = line.substr(6);
            out.answer = is_engine_sentence(sentence) ? fail(std::string(sentence)) : fail(std::string(CHECKER_GARBLED));
        } else if (line.starts_with("ok ")) {
            const auto rest = line.substr(3);
            const auto space = rest.find(' ');
            ModelProbe probe;
            if (space == std::string_view::npos || !parse_number(rest.substr(0, space), probe.trained_context) ||
                (rest.substr(space + 1) != "0" && rest.substr(space + 1) != "1")) {
                out.answer = fail(std::string(CHECKER_GARBLED));
                break;
            }
            probe.has_chat_template = rest.substr(space + 1) == "1";
            out.answer = probe;
        } else {
            out.answer = fail(std::string(CHECKER_GARBLED));
        }
    }
    return out;
}

Result<ModelProbe> probe_model_file(const fs::path& path, const LoadProgress& progress) {
    const ProbeStop never;
    return probe_model_file(path, progress, never);
}

Result<ModelProbe> probe_model_file(const fs::path& path, const LoadProgress& progress, const ProbeStop& stop_asked) {
    if (stop_asked.stopped()) return fail(std::string(PROBE_STOPPED));
    const auto program = model_probe_program();
    if (!program) return fail(std::string(CHECKER_MISSING));
    process::Command command(program->string());
    // A file's path, never a secret: the child reads the file itself.
    command.arg(path.string());
    // ggml would otherwise look for a debugger to print where it stopped.
    command.env("GGML_NO_BACKTRACE", "1");
    if (const auto folder = backends_folder()) command.env(BACKENDS_DIR_VARIABLE, folder->string());
    command.set_stdin(process::Stdio::null());
    command.set_stdout(process::Stdio::pipe());
    command.set_stderr(process::Stdio::null());
    const auto scoped = TRY(process::in_scope(command, PROBE_GRACE));
    auto child = scoped.command.spawn();
    if (!child) return fail("The local model could not be checked: " + child.error());
    const auto stop = [&] {
        if (scoped.scoped)
            (void)process::stop_scope(*child, process::scope_stop_wait(PROBE_GRACE));
        else
            (void)child->terminate_group(PROBE_GRACE);
    };

    const auto out = child->take_stdout();
    const auto deadline = ProbeClock::now() + PROBE_LIMIT;
    std::string pending;
    std::size_t total = 0;
    std::optional<Result<ModelProbe>> answer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now());
        if (left.count() <= 0) {
            stop();
            return fail(std::string(CHECKER_SLOW));
        }
        // Without its wake a stop is still seen within the poll's second.
        pollfd watch[2] = {{out.get(), POLLIN, 0}, {stop_asked.wake_fd(), POLLIN, 0}};
        const int ready = ::poll(watch, stop_asked.wake_fd() >= 0 ? 2 : 1,
                                 static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            stop();
            return fail("The local model could not be checked: " + process::os_error_text(errno));
        }
        if (stop_asked.stopped()) {
            stop();
            return fail(std::string(PROBE_STOPPED));
        }
        if (ready <= 0 || !(watch[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const auto got = ::read(out.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            stop();
            return fail("The local model could not be checked: " + process::os_error_text(errno));
        }
        if (got == 0) break;  // the child closed its output: it ended, or is ending
        total += static_cast<std::size_t>(got);
        if (total > MAX_PROBE_OUTPUT_BYTES) {
            stop();
            return fail(std::string(CHECKER_TOO_TALKATIVE));
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        const auto reading = read_probe_lines(pending, progress);
        pending.erase(0, reading.consumed);
        if (reading.answer) {
            answer = reading.answer;
            break;
        }
    }
    // The answer is the last line: a child that lingers after it (or after
    // closing its output without one) is given a few seconds, then stopped.
    auto ended = child->wait_for(std::min(deadline, ProbeClock::now() + PROBE_EXIT_WAIT));
    if (!ended || !*ended) stop();
    if (answer) return std::move(*answer);
    return fail(std::string(CHECKER_STOPPED));
}

}  // namespace talix::ruvek::local_engine
