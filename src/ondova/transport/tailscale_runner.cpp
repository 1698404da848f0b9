#include "ondova/transport/tailscale_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "host_process/host_process.h"
#include "process/command.h"

namespace talix::ondova::transport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t CHUNK = 64 * 1024;

Result<void> set_nonblocking(const UniqueFd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(process::os_error_text(errno));
    return {};
}

int milliseconds_until(Clock::time_point when) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
}

struct Stream {
    UniqueFd fd;
    std::string bytes;
};

// Reads what is there. An errno value on a read error; the pipe is closed
// at end of file.
int read_available(Stream& stream, char* chunk) {
    for (;;) {
        const ssize_t n = ::read(stream.fd.get(), chunk, CHUNK);
        if (n > 0) {
            stream.bytes.append(chunk, static_cast<std::size_t>(n));
            return 0;
        }
        if (n == 0) {
            stream.fd.reset();
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        return errno;
    }
}

}  // namespace

std::vector<std::string> tailscale_status_arguments() { return {"status", "--json"}; }

std::vector<std::string> tailscale_serve_status_arguments() { return {"serve", "status", "--json"}; }

std::vector<std::string> tailscale_serve_setup_arguments(std::uint16_t listener_port) {
    return {"serve", "--bg", "--yes", std::to_string(listener_port)};
}

int reported_exit_code(const process::ExitStatus& status) { return status.code().value_or(-1); }

Result<TailscaleOutput> run_tailscale_command(const std::vector<std::string>& arguments,
                                              const TailscaleRunLimits& limits) {
    const char* path = std::getenv("PATH");
    process::Command command = host_process::host_command_with_path(
        "tailscale", path ? std::optional<std::string_view>(path) : std::nullopt);
    command.args(arguments);
    command.set_stdout(process::Stdio::pipe()).set_stderr(process::Stdio::pipe());

    process::Child child = TRY(command.spawn());
    // The deadline counts from the start, whatever happens below.
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    std::array<Stream, 2> streams{Stream{child.take_stdout(), {}}, Stream{child.take_stderr(), {}}};
    if (!streams[0].fd) return fail("Tailscale stdout was unavailable");
    if (!streams[1].fd) return fail("Tailscale stderr was unavailable");
    for (Stream& stream : streams) TRY(set_nonblocking(stream.fd));

    // Both pipes are read until both end (the program and whatever it left
    // holding them are done), the cap is passed, or the deadline comes. A
    // Child that goes out of scope unreaped kills its group, so every early
    // return below leaves no process behind.
    std::array<char, CHUNK> chunk{};
    bool oversized = false;
    while (streams[0].fd || streams[1].fd) {
        const int wait = milliseconds_until(deadline);
        if (wait == 0) {
            (void)child.kill_group();
            return fail(std::string(TAILSCALE_DEADLINE_ERROR));
        }
        std::array<pollfd, 2> polled{};
        nfds_t count = 0;
        std::array<Stream*, 2> owner{};
        for (Stream& stream : streams) {
            if (!stream.fd) continue;
            polled[count] = pollfd{stream.fd.get(), POLLIN, 0};
            owner[count++] = &stream;
        }
        const int ready = ::poll(polled.data(), count, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(process::os_error_text(errno));
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (polled[i].revents == 0) continue;
            if (const int error = read_available(*owner[i], chunk.data()); error != 0) {
                return fail(process::os_error_text(error));
            }
            if (owner[i]->bytes.size() > limits.output_cap) oversized = true;
        }
        if (oversized) break;
    }

    TailscaleOutput output;
    if (oversized) {
        output.status = TRY(child.kill_group());
        output.oversized = true;
        return output;
    }
    auto status = child.wait_for(deadline);
    if (!status) return fail(std::move(status).error());
    if (!*status) {
        (void)child.kill_group();
        return fail(std::string(TAILSCALE_DEADLINE_ERROR));
    }
    output.status = **status;
    output.stdout_bytes = std::move(streams[0].bytes);
    output.stderr_bytes = std::move(streams[1].bytes);
    return output;
}

}  // namespace talix::ondova::transport
