// How a seat's tool runs: on a thread Teams owns (a seat has no time limit,
// so it must not hold a thread of the shared blocking pool), as a child
// process group whose standard input is the given text (the seat prompt of
// the tools that read it there) or nothing. Its standard output is kept up to
// one byte past the snapshot limit and its UTF-8 checked as it streams; its
// standard error is only searched for "auth" as it streams, so a runaway
// tool costs bounded memory. Once the group's leader exits (whether or not
// its output is still open), its group is stopped the polite way (SIGTERM,
// up to a grace for what is left in it, SIGKILL), the leader reaped, and
// the pipes read to their end, so a grandchild, holding the output or not,
// neither outlives the seat nor keeps it busy.
//
// The tool does not run as the group's leader itself: the scope program
// (process/scope.h) leads the group and starts it, so that what the tool's
// own commands move out of the group (`nohup`, `setsid`, a double fork)
// stays below the scope and is stopped the same polite way when the tool
// ends or the seat is stopped; a stop waits for the scope to finish before
// the group's SIGKILL.
//
// At exit every running seat's group is stopped the same way and the exit
// waits for the seat threads no longer than a bound; an attempt left
// unfinished is closed as interrupted by the next read. The registry's
// mutex is a leaf lock (nothing is taken while it is held). Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "process/child.h"
#include "process/command.h"

namespace talix::teams {

// The snapshot limit and one byte more: enough to tell an oversized output.
inline constexpr std::size_t SEAT_STDOUT_KEEP = 262'145;

struct SeatOutput {
    process::ExitStatus status = process::ExitStatus::exited(0);
    std::string stdout_bytes;           // the first SEAT_STDOUT_KEEP bytes
    bool stdout_valid_utf8 = true;      // of the whole stream
    bool stderr_mentions_auth = false;  // "auth" in any ASCII case
};

// Streaming checks, exposed for their tests.
class Utf8StreamCheck {
public:
    void feed(std::string_view bytes);
    bool valid() const { return m_ok && m_need == 0; }

private:
    int m_need = 0;
    unsigned char m_low = 0x80;
    unsigned char m_high = 0xBF;
    bool m_ok = true;
};

class AuthWordSearch {
public:
    void feed(std::string_view bytes);
    bool found() const { return m_found; }

private:
    std::string m_tail;
    bool m_found = false;
};

// Called once the tool has started, with its pid; an error stops the tool
// at once and becomes the run's.
using SeatStarted = std::function<Result<void>(pid_t pid)>;

// Runs `command` (its standard streams replaced) to its end, writing
// `standard_input` (when given) to its standard input alongside reading its
// output, then closing it; without it the child reads /dev/null. A tool that
// exits or closes its input early just loses the rest. Fails only when it
// cannot be started, with the operating system's text, or when `started`
// fails.
[[nodiscard]] Result<SeatOutput> run_seat_process(process::Command command,
                                                  std::chrono::milliseconds grace = std::chrono::milliseconds(2000),
                                                  const SeatStarted& started = {});
[[nodiscard]] Result<SeatOutput> run_seat_process(process::Command command,
                                                  std::optional<std::string> standard_input,
                                                  std::chrono::milliseconds grace = std::chrono::milliseconds(2000),
                                                  const SeatStarted& started = {});

// Starts `body` on a new seat thread ("teams-seat"); never joined.
void start_seat_thread(std::function<void()> body);
// The seat threads still running.
[[nodiscard]] std::size_t running_seat_threads();
// Signals every running seat's group and waits for the seat threads: their
// scopes get their whole stop wait (within `bound`) before the groups'
// SIGKILL, then the threads a third of `bound` more; later seats are stopped
// as soon as they start. Then waits for the
// stopping of the tools an earlier run left (seat_leftovers.h). Safe to
// call twice.
void stop_seats_for_exit(std::chrono::milliseconds bound = std::chrono::milliseconds(4000));

}  // namespace talix::teams
