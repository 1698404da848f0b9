// Two decisions made from the runtime's probe and usage caches: the delegate
// projection (which runtime family leads, which is held in reserve and who
// reviews, as one sentence with the ready count, the connected runtimes and
// a quota summary) and the model a session's turn runs on under the
// adaptive policy. Neither writes anything; each takes the caches' locks one
// at a time and briefly. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "velmarr/probes.h"
#include "velmarr/runtime.h"
#include "velmarr/state/records.h"

namespace talix::velmarr {

struct VelmarrDelegateStatus {
    bool enabled = false;
    std::uint64_t ready_runtime_count = 0;
    std::string routing_summary;
    friend bool operator==(const VelmarrDelegateStatus&, const VelmarrDelegateStatus&) = default;
};

// {"enabled","readyRuntimeCount","routingSummary"}.
[[nodiscard]] json::Ordered delegate_status_json(const VelmarrDelegateStatus& status);

struct DelegateProjection {
    VelmarrDelegateStatus status;
    std::vector<std::string> connected_runtimes;
    std::vector<std::string> usage_summary;
};

// Which of Claude Code, Codex and Grok CLI (in that order) are available.
using RuntimeAvailability = std::array<bool, 3>;

// The projection from given availability and usage, at `now_ms`.
[[nodiscard]] DelegateProjection project_delegate(const RuntimeAvailability& available,
                                                  const std::optional<CachedUsage>& usage, bool enabled,
                                                  std::string_view seated_model_id, std::uint64_t now_ms);
// The projection from the runtime's probes and usage cache, now.
[[nodiscard]] DelegateProjection delegate_projection(VelmarrRuntime& runtime, bool enabled,
                                                     std::string_view seated_model_id);

inline constexpr std::string_view NO_ADAPTIVE_RUNTIME = "No Velmarr execution runtime is ready for adaptive routing.";

// The model a turn of `session` with `text` runs on, from given Claude Code
// and Codex availability and usage rows.
[[nodiscard]] Result<std::string> select_model(const CodingSession& session, std::string_view text,
                                               bool claude_available, bool codex_available,
                                               const std::vector<ModelUsage>& usage);
// The same from the runtime's probes and usage cache. A session whose
// policy is not "adaptive" keeps its model without any probe.
[[nodiscard]] Result<std::string> selected_model_for_session(VelmarrRuntime& runtime, const CodingSession& session,
                                                             std::string_view text);

}  // namespace talix::velmarr
