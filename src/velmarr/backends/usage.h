// Quota rows of the coding-agent tools: the row, the merge of rows from
// several sources, the rows of the usage poller's shared snapshot, the two
// remaining-quota queries, the delegate status's quota lines, and the Codex
// probe that asks Codex's app server for its rate-limit windows. Pure
// functions apart from the probe, which blocks for at most 12 seconds after
// its first request; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "velmarr/backends/models.h"

namespace talix::velmarr {

struct ModelUsage {
    std::string runtime;
    std::optional<std::string> model_id;
    std::uint8_t used_percent = 0;
    std::uint8_t remaining_percent = 0;
    std::string window_label;
    std::optional<std::uint64_t> resets_at;
    std::optional<std::string> resets_at_label;

    bool operator==(const ModelUsage&) const = default;
};

// {"runtime","modelId"?,"usedPercent","remainingPercent","windowLabel",
// "resetsAt"?,"resetsAtLabel"?}: absent members are left out.
// The member `name` of a JSON object; null when it is absent or `value` is
// not an object.
[[nodiscard]] const json::Value* object_member(const json::Value& value, std::string_view name);

[[nodiscard]] json::Ordered usage_json(const ModelUsage& row);
[[nodiscard]] json::Ordered usage_list_json(const std::vector<ModelUsage>& rows);

// Each incoming row replaces the rows of the same runtime and model id and
// goes to the end.
void merge_usage_rows(std::vector<ModelUsage>& rows, std::vector<ModelUsage> incoming);
// The fresh windows of "Claude" and "Codex" in the poller's snapshot: per
// tool the Fable model row (Claude only) and the runtime-wide row, each from
// the window with the least remaining.
[[nodiscard]] std::vector<ModelUsage> usage_from_shared_snapshot(const json::Value& snapshot);
// The least remaining of the tool's runtime-wide rows, else of all its rows.
[[nodiscard]] std::optional<std::uint8_t> usage_remaining_for_runtime(const std::vector<ModelUsage>& rows,
                                                                      RuntimeKind kind);
// The lesser of the model's own rows and its tool's runtime-wide rows.
[[nodiscard]] std::optional<std::uint8_t> usage_remaining_for_model(const std::vector<ModelUsage>& rows,
                                                                    std::string_view model_id);
// "<tool>: <n>% remaining" or "<tool>: NOT REPORTED" for the three tools,
// then `extra` when given.
[[nodiscard]] std::vector<std::string> quota_lines(const std::vector<ModelUsage>& rows,
                                                   const std::optional<std::string>& extra);

// The label of a Codex rate-limit window of `minutes`.
[[nodiscard]] std::string codex_window_label(std::optional<std::uint64_t> minutes);
// The row of the most used window of an app server's rate-limit answer; none
// without a usable window.
[[nodiscard]] std::vector<ModelUsage> codex_usage_from_answer(const json::Value& answer);
// Starts "codex app-server --stdio", does the handshake, reads the account's
// rate limits and stops the server. Errors: "Codex CLI is not installed or
// not on PATH.", "Codex usage probe could not start: <error>", "Codex usage
// probe timed out.", a write error's text.
[[nodiscard]] Result<std::vector<ModelUsage>> probe_codex_usage();

}  // namespace talix::velmarr
