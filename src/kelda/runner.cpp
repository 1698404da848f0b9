#include "kelda/runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host_process/host_process.h"

namespace talix::kelda {
namespace {

// What the reader threads hand to the runner: stream number and bytes.
struct ReaderChannel {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;
};

void read_stream_to_channel(UniqueFd fd, int stream, std::shared_ptr<ReaderChannel> channel) {
    std::string kept;
    std::array<char, READ_PIECE> piece{};
    for (;;) {
        const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const auto room = CAPTURE_CAP - kept.size();
        kept.append(piece.data(), std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
    fd.reset();
    std::lock_guard lock(channel->mutex);
    channel->messages.emplace_back(stream, std::move(kept));
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

process::Command python_for(const std::filesystem::path& tool) {
    const auto path = env_value("PATH");
    auto command = host_process::host_command_with_path(
        "python3", path ? std::optional<std::string_view>(*path) : std::nullopt);
    command.arg(tool.string());
    command.env("PYTHONDONTWRITEBYTECODE", "1");
    return command;
}

}  // namespace

std::stop_token& kelda_stop() {
    thread_local std::stop_token stop;
    return stop;
}

std::optional<Clock::time_point>& kelda_deadline() {
    thread_local std::optional<Clock::time_point> deadline;
    return deadline;
}

bool is_trusted_tool_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<std::filesystem::path> kelda_cli_path(const std::optional<std::filesystem::path>& resource_dir) {
    if (resource_dir) {
        auto packaged = *resource_dir / TOOL_RELATIVE_PATH;
        if (is_trusted_tool_file(packaged)) return packaged;
    }
#ifdef TALIX_KELDA_SOURCE_DIR
    // A packaged run never falls back to a build machine's path.
    if (std::getenv("APPDIR") == nullptr && std::getenv("APPIMAGE") == nullptr) {
        auto source = std::filesystem::path(TALIX_KELDA_SOURCE_DIR) / ".." / TOOL_RELATIVE_PATH;
        if (is_trusted_tool_file(source)) return source.lexically_normal();
    }
#endif
    return fail(std::string(TOOL_MISSING));
}

process::Command kelda_check_command(const std::filesystem::path& tool, const std::filesystem::path& config_path,
                                     std::string_view agent_id) {
    auto command = python_for(tool);
    command.args({"check", "--expected-agent-id", agent_id});
    command.env("TALIX_BRAIN_CONFIG", config_path.string());
    command.env_remove("TALIX_BRAIN_KEY");
    command.env_remove("TALIX_BRAIN_URL");
    return command;
}

process::Command kelda_init_command(const std::filesystem::path& tool, const std::filesystem::path& home,
                                    const std::filesystem::path& config_path, std::string_view runtime_id,
                                    std::optional<std::string_view> key) {
    auto command = python_for(tool);
    command.args({"init", "--local", "--only", runtime_id, "--no-prompt"});
    command.env("HOME", home.string());
    command.env("TALIX_BRAIN_CONFIG", config_path.string());
    command.env_remove("TALIX_BRAIN_URL");
    if (key)
        command.env("TALIX_BRAIN_KEY", std::string(*key));
    else
        command.env_remove("TALIX_BRAIN_KEY");
    return command;
}

process::Command kelda_detect_command(const std::filesystem::path& tool, const std::filesystem::path& home) {
    auto command = python_for(tool);
    command.args({"detect", "--json"});
    command.env("HOME", home.string());
    return command;
}

Result<KeldaChildOutput> run_kelda_child(process::Command command, int limit_seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(limit_seconds);
    if (const auto& shared = kelda_deadline(); shared && *shared < deadline) deadline = *shared;
    if (Clock::now() >= deadline) return fail(std::string(DEADLINE_EXPIRED));
    const std::stop_token stop = kelda_stop();
    if (stop.stop_requested()) return fail(std::string(STOPPED_FOR_EXIT));

    command.set_stdout(process::Stdio::pipe());
    command.set_stderr(process::Stdio::pipe());
    auto spawned = command.spawn();
    if (!spawned) return fail("Could not start KELDA tool: " + spawned.error());
    auto child = std::move(*spawned);

    auto channel = std::make_shared<ReaderChannel>();
    // The readers own their pipe ends and are not joined: a descendant that
    // keeps a pipe open past the deadline must not hold the runner.
    try {
        std::thread(read_stream_to_channel, child.take_stdout(), 0, channel).detach();
        std::thread(read_stream_to_channel, child.take_stderr(), 1, channel).detach();
    } catch (const std::system_error& error) {
        // Without its readers the child could block on a full pipe: stop it.
        (void)child.kill_group();
        return fail(std::string("Could not start KELDA tool: ") + error.what());
    }

    std::array<std::optional<std::string>, 2> slots;
    std::optional<process::ExitStatus> status;
    for (;;) {
        {
            std::lock_guard lock(channel->mutex);
            for (auto& [stream, bytes] : channel->messages) slots[static_cast<std::size_t>(stream)] = std::move(bytes);
            channel->messages.clear();
        }
        if (!status) {
            auto waited = child.try_wait();
            if (!waited) {
                (void)child.kill_group();
                return fail(waited.error());
            }
            status = *waited;
        }
        if (status && slots[0] && slots[1])
            return KeldaChildOutput{*status, std::move(*slots[0]), std::move(*slots[1])};
        if (Clock::now() >= deadline) {
            (void)child.signal_group(SIGKILL);
            (void)child.kill_group();
            return fail("KELDA tool timed out after " + std::to_string(limit_seconds) + " seconds");
        }
        if (stop.stop_requested()) {
            (void)child.kill_group();
            return fail(std::string(STOPPED_FOR_EXIT));
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

KeldaCheck kelda_check(const std::filesystem::path& tool, const std::filesystem::path& config_path,
                       std::string_view agent_id) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(config_path, ec)) return {KeldaCheck::Outcome::Unconfigured, {}};
    auto run = run_kelda_child(kelda_check_command(tool, config_path, agent_id), CHECK_LIMIT_SECONDS);
    if (!run) return {KeldaCheck::Outcome::Failed, run.error()};
    const auto code = run->status.code();
    if (code == 0) return {KeldaCheck::Outcome::Verified, {}};
    if (code == 4) return {KeldaCheck::Outcome::Rejected, {}};
    if (code == 5) return {KeldaCheck::Outcome::Unconfigured, {}};
    return {KeldaCheck::Outcome::Failed, kelda_child_failure(*run)};
}

Result<KeldaChildOutput> run_kelda_init(const std::filesystem::path& tool, const std::filesystem::path& home,
                                        const std::filesystem::path& config_path, std::string_view runtime_id,
                                        std::optional<std::string_view> key) {
    return run_kelda_child(kelda_init_command(tool, home, config_path, runtime_id, key), INIT_LIMIT_SECONDS);
}

}  // namespace talix::kelda
