#include "ruvek/runtime_provider/bounded_process.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/unicode.h"
#include "common/redaction.h"
#include "host_process/host_process.h"
#include "process/command.h"
#include "ruvek/runtime_provider/private_dirs.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<process::ExitStatus> OwnedChild::stop() {
    if (m_stopped) return m_status;
    m_stopped = true;
    auto status = m_child.kill_group();
    if (status) m_status = *status;
    return m_status;
}

process::Command runtime_command(const fs::path& program, const std::optional<fs::path>& isolation_home,
                                 std::optional<std::uint16_t> probe_port, const std::optional<fs::path>& private_home) {
    const char* path_value = std::getenv("PATH");
    std::optional<std::string_view> search_path;
    if (path_value) search_path = std::string_view(path_value);
    process::Command command = host_process::host_command_with_path(program.string(), search_path);
    runtime_environment(command);
    if (isolation_home) {
        const std::string home = isolation_home->string();
        command.env("HOME", home);
        command.env("CODEX_HOME", home);
        command.env("CLAUDE_CONFIG_DIR", (*isolation_home / ".claude").string());
        command.env("XDG_CONFIG_HOME", home);
        command.env("XDG_DATA_HOME", home);
        command.env("XDG_CACHE_HOME", home);
        command.env("OPENAI_API_KEY", std::string(PLACEHOLDER_API_KEY));
        for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
            command.env(name, std::string(DEAD_PROXY));
        command.env("NO_PROXY", "127.0.0.1,localhost");
        command.env("no_proxy", "127.0.0.1,localhost");
        if (probe_port) {
            command.env("ANTHROPIC_API_KEY", std::string(PLACEHOLDER_API_KEY));
            command.env("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(*probe_port));
            command.env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        }
    }
    if (private_home) {
        const std::string home = private_home->string();
        for (const char* name : {"HOME", "CODEX_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            command.env(name, home);
        command.env("XDG_RUNTIME_DIR", (*private_home / "runtime").string());
    }
    return command;
}

std::string collect_bounded(UniqueFd fd, std::atomic<bool>& overflow) {
    std::string kept;
    char chunk[COLLECT_CHUNK];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (kept.size() + static_cast<std::size_t>(n) > RUN_OUTPUT_CAP) {
            overflow.exchange(true);
            break;
        }
        kept.append(chunk, static_cast<std::size_t>(n));
    }
    fd.reset();
    return kept;
}

namespace {

// Writes everything and closes the pipe so the tool sees the end of input.
bool write_all(UniqueFd fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    fd.reset();
    return true;
}

// What a worker thread left: its value, or that it ended by an exception.
template <class T>
struct WorkerOutcome {
    std::optional<T> value;
    bool abnormal = false;
};

// The last line a failed tool wrote to its error output, for its failure
// sentence (its standard output may carry the conversation, so it is never
// quoted): the last non-empty line, without control characters, at most 200
// bytes, with any credential in it replaced and its other words (the advice
// it gives) kept; none when there is no such line or it is not UTF-8.
std::optional<std::string> last_words(const std::optional<std::string>& err) {
    for (const std::optional<std::string>* stream : {&err}) {
        if (!*stream) continue;
        std::string_view text = **stream;
        while (!text.empty()) {
            const auto end = text.find_last_not_of(" \t\r\n");
            if (end == std::string_view::npos) break;
            text = text.substr(0, end + 1);
            const auto start = text.find_last_of('\n');
            std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
            std::string clean;
            for (const char c : line)
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c);
            if (clean.size() > 200) {
                std::size_t cut = 200;
                while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
                clean = clean.substr(0, cut) + "…";
            }
            if (!clean.empty() && unicode::is_valid_utf8(clean)) return redact_credentials_in_text(clean);
            if (start == std::string_view::npos) break;
            text = text.substr(0, start);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string run_failed_sentence(const process::ExitStatus& status, const std::optional<std::string>& err) {
    std::string sentence = std::string(RUN_FAILED) + " (the tool ended with " + status.describe();
    if (auto said = last_words(err)) sentence += "; its last error line: \"" + *said + "\"";
    return sentence + ")";
}

Result<std::string> bounded_process_inner(const BoundedRun& run) {
    if (run.input.size() > RUN_INPUT_LIMIT) return fail("Runtime request exceeds the input limit");
    if (run.guard) TRY(run.guard());

    process::Command command = runtime_command(run.program, run.isolation_home, run.probe_port, run.private_home);
    if (!run.isolation_home)
        for (std::string_view name : run.passed_variables)
            if (const char* value = std::getenv(std::string(name).c_str())) command.env(std::string(name), value);
    command.args(run.args);
    command.current_dir(run.working_dir.string());
    command.set_stdin(process::Stdio::pipe());
    command.set_stdout(process::Stdio::pipe());
    command.set_stderr(process::Stdio::pipe());
    auto spawned = command.spawn();
    if (!spawned) return fail(std::string(RUN_UNAVAILABLE));
    OwnedChild owned(std::move(*spawned));

    // Shared with the worker threads; held by pointer so a collector left to
    // finish on its own never outlives what it writes to.
    struct Shared {
        std::atomic<bool> overflow{false};
        WorkerOutcome<std::string> out;
        WorkerOutcome<std::string> err;
        WorkerOutcome<bool> in;
    };
    auto shared = std::make_shared<Shared>();
    std::atomic<bool>& overflow = shared->overflow;
    std::thread out_thread, err_thread, in_thread;
    // The threads are joined on every way out; stopping the group first is
    // what ends reads on pipes a grandchild still holds.
    auto join_all = [&] {
        owned.stop();
        if (in_thread.joinable()) in_thread.join();
        if (out_thread.joinable()) out_thread.join();
        if (err_thread.joinable()) err_thread.join();
    };

    UniqueFd out_fd = owned.child().take_stdout();
    if (!out_fd) return fail("Runtime output pipe unavailable");
    UniqueFd err_fd = owned.child().take_stderr();
    UniqueFd in_fd = owned.child().take_stdin();
    try {
        out_thread = std::thread([shared, fd = std::move(out_fd)]() mutable {
            try {
                shared->out.value = collect_bounded(std::move(fd), shared->overflow);
            } catch (...) {
                shared->out.abnormal = true;
            }
        });
        if (!err_fd) {
            join_all();
            return fail("Runtime error pipe unavailable");
        }
        err_thread = std::thread([shared, fd = std::move(err_fd)]() mutable {
            try {
                shared->err.value = collect_bounded(std::move(fd), shared->overflow);
            } catch (...) {
                shared->err.abnormal = true;
            }
        });
        if (!in_fd) {
            join_all();
            return fail("Runtime input pipe unavailable");
        }
        in_thread = std::thread([shared, input = run.input, fd = std::move(in_fd)]() mutable {
            try {
                shared->in.value = write_all(std::move(fd), input);
            } catch (...) {
                shared->in.abnormal = true;
            }
        });
    } catch (const std::system_error&) {
        // No thread could be made: a reader missing would leave the child
        // blocked on a full pipe, so the run ends here.
        join_all();
        return fail(std::string(RUN_THREAD_FAILED));
    }

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(run.time_limit);
    std::optional<std::string> loop_error;
    bool exited = false;
    for (;;) {
        if (run.guard) {
            if (auto checked = run.guard(); !checked) {
                loop_error = checked.error();
                break;
            }
        }
        if (overflow.load()) {
            loop_error = std::string(RUN_OUTPUT_EXCEEDED);
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            loop_error = std::string(RUN_TIMED_OUT);
            break;
        }
        // Sleeps on the exit descriptor, so an exit ends the wait at once;
        // the leader stays unreaped and its group id stays ours.
        auto done = owned.child().wait_until_exited(std::min(deadline, now + RUN_POLL_INTERVAL));
        if (!done) {
            loop_error = "Unable to observe runtime execution";
            break;
        }
        if (*done) {
            exited = true;
            break;
        }
    }

    const auto status = owned.stop();
    if (!loop_error && exited) {
        if (!status) loop_error = "Unable to observe runtime execution";
        else if (!status->success()) loop_error = std::string(RUN_FAILED);
    }
    const bool run_failed = loop_error && *loop_error == RUN_FAILED;
    if (in_thread.joinable()) in_thread.join();
    out_thread.join();
    if (shared->out.abnormal) {
        err_thread.detach();
        return fail("Runtime output reader failed");
    }
    err_thread.join();

    // A tool that ended in failure says what it last wrote, so the sentence
    // names what failed (a refused sign-in, an unreachable model, …).
    if (run_failed && status && run.explain_failure && shared->out.value)
        if (auto explained = run.explain_failure(*shared->out.value)) return fail(std::move(*explained));
    if (run_failed && status && !shared->err.abnormal) return fail(run_failed_sentence(*status, shared->err.value));
    if (loop_error) return fail(std::move(*loop_error));
    if (overflow.load()) return fail(std::string(RUN_OUTPUT_EXCEEDED));
    if (shared->in.abnormal) return fail("Runtime input writer failed");
    if (!shared->in.value.value_or(false)) return fail("Runtime input was not fully delivered");
    if (run.guard) TRY(run.guard());
    return std::move(*shared->out.value);
}

}  // namespace talix::ruvek::runtime_provider
