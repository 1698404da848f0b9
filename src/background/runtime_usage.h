// The runtime usage poller: runs the embedded usage collector under the
// system's python3, checks the shape of its report and passes it on, to the
// interface as "runtime-usage://updated" after a round every 300 s whose
// report changed, and on demand through the command "runtime_usage". Start-up calls start once on the main thread;
// run, snapshot and check_report may be called on any thread (run blocks
// while the collector runs, at most COLLECTOR_TIME_LIMIT).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::runtime_usage {

inline constexpr std::string_view UPDATED_EVENT = "runtime-usage://updated";
// Collector output beyond this is refused.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 65536;
// A collector that has not finished by then is stopped (its whole process
// group) and counts as failed, so no caller waits on a hung probe forever.
inline constexpr std::chrono::seconds COLLECTOR_TIME_LIMIT{120};

// Starts the runtime usage poller thread ("talix-runtime-usage-poller")
// and returns at once; a second call while it runs does nothing.
void start(dispatcher::AppHandle& app);
// The exit's step: stops the poller (a collector that runs is stopped as at
// its time limit: SIGTERM, 2 s, SIGKILL) and joins it, so it ends within
// about 4 s. Safe to call when none runs.
void stop();

// The collector's report, after it looked at the runtimes again when
// `refresh` is set; without refresh the stored figures re-judged against the
// current time. Blocks while the collector runs.
[[nodiscard]] Result<json::Value> run(bool refresh);

// run without refresh.
[[nodiscard]] Result<json::Value> snapshot();

// The collector's program text, as run with "python3 -c".
[[nodiscard]] std::string_view collector_program();

// Checks collector output: one JSON value whose "runtimes" holds an object
// for each of "Claude", "Codex", "Grok" and "Cursor" with a known
// "availability" and an array "windows". Nothing else is examined.
[[nodiscard]] Result<json::Value> check_report(std::string_view output);

// The collector's output text for `refresh`, with its PATH lookup taken from
// `search_path`; the sentences of an unavailable or failed collector. A
// collector still running after `time_limit`, or when `stop` is requested,
// is stopped and has failed.
[[nodiscard]] Result<std::string> collector_output(bool refresh, std::optional<std::string_view> search_path,
                                                   std::chrono::seconds time_limit = COLLECTOR_TIME_LIMIT,
                                                   std::stop_token stop = {});

// Whether two reports tell the same about every tool's usage: they may
// differ only in "observed_at" and in their windows' "age_seconds". The
// poller sends a report only when it is not the same as the last it sent.
[[nodiscard]] bool same_usage(const json::Ordered& a, const json::Ordered& b);

// The poller's pause after a round: 300 s after a success (which clears
// `failures`), 300 s more for every failure in a row up to five.
[[nodiscard]] std::chrono::seconds poller_pause(bool succeeded, int& failures);

// The command "runtime_usage".
[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::runtime_usage
