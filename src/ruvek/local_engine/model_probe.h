// The load of a model file the user picked, made where an abort of llama.cpp
// cannot reach the program: llama.cpp answers a file it cannot use with
// GGML_ASSERT, which ends the process it runs in, so the check's one load
// runs in the program "talix-model-probe" (a child of its own process group,
// through the scope program when there is one), and its answer comes back as
// lines of text. The child dying, hanging or answering garbage ends in a
// sentence. Any thread; a probe waits for its child on the calling thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/local_engine/local_engine.h"

namespace talix::ruvek::local_engine {

// Where the probe program is: the one given here (tests run from their own
// folders), else lib/talix-os/talix-model-probe beside the running program's
// folder (bin/ installed, src/ in the build tree). None when it is missing.
void set_model_probe_program(std::filesystem::path program);
[[nodiscard]] std::optional<std::filesystem::path> model_probe_program();

// How long a probe may take: a load of the largest model that fits.
inline constexpr std::chrono::seconds PROBE_LIMIT{180};
// The most a probe may write to its standard output in all (its progress
// lines and its answer take a few kilobytes).
inline constexpr std::size_t MAX_PROBE_OUTPUT_BYTES = 64 * 1024;

// Ends a probe from another thread: once stopped, a probe that runs with it
// stops its child (SIGTERM, a grace, SIGKILL, with all it started) at once and
// answers PROBE_STOPPED; one that starts after does not start its child.
// Any thread.
class ProbeStop {
public:
    ProbeStop();
    ~ProbeStop();
    ProbeStop(const ProbeStop&) = delete;
    ProbeStop& operator=(const ProbeStop&) = delete;

    // Any number of times, from any thread; never waits.
    void stop();
    [[nodiscard]] bool stopped() const;
    // Readable once stopped, for the probe's wait on its child.
    [[nodiscard]] int wake_fd() const { return m_wake; }

private:
    std::atomic<bool> m_stopped{false};
    int m_wake = -1;
};

inline constexpr std::string_view PROBE_STOPPED = "The local model check was stopped.";

// probe_model_file (local_engine.h), ended by `stop`.
[[nodiscard]] Result<ModelProbe> probe_model_file(const std::filesystem::path& path, const LoadProgress& progress,
                                                  const ProbeStop& stop);

// The probe program's lines, one each: "progress <0..1>", then "ok <trained
// context> <1 when it has a chat template, else 0>" or "error <sentence>".
std::string probe_progress_line(float fraction);
std::string probe_answer_line(const Result<ModelProbe>& answer);

// Reads the lines a probe wrote (all of them, or the start of them while it
// runs): tells `progress` of each progress line, and gives the answer once
// its line is there, none before. A line that is none of these, or an error
// sentence that is not one of the engine's own, ends in a refusal.
struct ProbeReading {
    std::optional<Result<ModelProbe>> answer;
    std::size_t consumed = 0;  // bytes of whole lines read
};
[[nodiscard]] ProbeReading read_probe_lines(std::string_view text, const LoadProgress& progress);

// What the child does: the one load, in this process (probe_model_file's
// former body). Only the probe program calls it.
[[nodiscard]] Result<ModelProbe> probe_in_this_process(const std::filesystem::path& path, const LoadProgress& progress);

}  // namespace talix::ruvek::local_engine
