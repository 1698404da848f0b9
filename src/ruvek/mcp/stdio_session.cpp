#include "ruvek/mcp/stdio_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "host_process/host_process.h"
#include "process/child.h"
#include "process/command.h"
#include "process/lossy_utf8.h"
#include "ruvek/mcp/jsonrpc.h"
#include "ruvek/provider/redact.h"

namespace talix::ruvek::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// Lines waiting for the session's thread; past this the stdout reader stops
// reading until lines are taken, so a chatty server meets back-pressure
// instead of growing our memory.
constexpr std::size_t QUEUE_CAP = 4 * MCP_MESSAGE_CAP;
// What a queued line costs beyond its bytes (the string and its slot in the
// queue), charged against QUEUE_CAP so that a flood of short lines meets the
// same bound as a few long ones.
constexpr std::size_t LINE_OVERHEAD = 64;
constexpr std::size_t STDOUT_READ = 8192;
constexpr std::size_t STDERR_CHUNK = 2048;
constexpr std::size_t ENV_NAME_MAX = 128;
constexpr std::string_view NO_DETAIL = "no safe stderr detail";
constexpr std::string_view CAPTURE_POISONED = "MCP stderr capture is unavailable";

constexpr std::string_view INHERITED_NAMES[] = {"PATH", "Path", "PATHEXT", "SystemRoot", "WINDIR",
                                                "COMSPEC", "TEMP", "TMP", "LANG", "LC_ALL"};

struct LineQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    // The reader has ended: no more lines will come.
    bool closed = false;
    LineSplitter::Stop stop = LineSplitter::Stop::none;
    // The session is going: the reader must not wait for room.
    bool receiver_gone = false;
};

using StderrCapture = Poisonable<std::string>;

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Waits until `fd` (or the wake pipe) is readable; false when the session
// is stopping or the wait failed.
bool wait_readable(int fd, int wake) {
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int rc = ::poll(entries, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (entries[1].revents != 0) return false;
        return true;
    }
}

std::size_t queued_cost(const std::string& line) { return line.size() + LINE_OVERHEAD; }

// Hands lines to the session, waiting for room; false once the session has
// gone. Blank lines carry no message and are dropped here.
bool deliver(LineQueue& queue, std::vector<std::string>& lines) {
    std::unique_lock lock(queue.mutex);
    for (std::string& line : lines) {
        if (unicode::trim_whitespace(line).empty()) continue;
        const std::size_t cost = queued_cost(line);
        queue.changed.wait(lock, [&] {
            return queue.receiver_gone || queue.bytes == 0 || queue.bytes + cost <= QUEUE_CAP;
        });
        if (queue.receiver_gone) return false;
        queue.bytes += cost;
        queue.lines.push_back(std::move(line));
        queue.changed.notify_all();
    }
    lines.clear();
    return true;
}

void read_stdout(UniqueFd out, int wake, std::shared_ptr<LineQueue> queue) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    std::string buffer(STDOUT_READ, '\0');
    for (;;) {
        if (!wait_readable(out.get(), wake)) break;
        const ssize_t count = ::read(out.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) splitter.finish(lines);
            deliver(*queue, lines);
            break;
        }
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)), lines);
        if (!deliver(*queue, lines) || splitter.stopped() != LineSplitter::Stop::none) break;
    }
    out.reset();
    std::lock_guard lock(queue->mutex);
    queue->closed = true;
    queue->stop = splitter.stopped();
    queue->changed.notify_all();
}

void read_stderr(UniqueFd err, int wake, std::shared_ptr<StderrCapture> capture, std::promise<void> finished) {
    struct Finish {
        std::promise<void>& promise;
        ~Finish() { promise.set_value(); }
    } finish{finished};
    char chunk[STDERR_CHUNK];
    for (;;) {
        if (!wait_readable(err.get(), wake)) break;
        const ssize_t count = ::read(err.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        auto held = capture->lock(CAPTURE_POISONED);
        if (!held) continue;
        const std::size_t room = MCP_STDERR_CAP - std::min(MCP_STDERR_CAP, (*held)->size());
        (*held)->append(chunk, std::min(room, static_cast<std::size_t>(count)));
    }
}

Result<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A server that stops reading its input cannot hold us past the
            // reply deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return fail("Unable to write to MCP server: " + process::os_error_text(ETIMEDOUT));
            pollfd entry{fd, POLLOUT, 0};
            const int rc = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
            if (rc < 0 && errno != EINTR) return fail("Unable to write to MCP server: " + process::os_error_text(errno));
            continue;
        }
        return fail("Unable to write to MCP server: " + process::os_error_text(written < 0 ? errno : EIO));
    }
    return {};
}

}  // namespace

