// The behaviour checks of the isolation probe: the help-flag gate, the
// outgoing-request probes (the tool run once in the canary folders with its
// model endpoint on the probe listener, the request it sends judged for the
// model, tools and canaries), the capture wait, the observed-model check of
// every answer, and two helpers of the probe key. Caller's thread; the
// capture runs on the listener's thread, the tool under the bounded runner.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/runtime_provider/bounded_process.h"
#include "ruvek/runtime_provider/canaries.h"
#include "ruvek/runtime_provider/probe_listener.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view PROBE_INPUT = "TALIX isolation probe";
// As long as the capture waits (see PROBE_CAPTURE_LIMIT). The run ends as
// soon as the listener holds the request, so the limit is only met by a tool
// that never sends one.
inline constexpr std::chrono::seconds PROBE_RUN_LIMIT{30};

// Every required flag occurs in the help text as a whole token.
[[nodiscard]] Result<void> probe_flags(std::string_view runtime_id, std::string_view help);

// Waits (polling every 10 ms, the guard each time) until the listener has
// captured or its deadline passed, then stops and joins it.
[[nodiscard]] Result<json::Value> finish_probe_capture(ProbeListener& listener, const Guard& guard,
                                                       std::string_view runtime_id);

// `root` holds probe-home, probe-cwd (canaries seeded) and, for Codex,
// probe-schema.json.
[[nodiscard]] Result<void> probe_codex_outgoing(const std::filesystem::path& executable,
                                                const std::filesystem::path& root, const Guard& guard,
                                                std::string_view model, const ProbeCanaries& canaries);
[[nodiscard]] Result<void> probe_claude_outgoing(const std::filesystem::path& executable,
                                                 const std::filesystem::path& root, const Guard& guard,
                                                 std::string_view model, const ProbeCanaries& canaries);

// The requested and the reported model agree once one trailing "[1m]" is
// dropped from each; no reported model passes.
[[nodiscard]] Result<void> assert_observed_model(std::string_view requested,
                                                 const std::optional<std::string>& reported);

// The rest of the first trimmed line that begins with "exec ".
[[nodiscard]] std::optional<std::string> wrapper_exec_target(std::string_view script);

// SHA-256 of the bytes, 32 raw bytes.
[[nodiscard]] std::array<std::uint8_t, 32> content_digest(std::string_view bytes);

}  // namespace talix::ruvek::runtime_provider
