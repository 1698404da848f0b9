// The Claude Code and Grok CLI usage probes: Claude Code's non-interactive
// usage report and its weekly lines, and the billing record Grok CLI writes
// into its own log as it starts. Each blocks its thread for at most about 20
// (Claude Code) or 25 seconds plus start-up (Grok CLI); any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "velmarr/backends/usage.h"

namespace talix::velmarr {

// One row per "Current week (all models|Fable): N% used · resets …" line.
[[nodiscard]] std::vector<ModelUsage> parse_claude_usage_report(std::string_view report);
// Runs "claude -p /usage --output-format json --tools '' --no-session-persistence".
[[nodiscard]] Result<std::vector<ModelUsage>> probe_claude_usage();

// An RFC 3339 date and time with offset, as UTC.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// The last 512 KiB of the Grok CLI log, UTF-8 repaired.
[[nodiscard]] Result<std::string> read_grok_billing_log_tail(const std::filesystem::path& path);
// The newest "billing: fetched credits config" record with a valid "ts".
[[nodiscard]] std::optional<std::pair<std::chrono::system_clock::time_point, json::Value>> newest_grok_billing_record(
    std::string_view tail);
// The Grok CLI row of a billing record; none without "ctx"."config".
[[nodiscard]] std::optional<ModelUsage> grok_usage_from_billing_record(const json::Value& record);
// A billing record under two minutes old answers at once; otherwise Grok CLI
// is started briefly ("--no-alt-screen") until it writes a new one.
[[nodiscard]] Result<std::vector<ModelUsage>> probe_grok_usage();

}  // namespace talix::velmarr
