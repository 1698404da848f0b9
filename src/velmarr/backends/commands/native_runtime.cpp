#include "velmarr/backends/commands/native_runtime.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "velmarr/backends/cli_runtime.h"
#include "velmarr/backends/commands/native_selection.h"
#include "velmarr/backends/output.h"
#include "velmarr/backends/prompt_pieces.h"
#include "velmarr/backends/stream_parser.h"
#include "velmarr/state/conversation.h"

namespace talix::velmarr {
namespace {

// The most a native turn reads of one output line, or of a Grok CLI or
// Dizido answer; a child that prints more fails the read.
constexpr std::size_t MAX_OUTPUT_BYTES = 16u * 1024u * 1024u;
constexpr std::size_t READ_CHUNK = 8192;
constexpr std::size_t CAUSE_LIMIT = 180;

std::string cut_scalars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t end = text.size();
    bool cut = false;
    unicode::for_each_scalar(text, [&](char32_t, std::size_t offset, std::size_t) {
        if (cut) return;
        if (count == limit) {
            end = offset;
            cut = true;
            return;
        }
        ++count;
    });
    if (!cut) return std::string(text);
    return std::string(text.substr(0, end)) + "\u2026";
}

// The first line of `text` holding a letter or digit once trimmed.
std::optional<std::string> first_cause_line(std::string_view text) {
    static const RE2 LETTER_OR_DIGIT(R"([\p{L}\p{N}])");
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = unicode::trim_whitespace(line);
        if (RE2::PartialMatch(line, LETTER_OR_DIGIT)) {
            while (!line.empty() && (line.back() == '.' || line.back() == ' ')) line.remove_suffix(1);
            return cut_scalars(line, CAUSE_LIMIT);
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string_view check_command_of(std::string_view runtime_id) {
    for (const RuntimeDiscoveryKind kind : DISCOVERY_KINDS)
        if (discovery_id(kind) == runtime_id) return native_verify_command(kind);
    return "claude auth status";
}

// Reads until end of stream, handing each line (without its line ending)
// to `line`. Fails on a read error, a line that is not UTF-8 or one longer
// than the cap.
Result<void> for_each_line(int fd, const std::function<void(std::string_view)>& line) {
    std::string pending;
    char buffer[READ_CHUNK];
    auto flush = [&](std::string_view text) -> Result<void> {
        if (!unicode::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
        line(text);
        return {};
    };
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (got == 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view text(pending.data() + start, nl - start);
            if (text.ends_with('\r')) text.remove_suffix(1);
            TRY(flush(text));
        }
        pending.erase(0, start);
        if (pending.size() > MAX_OUTPUT_BYTES) return fail("the runtime printed a line beyond 16 MiB");
    }
    if (!pending.empty()) {
        std::string_view text(pending);
        if (text.ends_with('\r')) text.remove_suffix(1);
        TRY(flush(text));
    }
    return {};
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buffer[READ_CHUNK];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > MAX_OUTPUT_BYTES) return fail("the runtime response exceeds 16 MiB");
    }
    if (!unicode::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
}

}  // namespace

Result<RuntimeDiscoveryKind> native_runtime_kind(std::string_view runtime_id) {
    for (const RuntimeDiscoveryKind kind : DISCOVERY_KINDS)
        if (discovery_id(kind) == runtime_id) return kind;
    return fail(fmt::format("{}Velmarr does not recognize the selected runtime. Choose Provider, Codex, Claude Code, "
                            "Grok CLI, or Dizido.",
                            NATIVE_RUNTIME_USER_ERROR));
}

Result<NativeRuntimeCommand> build_native_runtime_command(RuntimeDiscoveryKind kind,
                                                          const std::optional<std::string>& model_id,
                                                          std::string_view prompt,
                                                          const std::filesystem::path& working_folder,
                                                          std::string_view conversation_id, const RuntimeProbe& probe,
                                                          std::optional<LaunchMode> launch_mode) {
    // The job folder is named after the conversation: a name that is not
    // one path component would reach outside the runtime's folder.
    if (!is_single_path_component(conversation_id)) return fail("Velmarr conversation id cannot name a folder.");
    const std::string runtime(discovery_id(kind));
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode:
        case RuntimeDiscoveryKind::Codex: {
            const std::string model = TRY(selected_native_runtime_model(runtime, model_id));
            const RuntimeKind turn_kind = kind == RuntimeDiscoveryKind::Codex ? RuntimeKind::Codex : RuntimeKind::ClaudeCode;
            std::size_t doc_limit = 0;
            if (turn_kind == RuntimeKind::Codex) {
                const std::string pin = velmarr_identity_pin("Codex", cli_model(model));
                const auto identity = cli_runtime::codex_identity_for_surface(false, pin);
                auto written = cli_runtime::write_codex_identity_agents_md(working_folder, identity->first);
                if (!written) {
                    return fail(fmt::format("{}Could not write the TALIX identity file for Codex: {}",
                                            NATIVE_RUNTIME_USER_ERROR, written.error()));
                }
                doc_limit = identity->second;
            }
            const auto job_folder = TRY(jobs_dir_for_session(working_folder, conversation_id));
            auto command = TRY(build_turn_command(turn_kind, model, working_folder, conversation_id, job_folder,
                                                  launch_mode, turn_kind == RuntimeKind::Codex, doc_limit));
            return NativeRuntimeCommand{kind, std::move(command), true};
        }
        case RuntimeDiscoveryKind::GrokCli:
        case RuntimeDiscoveryKind::Dizido: {
            const auto program = resolve_discovery_binary(kind);
            if (!program) return fail(native_runtime_availability_error(kind, probe, true).value_or(
                                          fmt::format("{}{} is not installed or not on PATH.",
                                                      NATIVE_RUNTIME_USER_ERROR, display_name(kind))));
            process::Command command = host_process::host_command(*program);
            if (kind == RuntimeDiscoveryKind::GrokCli) {
                const std::string model = TRY(selected_native_runtime_model(runtime, model_id));
                command.args(grok_cli_launch_args(model, prompt));
            } else {
                command.args({std::string_view("-z"), prompt});
            }
            command.current_dir(working_folder.string());
            return NativeRuntimeCommand{kind, std::move(command), false};
        }
    }
    return fail("Unsupported Velmarr model route.");
}