bool valid_mcp_env_name(std::string_view name) {
    if (name.empty() || name.size() > ENV_NAME_MAX) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

struct StdioMcpSession::State {
    std::optional<process::Child> child;
    UniqueFd input;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::shared_ptr<LineQueue> queue = std::make_shared<LineQueue>();
    std::shared_ptr<StderrCapture> capture = std::make_shared<StderrCapture>();
    // Ready once the stderr reader has seen the end of its input.
    std::shared_future<void> stderr_finished;
    std::jthread stdout_reader;
    std::jthread stderr_reader;
    std::uint64_t next_id = 1;
    // The leader was reaped after its group was killed; its id may now be
    // reused, so it is never signalled again.
    bool reaped = false;

    ~State() { stop(); }

    void stop() {
        input.reset();
        if (child && !reaped) {
            const auto deadline = Clock::now() + MCP_STOP_GRACE;
            (void)child->wait_until_exited(deadline);
            // Also when the leader has gone: whatever it started in its group
            // (a launcher's real server) goes with it.
            (void)child->kill_group();
            child.reset();
        }
        {
            std::lock_guard lock(queue->mutex);
            queue->receiver_gone = true;
            queue->changed.notify_all();
        }
        // Wakes both readers even when a stray process still holds the pipes.
        wake_write.reset();
        if (stdout_reader.joinable()) stdout_reader.join();
        if (stderr_reader.joinable()) stderr_reader.join();
    }
};

StdioMcpSession::StdioMcpSession(std::unique_ptr<State> state) : m_state(std::move(state)) {}
StdioMcpSession::StdioMcpSession(StdioMcpSession&&) noexcept = default;
StdioMcpSession& StdioMcpSession::operator=(StdioMcpSession&&) noexcept = default;
StdioMcpSession::~StdioMcpSession() = default;

Result<StdioMcpSession> StdioMcpSession::spawn(const types::RuvekMcpServer& server, McpEnvironment env) {
    const std::string program(server.command ? unicode::trim_whitespace(*server.command) : std::string_view());
    if (program.empty()) return fail("stdio MCP server requires a command");
    const bool packaged = host_process::is_bundled_program(program);

    std::optional<std::string> search_path;
    if (const auto entry = env.find("PATH"); entry != env.end())
        search_path = host_process::host_environment_value("PATH", entry->second);
    if (!search_path) {
        if (const auto own = process_env("PATH")) search_path = host_process::host_environment_value("PATH", *own);
    }

    for (const auto& [name, value] : env) {
        if (!valid_mcp_env_name(name))
            return fail("MCP environment names may use only letters, numbers, and underscores");
    }

    process::Command command = host_process::host_command_with_path(
        program, search_path ? std::optional<std::string_view>(*search_path) : std::nullopt);
    command.args(server.args);
    command.set_stdin(process::Stdio::pipe());
    command.set_stdout(process::Stdio::pipe());
    command.set_stderr(process::Stdio::pipe());
    if (!packaged) {
        command.env_clear();
        for (const std::string_view name : INHERITED_NAMES) {
            const auto value = process_env(std::string(name).c_str());
            if (!value) continue;
            if (auto host = host_process::host_environment_value(name, *value))
                command.env(std::string(name), std::move(*host));
        }
    }
    for (auto& [name, value] : env) {
        if (packaged) {
            command.env(name, value);
        } else if (auto host = host_process::host_environment_value(name, value)) {
            command.env(name, std::move(*host));
        }
    }
    env.clear();

    auto child = command.spawn();
    if (!child) return fail("MCP server failed to start: " + child.error());
    auto state = std::make_unique<State>();
    state->input = child->take_stdin();
    UniqueFd out = child->take_stdout();
    UniqueFd err = child->take_stderr();
    state->child.emplace(std::move(*child));
    if (!state->input) return fail("MCP server stdin is unavailable");
    if (!out) return fail("MCP server stdout is unavailable");
    if (!err) return fail("MCP server stderr is unavailable");
    const int flags = ::fcntl(state->input.get(), F_GETFL);
    if (flags < 0 || ::fcntl(state->input.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail("MCP server stdin is unavailable");

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail("MCP server failed to start: " + process::os_error_text(errno));
    state->wake_read.reset(wake[0]);
    state->wake_write.reset(wake[1]);
    try {
        state->stdout_reader = start_named_thread(
            "ruvek-mcp-stdout", [out = std::move(out), wake = state->wake_read.get(), queue = state->queue]() mutable {
                read_stdout(std::move(out), wake, std::move(queue));
            });
        std::promise<void> finished;
        state->stderr_finished = finished.get_future().share();
        state->stderr_reader = start_named_thread(
            "ruvek-mcp-stderr", [err = std::move(err), wake = state->wake_read.get(), capture = state->capture,
                                 finished = std::move(finished)]() mutable {
                read_stderr(std::move(err), wake, std::move(capture), std::move(finished));
            });
    } catch (const std::system_error& error) {
        // The state's stop ends the child and any reader already running.
        return fail(std::string("MCP server failed to start: ") + error.what());
    }
    return StdioMcpSession(std::move(state));
}

Result<void> StdioMcpSession::write_message(const json::Value& message) {
    auto text = json::write_compact(message);
    if (!text) return fail("Unable to encode MCP request: " + text.error());
    if (text->size() > MCP_MESSAGE_CAP) return fail("MCP request exceeds the 512 KiB safety cap");
    if (!m_state->input) return fail("MCP server input is closed");
    text->push_back('\n');
    return write_all(m_state->input.get(), *text, Clock::now() + MCP_REPLY_TIMEOUT);
}

std::string StdioMcpSession::safe_stderr() const {
    std::string decoded;
    {
        auto held = m_state->capture->lock(CAPTURE_POISONED);
        if (!held) return std::string(NO_DETAIL);
        decoded = process::lossy_utf8(**held);
    }
    std::string redacted = provider::redact_sensitive(unicode::trim_whitespace(decoded));
    if (redacted.empty()) return std::string(NO_DETAIL);
    return redacted;
}

Result<json::Value> StdioMcpSession::request(std::string_view method, json::Value params) {
    const std::uint64_t id = m_state->next_id++;
    TRY(write_message(jsonrpc_request(id, method, std::move(params))));
    const auto deadline = Clock::now() + MCP_REPLY_TIMEOUT;
    LineQueue& queue = *m_state->queue;
    for (;;) {
        if (Clock::now() >= deadline) {
            auto exited = m_state->child->wait_until_exited(Clock::now());
            if (exited && *exited) {
                // Leftovers of the group go while its id is still ours.
                (void)m_state->child->signal_group(SIGKILL);
                auto status = m_state->child->wait();
                m_state->reaped = status.has_value();
                if (status)
                    return fail(fmt::format("MCP server crashed before replying ({}): {}", status->describe(),
                                            safe_stderr()));
            }
            return fail(fmt::format("MCP server timed out while handling {}", method));
        }
        std::string line;
        {
            std::unique_lock lock(queue.mutex);
            const bool ready =
                queue.changed.wait_until(lock, deadline, [&] { return !queue.lines.empty() || queue.closed; });
            // Back to the deadline check, which tells an exited server from
            // a silent one.
            if (!ready) continue;
            if (queue.lines.empty()) {
                const auto stop = queue.stop;
                lock.unlock();
                if (stop == LineSplitter::Stop::line_too_long)
                    return fail("MCP server output line exceeds the 512 KiB safety cap");
                // A server whose output closed is usually exiting: let its
                // last words on standard error arrive, within the stop grace.
                if (m_state->stderr_finished.valid()) m_state->stderr_finished.wait_for(MCP_STOP_GRACE);
                return fail("MCP server closed its output unexpectedly: " + safe_stderr());
            }
            line = std::move(queue.lines.front());
            queue.lines.pop_front();
            queue.bytes -= queued_cost(line);
            queue.changed.notify_all();
        }
        if (unicode::trim_whitespace(line).empty()) continue;
        auto message = parse_message(line);
        if (!message) return fail("MCP server returned malformed JSON-RPC output");
        if (reply_id_matches(*message, id)) return jsonrpc_result(*message);
    }
}

}  // namespace talix::ruvek::mcp
