// What the runtime leaves on a session when the resource governor warns or
// defers (a resource-pressure event, the deferred last line, the run put
// back in the queue), and the interrupt of a session. The notes take the
// state lock alone; the run deferral takes the submission gate first. Any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "velmarr/runtime.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

inline constexpr std::string_view QUEUED_FOR_RESOURCES = "Queued — waiting for safe system resources";

// Adds a "resource_pressure" event unless the last event already shows the
// same pressure; a deferral also sets the deferred last line. Does not
// persist.
void record_resource_pressure(SessionRecord& record, std::string_view message, bool deferred);

// Records a warning on the owner's session and persists; never fails.
void note_resource_strain(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id,
                          std::string_view message);

// Records a deferral on the owner's session and persists; never fails.
void note_resource_pressure(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id,
                            std::string_view message);

// A run refused at launch: its batch (or the direct turn) goes back to the
// head of the queue, the session idles or rests, and the pressure is noted.
void defer_run_for_resource_pressure(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                     std::uint64_t generation, std::string_view session_id,
                                     const std::optional<QueuedTurn>& direct_turn, std::string_view message,
                                     const std::atomic<bool>& cancel);

// Records a wake refused for want of dispatch consent (other refusals are
// not recorded); never fails.
void note_wake_refusal(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id,
                       std::string_view refusal);

// Stops the owner's session: its run or model switch (bounded waits), or the
// background jobs a resting session waits on, and records why.
[[nodiscard]] Result<void> interrupt_session(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                             std::string_view session_id, std::string_view summary);

}  // namespace talix::velmarr