NativeRuntimeOutput read_native_runtime_output(RuntimeDiscoveryKind kind, UniqueFd stdout_fd,
                                               std::string_view conversation_id,
                                               const std::filesystem::path& working_folder,
                                               const std::function<void(std::string_view)>& delta) {
    NativeRuntimeOutput out;
    if (kind == RuntimeDiscoveryKind::GrokCli || kind == RuntimeDiscoveryKind::Dizido) {
        auto whole = stdout_fd.get() >= 0 ? read_all(stdout_fd.get()) : Result<std::string>(std::string());
        if (!whole) {
            out.read_failed = true;
            out.read_error = fmt::format("Velmarr could not read the runtime response: {}", whole.error());
            return out;
        }
        out.answer = std::string(unicode::trim_whitespace(*whole));
        delta(out.answer);
        return out;
    }
    StreamParser parser(kind == RuntimeDiscoveryKind::Codex ? RuntimeKind::Codex : RuntimeKind::ClaudeCode,
                        std::string(conversation_id), working_folder.string());
    std::string emitted;
    if (stdout_fd.get() >= 0) {
        // A read error ends the output like its end; the exit decides.
        (void)for_each_line(stdout_fd.get(), [&](std::string_view line) {
            (void)parser.parse_line(line);
            const std::string piece = native_parser_delta(emitted, parser.captured_text().value_or(""));
            if (!piece.empty()) delta(piece);
        });
    }
    out.answer = parser.captured_text().value_or("");
    out.parser_error = parser.runtime_error().value_or("");
    return out;
}

