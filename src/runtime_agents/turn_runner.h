// One claimed phone turn carried to its end on its own thread: the last
// checks, the coding-agent tool started as a supervised process group with
// the prompt on standard input, its output mapped into stored phone events
// as it arrives, and the outcome handed back to the scheduler, which stores
// it. Also the bounded line reader the runner's output readers use.
//
// Threads: run_turn runs on a "talix-runtime-agent-turn" thread and starts
// four helpers per turn (prompt writer, standard-error reader, watchdog,
// "talix-runtime-agent-stdout"); all store writes of a turn happen on the
// turn thread, in order. The readers' line functions are pure over their
// reader and may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime_agents/store.h"

namespace talix::runtime_agents {
class RuntimeAgentsEnv;
}

namespace talix::runtime_agents::runner {

inline constexpr std::size_t STDERR_LINE_LIMIT = 8192;
// A standard-output line carries one JSON event of the tool; one longer than
// this is dropped whole rather than held in memory.
inline constexpr std::size_t STDOUT_LINE_LIMIT = std::size_t{32} * 1024 * 1024;
inline constexpr std::string_view RAW_MESSAGE_SEPARATOR = "\n\nRaw user message:\n";

// What a run hands to execute: nothing (the turn was stopped on request and
// whoever asked already ended the row), a failure text stored as "failed",
// or a complete terminal update.
using TurnOutcome = std::variant<std::monostate, std::string, store::TerminalUpdate>;

// A blocking reader over a file descriptor it does not own, with a buffer of
// `capacity` bytes.
class FdLineReader {
public:
    FdLineReader(int fd, std::size_t capacity);

    // One line up to and including its line break, keeping at most `limit`
    // bytes; the rest of an overlong line is read and thrown away. None at
    // end of input or on a read error. `overlong` (when given) reports
    // whether bytes were thrown away.
    [[nodiscard]] std::optional<std::string> read_line(std::size_t limit, bool* overlong = nullptr);

private:
    // Refills the buffer when it is empty; false at end of input or on error.
    bool fill();

    int m_fd;
    std::string m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// The line reader of the standard-error stream (limit 8192 there).
[[nodiscard]] std::optional<std::string> read_bounded_line(FdLineReader& reader, std::size_t limit);

// Whether Codex must get its developer instructions inside the prompt: the
// executable is a Windows batch script (".bat" or ".cmd", any ASCII case).
[[nodiscard]] bool codex_guidance_in_prompt(std::string_view executable);

// The prompt the tool reads on standard input: the reply-rules header, the
// separator and the stored text unchanged.
[[nodiscard]] std::string turn_prompt_text(std::string_view stored_text);

// Runs the claimed turn (its row already "running") to its outcome.
[[nodiscard]] TurnOutcome run_turn(const std::shared_ptr<RuntimeAgentsEnv>& env, const store::TurnRecord& turn);

}  // namespace talix::runtime_agents::runner
