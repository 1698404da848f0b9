// How far start-up has got, for the window it serves while a long step runs:
// the phase under way and, while a step within it goes over many things (the
// schema steps, indexes built over old rows, the check of the data synced
// with the phone, the account's notes), what that step is and how many of
// its things are done. Start-up sets the phase on the main thread; the
// progress is read on any thread.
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
    assistant,  // the Ruvek state's start: its migrations and storage check
    account,    // the signed-in account's binding: its memory database
    disk_full,  // waiting for room to make a database's index file
};

void set_startup_phase(StartupPhase phase);

struct StartupProgress {
    // The phase ("workspace", "assistant", "account", "disk_full"), or within it the
    // counted step under way: "continuity_check" while the sealed phone data
    // is checked, else the step's own name ("schema", "index_build",
    // "continuity_seal", "assistant_schema", "memory_schema",
    // "notes_rescreen", "notes_backfill"); none when no
    // phase is under way.
    std::optional<std::string_view> phase;
    // With a counted step: how many of its things are done, and of how many.
    std::optional<std::uint64_t> checked;
    std::optional<std::uint64_t> total;
};

// Keys in this order: phase, checked, total (null when absent).
void to_json(nlohmann::ordered_json& json, const StartupProgress& progress);

StartupProgress read_startup_progress();

}  // namespace talix::startup
