// How far start-up has got, for the window it serves while a long step runs:
// the phase under way and, while the data synced with the phone is checked,
// how many of its stored values have been. Start-up sets the phase on the
// main thread; the progress is read on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace talix::startup {

// The command the window calls while start-up runs: it is the one answered
// then (every other waits for start-up to end).
inline constexpr std::string_view READ_STARTUP_PROGRESS = "read_startup_progress";

enum class StartupPhase {
    none,       // no long step under way (before and after it)
    workspace,  // the workspace initialisation: folders, schema, checks, seeds
};

void set_startup_phase(StartupPhase phase);

struct StartupProgress {
    // "workspace", "continuity_check" (within it, while the sealed phone
    // data is checked), or none.
    std::optional<std::string_view> phase;
    // With "continuity_check": the values checked and to check.
    std::optional<std::uint64_t> checked;
    std::optional<std::uint64_t> total;
};

// Keys in this order: phase, checked, total (null when absent).
void to_json(nlohmann::ordered_json& json, const StartupProgress& progress);

StartupProgress read_startup_progress();

}  // namespace talix::startup