std::string native_runtime_error_message(std::string_view runtime_id, std::string_view text) {
    if (text.size() > 25 && text.starts_with(NATIVE_RUNTIME_USER_ERROR))
        return std::string(unicode::trim_whitespace(text.substr(NATIVE_RUNTIME_USER_ERROR.size())));
    constexpr std::string_view PRESSURE = "resource_pressure:";
    if (text.size() >= 18 && text.starts_with(PRESSURE))
        return fmt::format("Queued for resources \u2014 {}", unicode::trim_whitespace(text.substr(PRESSURE.size())));
    const std::string label = native_runtime_label(runtime_id);
    const std::string lower = unicode::ascii_lower(text);
    auto any = [&](std::initializer_list<std::string_view> needles) {
        for (const auto needle : needles)
            if (contains(lower, needle)) return true;
        return false;
    };
    if (any({"account_authority_", "memory authorization denied"})) {
        return "Velmarr needs a valid Corvantis account session. Open Settings \u2192 Account to check the connection "
               "and sign in again. Your runtime sign-in is separate.";
    }
    if (any({"rate limit", "quota", "usage limit", "insufficient credit"})) {
        return fmt::format("{} has reached a usage or rate limit. Check that runtime's allowance in the model "
                           "selector, wait for its reset, or choose another connected runtime.",
                           label);
    }
    if (any({"not logged in", "not authenticated", "authentication", "invalid api key", "token expired"})) {
        return fmt::format("{} sign-in is missing or expired. Open Settings \u2192 Velmarr, reconnect this runtime, "
                           "then Recheck.",
                           label);
    }
    if (contains(lower, "model") && any({"not found", "not available", "not supported", "not listed", "explicit"})) {
        return fmt::format("The selected {} model is unavailable. Refresh the model catalog and choose a model "
                           "available to this runtime.",
                           label);
    }
    if (any({"no such file", "not on path", "not installed"})) {
        return fmt::format("TALIX could not find or launch {}. Open Settings \u2192 Velmarr to check installation and "
                           "runtime setup.",
                           label);
    }
    if (any({"unexpected argument", "unknown option"})) {
        return fmt::format("The installed {} CLI does not support this launch command. Update the runtime and TALIX "
                           "OS, then Recheck in Settings \u2192 Velmarr.",
                           label);
    }
    std::string_view outcome = "could not start or finish the task";
    std::string_view advice = "verify the runtime CLI and retry";
    if (contains(text, "empty response")) {
        outcome = "returned no result";
        advice = "retry once, then verify the runtime connection";
    } else if (contains(text, "exited before")) {
        outcome = "exited before returning a result";
        advice = "verify the runtime sign-in and retry";
    }
    return fmt::format("Velmarr's {} runtime {}. Run `{}`, {}.", label, outcome, check_command_of(runtime_id), advice);
}

std::string native_turn_failure_message(std::string_view runtime_id, std::string_view exit_status,
                                        std::string_view parser_error, std::string_view stderr_text) {
    const std::string joined = fmt::format("{} {}", parser_error, stderr_text);
    std::string sentence = native_runtime_error_message(runtime_id, joined);
    if (!contains(sentence, "could not start or finish")) return sentence;
    std::optional<std::string> cause = first_cause_line(parser_error);
    if (!cause) cause = first_cause_line(stderr_text);
    const std::string label = native_runtime_label(runtime_id);
    std::fputs(fmt::format("velmarr: {} native turn exited with {}; cause: {}\n", runtime_id, exit_status,
                           cause.value_or("<the runtime printed nothing>"))
                   .c_str(),
               stderr);
    if (!cause) {
        return fmt::format("Velmarr's {} runtime stopped ({}) and printed nothing. Retry or choose another runtime; "
                           "Corvantis account status is checked separately in Settings \u2192 Account.",
                           label, exit_status);
    }
    return fmt::format("Velmarr's {} runtime stopped ({}): {}. Retry or choose another runtime; Corvantis account "
                       "status is checked separately in Settings \u2192 Account.",
                       label, exit_status, *cause);
}

}  // namespace talix::velmarr
