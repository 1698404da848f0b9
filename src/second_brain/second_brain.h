// The second brain as a service of the core: start-up (schema, default audit,
// worker), the worker that wakes a minute after each tick and runs what is
// due, the process-wide worker status, the vault readiness rule, the service
// snapshot and one automation run. The worker is one thread owned by this
// module; start-up and exit call in on the main thread, commands on the
// dispatcher's threads, each with its own database connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "second_brain/audit.h"
#include "second_brain/schedule.h"
#include "second_brain/store.h"

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher
namespace talix::memory {
struct MemoryVaultState;
}
namespace talix::storage {
class Connection;
}

namespace talix::second_brain {

class AskProvider;

// Creates the second-brain schema, ensures the default audit automation and
// starts its worker once per process.
[[nodiscard]] Result<void> initialize(dispatcher::AppHandle& app, dispatcher::StateRegistry& states);

// Starts the worker unless it runs: a tick at once, then one `period` after
// the end of each tick, with the managed states of `states` (which must
// outlive the worker or the next stop_worker call).
void start_worker(const dispatcher::StateRegistry& states, std::chrono::milliseconds period = std::chrono::seconds(60));
// Wakes the worker's sleep, asks it to end and waits at most `grace` for a
// tick in progress; a tick that outlasts it ends on its own. Start may be
// called again afterwards.
void stop_worker(std::chrono::milliseconds grace = std::chrono::seconds(5));

// One pass of the worker; `previous_tick`: when the last tick of this
// process ran (none for the first).
void tick(const dispatcher::StateRegistry& states, std::optional<schedule::Instant> previous_tick = std::nullopt);

[[nodiscard]] std::string worker_status();
void set_worker_status(std::string text);

// The memory vault of the workspace, read through its own connection.
[[nodiscard]] Result<memory::MemoryVaultState> vault_state();

[[nodiscard]] Result<void> ensure_default_automation(storage::Connection& db, schedule::Instant now);
[[nodiscard]] Result<AutomationsSnapshot> snapshot(storage::Connection& db, schedule::Instant now);

// ------------------------------------------------------------ one run

struct NoNarrative {};
struct NarrativeText {
    std::string text;
};
struct NarrativeFromProvider {
    AskProvider* provider = nullptr;
};
using NarrativeSource = std::variant<NoNarrative, NarrativeText, NarrativeFromProvider>;

struct RunResult {
    AutomationRun run;
    std::optional<audit::AuditResult> audit;
};

[[nodiscard]] Result<RunResult> execute(storage::Connection& db, const dispatcher::StateRegistry& states,
                                        const Automation& automation, std::string_view trigger,
                                        std::optional<schedule::Instant> scheduled_for,
                                        const NarrativeSource& narrative, schedule::Instant now);

// For tests of the step between a review reading the turns and queuing
// their claims (to play an account switch there). Empty by default.
void set_review_after_read_hook_for_test(std::function<void()> hook);

// The absolute path of a note under a vault root: the root trimmed, its
// trailing "/" and "\" removed, then "/" and the relative path.
[[nodiscard]] std::string vault_note_path(std::string_view root, std::string_view relative);

}  // namespace talix::second_brain
